// A second process on a named mutex, driven by a test line by line.
//   try <name>      builds the mutex with the initial-owner flag, prints
//                   lock(0), and releases it fully if it got it.
//   hold <name>     locks, prints the result, waits for a line, unlocks and
//                   prints the result of unlock().
//   abandon <name>  locks, prints the result, waits for a line and ends with
//                   the mutex still locked.
//   count <name> <n>  locks n times, prints its process and thread id, waits
//                   for a line and ends (the mutex still locked).
//   probe <name>    builds the mutex without taking it and prints the last
//                   error (0 for a new name); then for each line "lock"
//                   prints lock(0) and releases what it got, until "end".
#include <zarvo/zarvo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "count") == 0) {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, argv[2]);
        for (int i = std::atoi(argv[3]); i > 0; --i)
            if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return 3;
        std::printf("%lu %lu\n", static_cast<unsigned long>(GetCurrentProcessId()),
                    static_cast<unsigned long>(GetCurrentThreadId()));
        std::fflush(stdout);
        char line[16];
        return std::fgets(line, sizeof(line), stdin) ? 0 : 4;
    }
    if (argc != 3) return 2;
    const char* mode = argv[1];
    OrvString name(argv[2]);
    if (std::strcmp(mode, "try") == 0) {
        OrvNamedMutex mutex(1, name);
        int result = mutex.lock(0);
        std::printf("%d\n", result);
        if (result == 0 || result == 0x80) {
            while (mutex.unlock()) {
            }
        }
        return 0;
    }
    if (std::strcmp(mode, "probe") == 0) {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, argv[2]);
        if (!mutex) return 3;
        std::printf("%lu\n", static_cast<unsigned long>(GetLastError()));
        std::fflush(stdout);
        char line[16];
        while (std::fgets(line, sizeof(line), stdin) && std::strcmp(line, "lock\n") == 0) {
            DWORD result = WaitForSingleObject(mutex, 0);
            if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex);
            std::printf("%lu\n", static_cast<unsigned long>(result));
            std::fflush(stdout);
        }
        CloseHandle(mutex);
        return 0;
    }
    if (std::strcmp(mode, "hold") != 0 && std::strcmp(mode, "abandon") != 0) return 2;
    OrvNamedMutex mutex(name);
    std::printf("%d\n", mutex.lock(60000));
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof(line), stdin)) return 3;
    if (std::strcmp(mode, "hold") == 0) std::printf("%d\n", mutex.unlock());
    return 0;
}
