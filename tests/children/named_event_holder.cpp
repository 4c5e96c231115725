// A second process that holds a name as an event, so that a test can try to
// make a named mutex of a name that another kind of object holds elsewhere.
//   <name>   creates a named event, prints the last error after creating it
//            (0 for a new name), waits for a line and ends.
#include <zarvo/zarvo.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, argv[1]);
    if (!event) return 3;
    std::printf("%lu\n", static_cast<unsigned long>(GetLastError()));
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof(line), stdin)) return 4;
    CloseHandle(event);
    return 0;
}
