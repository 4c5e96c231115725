#include <zarvo/platform/internal/deadlock_log.h>

#include <fstream>

namespace zarvo_internal {

// out without app truncates, ate puts the stream at the (new) end; text mode
// turns the line end into CR LF. A stream that failed to open ignores the
// writes.
void writeDeadlockLog(const char* line) {
    std::ofstream log("c:/deadlock.out", std::ios::out | std::ios::ate);
    log << line << std::endl;
    log.close();
}

}  // namespace zarvo_internal
