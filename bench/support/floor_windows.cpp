#include "floor.h"

#include <windows.h>

namespace zarvo_bench {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the waited word must be a plain int");

void FloorSignal::sleepWhileWaiting() {
    // Returns at once when the word is no longer 2, so a post that lands
    // between the caller's check and this call is not lost.
    int sleeping = 2;
    WaitOnAddress(reinterpret_cast<volatile VOID*>(&state), &sleeping, sizeof sleeping, INFINITE);
}

void FloorSignal::wakeWaiter() { WakeByAddressSingle(reinterpret_cast<PVOID>(&state)); }

}  // namespace zarvo_bench
