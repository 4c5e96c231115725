// The Linux layer knows each mutex's owner and what each thread owns, so the
// library records nothing as it takes and gives back: the calls below are
// empty, and the paths that make them gain no instruction.
#pragma once

#include <zarvo/platform/platform.h>

namespace zarvo_internal {

inline void recordTaken(HANDLE, int) {}
inline void recordGiven(HANDLE) {}

}  // namespace zarvo_internal
