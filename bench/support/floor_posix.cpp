#include "floor.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zarvo_bench {

// The futex word is the atomic's own storage: std::atomic<int> is lock-free
// and has the size and alignment of an int on every target we build.
static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex word must be a plain int");

void FloorSignal::sleepWhileWaiting() {
    // Returns at once when the word is no longer 2, so a post that lands
    // between the caller's check and this call is not lost.
    syscall(SYS_futex, reinterpret_cast<int*>(&state), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
}

void FloorSignal::wakeWaiter() {
    syscall(SYS_futex, reinterpret_cast<int*>(&state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace zarvo_bench
