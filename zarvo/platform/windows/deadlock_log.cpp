#include <zarvo/platform/internal/deadlock_log.h>

#include <zarvo/platform/platform.h>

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

void writeDeadlockGraph(const char* text) {
    // Graphs come from several threads at once, unlike log lines, which the
    // report lock serialises.
    static CRITICAL_SECTION* lock = [] {
        static CRITICAL_SECTION section;
        InitializeCriticalSection(&section);
        return &section;
    }();
    EnterCriticalSection(lock);
    {
        std::ofstream graph("c:/deadlock.graph", std::ios::out | std::ios::trunc);
        graph << text;
    }
    LeaveCriticalSection(lock);
}

// The fixed file has no path rule to refuse it; a line that cannot be
// written is lost without a word, so there is no notice to forget.
void forgetDeadlockLogNotice() {}

}  // namespace zarvo_internal
