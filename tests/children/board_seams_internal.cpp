// A process whose wait board is not what it would be (Windows only), for the
// tests of the board's readers and of its making. It holds named mutex
// argv[2], says "ready <pid>", sleeps on an event in another thread and ends
// at a line. argv[1]:
//   stale  the board records a start time other than the process's own, as
//          a board of an earlier process with the same id would (through the
//          board's seam for tests)
//   taken  the board's name is taken before the library makes it, as
//          another process could take it: the process keeps a private board
#include <zarvo/zarvo.h>

#ifdef _WIN32
#include <zarvo/platform/windows/board_section.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
namespace {

unsigned __stdcall sleeping(void* argument) {
    static_cast<OrvEventObject*>(argument)->wait(INFINITE);
    return 0;
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    if (argc != 3) return 2;
    // Before anything makes the board.
    if (std::strcmp(argv[1], "stale") == 0) {
        zarvo_windows::setBoardStartTimeForTests(1);
    } else if (std::strcmp(argv[1], "taken") == 0) {
        const std::string name = "Local\\zarvo-waits-" + std::to_string(GetCurrentProcessId());
        if (!CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str())) return 6;
    } else {
        return 2;
    }
    OrvNamedMutex mutex{OrvString(argv[2])};
    if (mutex.lock(INFINITE) != 0) return 3;
    // A second mutex, and a sleep: the board is made once.
    OrvMutex local{OrvString("seams.local")};
    static OrvEventObject never(OrvString("seams.never"));
    unsigned id = 0;
    if (!_beginthreadex(nullptr, 0, sleeping, &never, 0, &id)) return 4;
    std::printf("ready %lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
    std::fflush(stdout);
    char line[16];
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::strcmp(line, "report\n") != 0) break;
        std::fputs(static_cast<const char*>(OrvSyncObject::getWaitReport()), stdout);
        std::printf("end\n");
        std::fflush(stdout);
    }
    return 0;
#else
    (void)argc;
    (void)argv;
    return 2;
#endif
}
