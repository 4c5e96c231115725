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

#include <zarvo/platform/platform.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zarvo_test {

// A thread as untilParked finds it: its id, taken on that thread itself.
struct Waiter {
    unsigned long id = 0;
};

// The calling thread, for untilParked.
Waiter thisWaiter();

// Whether the system tells here where a thread is (false where untilParked
// falls back to a pause).
bool parkingIsVisible();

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

// Threads that each make one wait, with handles to their ends, for cases in
// which a fault could leave a sleeper asleep for good: the case checks that
// they all end within a bound; one that does not is stopped and resumed,
// which makes its wait look at its state again, so that the case ends
// either way. Its destruction waits for every thread: the case gives them
// what they wait for on every path.
class WaitingThreads {
public:
    WaitingThreads() = default;
    WaitingThreads(const WaitingThreads&) = delete;
    WaitingThreads& operator=(const WaitingThreads&) = delete;
    ~WaitingThreads();

    // Starts a thread that arrives, then runs `wait` and keeps its result.
    void start(std::function<DWORD()> wait);
    // Every thread started so far asleep in its wait.
    testing::AssertionResult allParked();
    // Every thread ended within `bound`; the ones that did not are stopped
    // and resumed before the failure returns.
    testing::AssertionResult allEnd(std::chrono::seconds bound = std::chrono::seconds(10));
    std::size_t size() const { return threads.size(); }
    // What thread `i`'s wait returned; once it has ended.
    DWORD result(std::size_t i) const { return threads[i]->result; }

private:
    struct Thread {
        std::function<DWORD()> wait;
        Sleepers* arrivals = nullptr;
        DWORD result = 0;
        HANDLE handle = nullptr;
    };
    static unsigned __stdcall run(void* argument);
    void nudgeTheRest();

    Sleepers arrivals;
    std::vector<std::unique_ptr<Thread>> threads;
};

}  // namespace zarvo_test
