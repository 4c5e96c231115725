// The floor of a wait for several events: the design of the common POSIX
// ports of WaitForMultipleObjects, built here by hand (no such port is
// taken in). Each event is a flag under its own lock and condition variable;
// a wait-all takes the events one at a time, each as soon as it is set, and
// so is not all-or-nothing: it may consume an auto-reset event while another
// is still unset, which an all-or-nothing wait must not. A wait on events
// that are already set costs one lock and one unlock per event, the least
// that a wait under per-event locks can cost.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zarvo_bench {

class FloorEvent {
public:
    FloorEvent(bool resetsItself, bool initiallySet) : autoReset(resetsItself), signalled(initiallySet) {}

    void set() {
        std::lock_guard<std::mutex> guard(lock);
        signalled = true;
        if (autoReset) {
            changed.notify_one();
        } else {
            changed.notify_all();
        }
    }

    void reset() {
        std::lock_guard<std::mutex> guard(lock);
        signalled = false;
    }

    // Waits until the event is set and takes it (an auto-reset one is reset).
    void wait() {
        std::unique_lock<std::mutex> guard(lock);
        while (!signalled) changed.wait(guard);
        if (autoReset) signalled = false;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    const bool autoReset;
    bool signalled;
};

// Wait-all, one event after the other.
inline void floorWaitAll(FloorEvent* const events[], int count) {
    for (int i = 0; i < count; ++i) events[i]->wait();
}

}  // namespace zarvo_bench
