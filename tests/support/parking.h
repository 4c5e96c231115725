// Waiting until a thread has reached its wait: a case that signals an object
// for its sleepers, or checks that they stay asleep, proves nothing while
// they are still on their way to it. The thread's system state says where it
// is, not the library under test:
//   Linux: the kernel's view of the thread, asleep in a futex call (every
//     wait of the library sleeps in one once it is parked on its objects;
//     one that polls, in a timed sleep).
//   Windows: the thread's scheduling state, waiting.
//   Where the system reports no state that tells (Wine gives every thread
//   the state "initialised", the querying one too), a pause after the
//   thread's arrival stands in: a best effort, no proof.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

namespace zarvo_test {

// A thread as untilParked finds it: its id, taken on that thread itself.
struct Waiter {
    unsigned long id = 0;
};

// The calling thread, for untilParked.
Waiter thisWaiter();

// Polls until `waiter` sleeps in a wait; a failure naming the thread after
// `bound`. A thread that has ended or woken again counts as not parked.
testing::AssertionResult untilParked(const Waiter& waiter, std::chrono::seconds bound = std::chrono::seconds(30));

// Threads about to wait arrive here; the test then waits until `count` of
// them have arrived and every one is parked.
class Sleepers {
public:
    void arrive();
    testing::AssertionResult allParked(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(30));

private:
    std::mutex lock;
    std::vector<Waiter> arrived;
};

}  // namespace zarvo_test
