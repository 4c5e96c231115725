// Windows tells nobody who owns a mutex, so the library keeps its own record
// for the wait board: it knows which handles are the mutexes it made (and,
// for a named one, its key among all processes, computed once as it is
// made), and each thread lists the mutexes it took, with a count, and drops
// one when it gives it back, whether it took it through an unbounded wait,
// a finite one, a message-pumping one or lockMultiple. Only the thread itself
// touches its list, which it mirrors into the process's board section
// (board_section.h) as it changes. Handles that are not the library's
// mutexes are never recorded.
#pragma once

#include <zarvo/platform/platform.h>

namespace zarvo_internal {

// After the library made a mutex (`named`: an OrvNamedMutex): it is
// recorded, and this process's board is made if it was not. Leaves the last
// error as it found it.
void recordMade(HANDLE handle, bool named);
// Before the library closes the handle of a mutex it made.
void recordClosed(HANDLE handle);
// After a wait on `handle` that ended with `result`.
void recordTaken(HANDLE handle, int result);
// After a multiple wait on `handles` that ended with `result`.
void recordTakenMultiple(const HANDLE handles[], int count, int waitAll, int result);
// After a release of the mutex `handle` that succeeded.
void recordGiven(HANDLE handle);

}  // namespace zarvo_internal
