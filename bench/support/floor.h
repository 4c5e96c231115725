// The floor of a thread hand-off: one word that one thread posts and one
// other thread waits on, through the operating system's address wait (a
// futex on Linux, WaitOnAddress on Windows) and nothing else. A ping-pong
// through two of these is as cheap as two threads can wake each other
// without spinning; the library's ping-pongs are measured against it.
#pragma once

#include <atomic>

namespace zarvo_bench {

class FloorSignal {
public:
    // Makes the signal posted and wakes the waiter if one sleeps. Posts do
    // not add up: two posts before a wait release it once.
    void post();
    // Returns once the signal is posted and takes the post. One waiter at a
    // time.
    void wait();

private:
    // 0: nothing posted, 1: posted, 2: a waiter sleeps or is about to.
    std::atomic<int> state{0};
    void sleepWhileWaiting();
    void wakeWaiter();
};

inline void FloorSignal::post() {
    if (state.exchange(1, std::memory_order_release) == 2) wakeWaiter();
}

inline void FloorSignal::wait() {
    for (;;) {
        int seen = state.load(std::memory_order_acquire);
        if (seen == 1) {
            if (state.compare_exchange_weak(seen, 0, std::memory_order_acquire)) return;
            continue;
        }
        if (seen == 0 && !state.compare_exchange_weak(seen, 2, std::memory_order_acquire)) continue;
        sleepWhileWaiting();
    }
}

}  // namespace zarvo_bench
