// The floor of a wait for several events: the design of the common POSIX
// ports of WaitForMultipleObjects, built here by hand (no such port is
// taken in). Each event is a flag under its own lock and condition variable;
// a wait-all takes the events one at a time, each as soon as it is set, and
// so is not all-or-nothing: it may consume an auto-reset event while another
// is still unset, which an all-or-nothing wait must not.
//
// Such a port's wait first makes its wait record (one allocation per call),
// and takes a manual-reset event that is set without its lock: a relaxed
// load of the flag and, when it is set, an acquire load, then the next
// event. So a wait-all over set manual-reset events costs one allocation and
// two plain loads per event; the others cost one lock and one unlock each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "bench_api.h"

namespace zarvo_bench {

class FloorEvent {
public:
    FloorEvent(bool resetsItself, bool initiallySet) : autoReset(resetsItself), signalled(initiallySet) {}

    void set() {
        std::lock_guard<std::mutex> guard(lock);
        signalled.store(true, std::memory_order_release);
        if (autoReset) {
            changed.notify_one();
        } else {
            changed.notify_all();
        }
    }

    void reset() {
        std::lock_guard<std::mutex> guard(lock);
        signalled.store(false, std::memory_order_relaxed);
    }

    // A manual-reset event that is set, seen without the lock.
    bool isSetManual() const {
        return !autoReset && signalled.load(std::memory_order_relaxed) && signalled.load(std::memory_order_acquire);
    }

    // Waits until the event is set and takes it (an auto-reset one is reset).
    void wait() {
        std::unique_lock<std::mutex> guard(lock);
        while (!signalled.load(std::memory_order_relaxed)) changed.wait(guard);
        if (autoReset) signalled.store(false, std::memory_order_relaxed);
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    const bool autoReset;
    // Written under the lock; read without it for a set manual-reset event.
    std::atomic<bool> signalled;
};

// What a wait keeps while it runs: made for each call.
struct FloorWaitRecord {
    std::mutex lock;
    std::condition_variable woken;
    int left = 0;
};

// Wait-all, one event after the other.
inline void floorWaitAll(FloorEvent* const events[], int count) {
    std::unique_ptr<FloorWaitRecord> record(new FloorWaitRecord);
    record->left = count;
    // Kept, as the peer keeps it for its wakers.
    benchmark::DoNotOptimize(record.get());
    for (int i = 0; i < count; ++i) {
        if (!events[i]->isSetManual()) events[i]->wait();
        --record->left;
    }
}

}  // namespace zarvo_bench
