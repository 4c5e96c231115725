// Where and how the deadlock log is written, which each back end knows: on
// Windows the fixed file "c:/deadlock.out", or where the root of C: refuses
// it a file of the user's local application data folder; elsewhere a fixed
// file of the user's own state directory. Internal to the library.
#pragma once

#include <string>

namespace zarvo_internal {

// Makes `line`, followed by the platform's line end, the whole content of the
// log: creates the file if missing and empties it first. A log that cannot be
// opened, or whose place is not safe to write, loses the line; the Linux back
// end says so once per process on standard error, with the reason.
// Callers serialise their calls (the report lock).
void writeDeadlockLog(const char* line);

// The same for the wait graph, "deadlock.graph" beside the log: `text` (its
// lines ended already) becomes the whole content of the file; safe to call
// from several threads at once. The file's path, "" when it was not written.
std::string writeDeadlockGraph(const char* text);

// For tests: the next log or graph that is not written is said again.
void forgetDeadlockLogNotice();

}  // namespace zarvo_internal
