// The deadlock log on Windows: "c:/deadlock.out", with the graph beside it
// in "c:/deadlock.graph". Since Vista a standard user may not create a file
// in the root of C:, so a file that cannot be written there goes to the
// user's local application data folder instead,
// %LOCALAPPDATA%\zarvo\deadlock.out (and .graph), and the process says once
// where it went, on standard error and through OutputDebugStringA, since a
// program without a console has no standard error to read. A report that
// neither place takes is said once too.
#include <zarvo/platform/internal/deadlock_log.h>

#include <zarvo/platform/platform.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

namespace zarvo_internal {

namespace {

std::atomic<bool> fixedRefusedForTests{false};
std::atomic<bool> movedSaid{false};
std::atomic<bool> lostSaid{false};

void sayOnce(std::atomic<bool>& said, const std::string& text) {
    if (said.exchange(true)) return;
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    OutputDebugStringA(text.c_str());
}

// %LOCALAPPDATA%\zarvo, made if missing; "" without the variable.
std::string fallbackFolder() {
    char value[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", value, sizeof value);
    if (length == 0 || length >= sizeof value) return std::string();
    const std::string folder = std::string(value, length) + "\\zarvo";
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
}

// out without app truncates, ate puts the stream at the (new) end; text mode
// turns the line end into CR LF. False when the file could not be opened or
// written.
bool writeWhole(const std::string& path, const char* text, bool line) {
    if (path.compare(0, 3, "c:/") == 0 && fixedRefusedForTests.load(std::memory_order_relaxed)) return false;
    std::ofstream file(path, std::ios::out | std::ios::ate);
    if (!file) return false;
    file << text;
    if (line) file << std::endl;
    file.close();
    return !file.fail();
}

// Writes `file` of the log's place: the fixed one, else the fallback. The
// path written, "" when neither could be.
std::string writePlaced(const char* file, const char* text, bool line) {
    const std::string fixed = std::string("c:/") + file;
    if (writeWhole(fixed, text, line)) return fixed;
    const std::string folder = fallbackFolder();
    if (!folder.empty() && writeWhole(folder + "\\" + file, text, line)) {
        sayOnce(movedSaid, "zarvo: c:/" + std::string(file) + " cannot be written; the deadlock log and its graph go to " +
                               folder + "\\deadlock.out and " + folder + "\\deadlock.graph\n");
        return folder + "\\" + file;
    }
    sayOnce(lostSaid, "zarvo: the deadlock " + std::string(line ? "log" : "graph") + " is not written: neither c:/" +
                          file + " nor " + (folder.empty() ? std::string("%LOCALAPPDATA%\\zarvo") : folder) + "\\" +
                          file + " can be written\n");
    return std::string();
}

}  // namespace

void writeDeadlockLog(const char* line) { writePlaced("deadlock.out", line, true); }

std::string writeDeadlockGraph(const char* text) {
    // Graphs come from several threads at once, unlike log lines, which the
    // report lock serialises.
    static CRITICAL_SECTION* lock = [] {
        static CRITICAL_SECTION section;
        InitializeCriticalSection(&section);
        return &section;
    }();
    EnterCriticalSection(lock);
    const std::string written = writePlaced("deadlock.graph", text, false);
    LeaveCriticalSection(lock);
    return written;
}

void forgetDeadlockLogNotice() {
    movedSaid.store(false);
    lostSaid.store(false);
}

}  // namespace zarvo_internal

// For tests linked with the static library, never exported: with a nonzero
// `refuse`, c:/ takes no file, as for a standard user on current Windows.
extern "C" void zarvo_windows_refuse_fixed_deadlock_log(int refuse) {
    zarvo_internal::fixedRefusedForTests.store(refuse != 0, std::memory_order_relaxed);
}
