// One of many processes on one named mutex, all started on the same two
// pipes: each writes fixed-size records (one write each, so records of many
// children never mix) and takes one-byte commands from the shared input.
//   open <name>   opens the mutex and writes "R <pid> <result>" with the
//                 result of a wait of 0 ms (what it got, it gives back), or
//                 "E <pid> <error>" when the open failed; then for each "A"
//                 it reads, it waits for the mutex without a bound, writes
//                 "A <pid> <result>" and keeps it. It ends when the input
//                 ends, owning what it took.
//   churn <name>  opens the mutex, writes "R <pid> 0", and two threads take
//                 and give it back without end, until the input ends.
//   make <name>   makes and closes fresh names <name>-0, <name>-1, ...
//                 without end, and writes "R <pid> 0" after the first.
#include <zarvo/zarvo.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

void record(char kind, unsigned long value) {
    char line[32];
    std::memset(line, ' ', sizeof line);
    int length = std::snprintf(line, sizeof line, "%c %lu %lu", kind, static_cast<unsigned long>(GetCurrentProcessId()),
                               value);
    if (length > 0 && length < static_cast<int>(sizeof line)) line[length] = ' ';
    line[sizeof line - 1] = '\n';
    std::fwrite(line, 1, sizeof line, stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::setvbuf(stdout, nullptr, _IOFBF, 64);
    if (std::strcmp(argv[1], "make") == 0) {
        for (unsigned long i = 0;; ++i) {
            const std::string name = std::string(argv[2]) + "-" + std::to_string(i);
            HANDLE made = CreateMutexA(nullptr, i % 2 == 0, name.c_str());
            if (!made) {
                record('E', GetLastError());
                return 3;
            }
            if (i == 0) record('R', 0);
            CloseHandle(made);
        }
    }
    HANDLE mutex = CreateMutexA(nullptr, FALSE, argv[2]);
    if (!mutex) {
        record('E', GetLastError());
        return 3;
    }
    if (std::strcmp(argv[1], "churn") == 0) {
        record('R', 0);
        for (int i = 0; i < 2; ++i) {
            std::thread([mutex] {
                for (;;) {
                    DWORD result = WaitForSingleObject(mutex, INFINITE);
                    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex);
                }
            }).detach();
        }
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    if (std::strcmp(argv[1], "open") != 0) return 2;
    DWORD tried = WaitForSingleObject(mutex, 0);
    if (tried == WAIT_OBJECT_0 || tried == WAIT_ABANDONED) ReleaseMutex(mutex);
    record('R', tried);
    for (int command; (command = std::getchar()) != EOF;) {
        if (command == 'A') record('A', WaitForSingleObject(mutex, INFINITE));
    }
    return 0;
}
