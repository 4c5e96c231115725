// What the Windows back end's wait board asks of the mutex records of
// owner_hooks.h. Internal to the back end.
#pragma once

#include <zarvo/core/internal/wait_board.h>
#include <zarvo/platform/platform.h>

#include <cstdint>

namespace zarvo_windows {

// The board key of a mutex the library made: true, with the key, for one
// that is recorded. No system call.
bool recordedMutexKey(HANDLE handle, zarvo_board::ObjectKey& key);

// The mutexes that the calling thread holds, oldest first: up to `max`
// entries, the number written.
uint32_t heldByThisThread(zarvo_board::OwnedObject* owned, uint32_t max, uint32_t& total);

}  // namespace zarvo_windows
