// Windows tells nobody who owns a mutex, so the library keeps its own record
// for the wait board: each thread lists the objects it took through an
// unbounded wait, with a count, and drops one when it gives it back. Only
// the thread itself touches its list. What is not a mutex (an event taken
// by a wait) is never given back; the list is bounded and drops its oldest
// entries, and only mutexes are published when the thread sleeps.
#pragma once

#include <zarvo/platform/platform.h>

namespace zarvo_internal {

// After a wait on `handle` that ended with `result`.
void recordTaken(HANDLE handle, int result);
// After a release of the mutex `handle`.
void recordGiven(HANDLE handle);

}  // namespace zarvo_internal
