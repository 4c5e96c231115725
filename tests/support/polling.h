// Waiting in tests without timing assertions: poll for a state that must come,
// give threads that must stay blocked a chance to run on wrongly, and ask from
// another thread what the current one cannot see of itself.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace zarvo_test {

// Polls until the condition holds; false if it still fails after a generous
// bound, so that a fault fails the test instead of hanging it. A test whose
// threads give up after a bound of their own polls for less than that.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A pause after which the checks hold whatever the scheduling; it only makes
// a wrong wake-up likely to show. Not a wait for a thread to reach its own
// wait: that is untilParked (parking.h).
inline void letOthersRun() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Runs `body` on a new thread and returns its result: how a lock looks to a
// thread that does not own it.
template <typename Body>
auto onOtherThread(Body body) -> decltype(body()) {
    return std::async(std::launch::async, body).get();
}

}  // namespace zarvo_test
