// What the wait board (wait_board.cpp) reads of the mutex kinds, on the way
// into a sleep only.
#pragma once

#include <zarvo/platform/posix/kernel/object.h>

#include <cstdint>

namespace zarvo_posix {

// A process-private mutex's owner thread as seen now, 0 when it is free.
DWORD mutexOwnerForBoard(KernelObject* object);
// Its recursion count; on its owner's thread only.
uint32_t mutexCountForBoard(const KernelObject* object);

// A named mutex's key among all processes (a hash of its name) and its owner
// as the shared page records it (0 when free).
uint64_t namedMutexKeyForBoard(const KernelObject* object);
void namedMutexOwnerForBoard(const KernelObject* object, int32_t& ownerPid, int32_t& ownerTid);
// Its recursion count; on its owner's thread only.
uint32_t namedMutexCountForBoard(const KernelObject* object);

}  // namespace zarvo_posix
