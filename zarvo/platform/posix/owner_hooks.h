// The Linux layer knows each mutex's owner and what each thread owns, so the
// library records nothing as it makes, takes and gives back: the calls below
// are empty, and the paths that make them gain no instruction.
#pragma once

#include <zarvo/platform/platform.h>

namespace zarvo_internal {

inline void recordMade(HANDLE, bool) {}
inline void recordClosed(HANDLE) {}
inline void recordTaken(HANDLE, int) {}
inline void recordTakenMultiple(const HANDLE[], int, int, int) {}
inline void recordGiven(HANDLE) {}

}  // namespace zarvo_internal
