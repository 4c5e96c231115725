// A process whose wait board records a start time other than its own, as a
// board of an earlier process with the same id would (Windows only, through
// the board's seam for tests): it holds named mutex argv[1], says
// "ready <pid>", sleeps on an event in another thread and ends at a line.
#include <zarvo/zarvo.h>

#ifdef _WIN32
#include <zarvo/platform/windows/board_section.h>
#endif

#include <cstdio>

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
    if (argc != 2) return 2;
    // Before anything makes the board.
    zarvo_windows::setBoardStartTimeForTests(1);
    OrvNamedMutex mutex{OrvString(argv[1])};
    if (mutex.lock(INFINITE) != 0) return 3;
    static OrvEventObject never(OrvString("stale.never"));
    unsigned id = 0;
    if (!_beginthreadex(nullptr, 0, sleeping, &never, 0, &id)) return 4;
    std::printf("ready %lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
    std::fflush(stdout);
    char line[16];
    return std::fgets(line, sizeof line, stdin) ? 0 : 5;
#else
    (void)argc;
    (void)argv;
    return 2;
#endif
}
