/*
 * Checks event objects through their return codes. A lock with a zero timeout is the probe for an
 * event's state: 0 means set, kTimeout means not set. On an auto-reset event a successful probe
 * also uses up the setting, so the order of the checks matters. Later tests block threads in
 * infinite waits and count how many each setting lets go, first through Waiters and then, under
 * stress, with plain threads and atomics.
 */
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "support/parking.h"
#include "support/polling.h"
#include "support/test_support.h"

namespace {

using zarvo_test::eventually;
using zarvo_test::letOthersRun;

using zarvo_test::kTimeout;

struct ConstructorCase {
    const char* label;
    // A factory, so each event is built inside the loop, under its own trace and in its untouched
    // starting state.
    std::function<std::unique_ptr<OrvEventObject>()> make;
    bool initiallySet;
    bool manualReset;
    const char* name;
};

TEST(Event, EveryConstructorGivesItsStateResetModeAndName) {
    // The (7, -1) row shows that nonzero flags other than 1 count as true as well.
    const ConstructorCase cases[] = {
        {"()", [] { return std::make_unique<OrvEventObject>(); }, false, false, ""},
        {"(name)", [] { return std::make_unique<OrvEventObject>(OrvString("e")); }, false, false, "e"},
        {"(0, 0)", [] { return std::make_unique<OrvEventObject>(0, 0); }, false, false, ""},
        {"(1, 0)", [] { return std::make_unique<OrvEventObject>(1, 0); }, true, false, ""},
        {"(0, 1)", [] { return std::make_unique<OrvEventObject>(0, 1); }, false, true, ""},
        {"(7, -1, name)", [] { return std::make_unique<OrvEventObject>(7, -1, OrvString("both")); }, true, true,
         "both"},
        {"manual ()", [] { return std::make_unique<OrvManualEventObject>(); }, false, true, ""},
        {"manual (name)", [] { return std::make_unique<OrvManualEventObject>(OrvString("m")); }, false, true, "m"},
        {"manual (1)", [] { return std::make_unique<OrvManualEventObject>(1); }, true, true, ""},
        {"manual (1, name)", [] { return std::make_unique<OrvManualEventObject>(1, OrvString("m1")); }, true, true,
         "m1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto event = c.make();
        EXPECT_EQ(event->getName(), c.name);
        // Must come before the first unlock, which would hide the initial state.
        EXPECT_EQ(event->lock(0), c.initiallySet ? 0 : kTimeout);
        EXPECT_EQ(event->unlock(), 1);
        EXPECT_EQ(event->lock(0), 0);
        // An auto-reset event was reset by the wait that it released.
        EXPECT_EQ(event->lock(0), c.manualReset ? 0 : kTimeout);
        EXPECT_EQ(event->wait(0), c.manualReset ? 0 : kTimeout);
        // Sets the event again so the reset has something to clear; an auto-reset event is already
        // unset by now.
        EXPECT_EQ(event->unlock(), 1);
        EXPECT_EQ(event->resetEvent(), 1);
        EXPECT_EQ(event->lock(0), kTimeout);
    }
}

TEST(Event, SettingsAreNotCountedAndResetIsIdempotent) {
    OrvEventObject event;
    EXPECT_EQ(event.unlock(), 1);
    // The event is already set, so this succeeds but adds nothing: one lock gets through and the
    // next times out.
    EXPECT_EQ(event.signal(), 1);
    EXPECT_EQ(event.lock(0), 0);
    EXPECT_EQ(event.lock(0), kTimeout);

    OrvManualEventObject manual;
    EXPECT_EQ(manual.resetEvent(), 1);
    EXPECT_EQ(manual.lock(0), kTimeout);
    EXPECT_EQ(manual.unlock(), 1);
    EXPECT_EQ(manual.unlock(), 1);
    EXPECT_EQ(manual.lock(0), 0);
    // One reset undoes both settings.
    EXPECT_EQ(manual.resetEvent(), 1);
    EXPECT_EQ(manual.lock(0), kTimeout);
}

TEST(Event, CountedReleasesSetOnceAndLeaveThePreviousCountAlone) {
    OrvEventObject event;
    // A marker value that must survive both counted calls.
    LONG previous = 42;
    // Five releases still amount to one setting, so the second lock below times out.
    EXPECT_EQ(event.unlock(5, &previous), 1);
    EXPECT_EQ(event.lock(0), 0);
    EXPECT_EQ(event.lock(0), kTimeout);
    EXPECT_EQ(event.signal(3, &previous), 1);
    EXPECT_EQ(event.lock(0), 0);
    EXPECT_EQ(event.lock(0), kTimeout);
    EXPECT_EQ(previous, 42);
}

TEST(Event, MultipleWaitResetsTheAutoResetEventItReports) {
    OrvEventObject first;
    OrvEventObject second(1, 0);
    OrvSyncObject* objects[] = {&first, &second};
    // Waiting for both objects times out because first is unset, and must leave second set. The
    // wait for either one then finds it and returns its index, 1.
    EXPECT_EQ(OrvSyncObject::lockMultiple(objects, 2, 1, 0), kTimeout);
    EXPECT_EQ(OrvSyncObject::lockMultiple(objects, 2, 0, 0), 1);
    EXPECT_EQ(second.lock(0), kTimeout);
}

// Threads blocked on the event count how many of them each setting lets go.
class Waiters {
public:
    Waiters(OrvEventObject& event, int count) : event_(event), count_(count) {
        for (int i = 0; i < count; ++i)
            threads_.start([this] {
                event_.lock(INFINITE);
                // Counted after the wait returns, so the number can lag behind the setting; tests
                // poll for it.
                ++released_;
                return DWORD(0);
            });
    }
    // Lets go whoever still waits, so a failed check cannot hang the suite
    // (the threads' own end wakes a waiter that missed its wake).
    ~Waiters() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Skipped once all waiters are counted, so the event then keeps the state the test left it
        // in.
        while (released() < count_ && std::chrono::steady_clock::now() < until) {
            event_.unlock();
            std::this_thread::yield();
        }
    }
    int released() const { return released_.load(); }
    // Every waiter asleep in its wait.
    testing::AssertionResult allParked() { return threads_.allParked(); }
    // Every waiter let go, within a bound.
    testing::AssertionResult allReleased() { return threads_.allEnd(); }

private:
    OrvEventObject& event_;
    const int count_;
    std::atomic<int> released_{0};
    // Declared last and so destroyed first, while the counter its threads update still exists.
    zarvo_test::WaitingThreads threads_;
};

TEST(Event, OneSettingReleasesOneWaiterOfAnAutoResetEvent) {
    OrvEventObject event;
    Waiters waiters(event, 2);
    // Without this, the zero below could merely mean that the threads had not reached their wait.
    ASSERT_TRUE(waiters.allParked());
    EXPECT_EQ(waiters.released(), 0);
    event.unlock();
    ASSERT_TRUE(eventually([&] { return waiters.released() == 1; }));
    // Gives a wrongly released second waiter time to show up in the count.
    letOthersRun();
    EXPECT_EQ(waiters.released(), 1);
    event.unlock();
    ASSERT_TRUE(eventually([&] { return waiters.released() == 2; }));
    EXPECT_EQ(event.lock(0), kTimeout);
}

TEST(Event, OneSettingReleasesEveryWaiterOfAManualResetEvent) {
    OrvManualEventObject event;
    {
        Waiters waiters(event, 3);
        ASSERT_TRUE(waiters.allParked());
        EXPECT_EQ(waiters.released(), 0);
        event.unlock();
        EXPECT_TRUE(waiters.allReleased());
        EXPECT_EQ(waiters.released(), 3);
    }
    EXPECT_EQ(event.lock(0), 0);
}

TEST(Event, StressEveryAutoResetSettingReleasesExactlyOneWaiter) {
    OrvEventObject event("stress");
    constexpr int kWaiters = 6;
    constexpr int kSettings = 300;
    std::atomic<bool> stopping{false};
    std::atomic<int> released{0};
    std::atomic<int> stopped{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&] {
            for (;;) {
                event.lock(INFINITE);
                // Checked before counting, so wakes meant for shutdown never reach released.
                if (stopping) break;
                ++released;
            }
            ++stopped;
        });
    }
    // Each setting waits for its release before the next, so no two settings
    // can merge into one; more than one release per setting is the fault.
    int settings = 0;
    while (settings < kSettings) {
        event.unlock();
        ++settings;
        // Polling with >= lets an overshoot end the wait at once; the != then stops the loop,
        // leaving settings short of kSettings unless it was the last round.
        if (!eventually([&] { return released.load() >= settings; }) || released.load() != settings) break;
    }
    letOthersRun();
    // A fatal assertion here would return with joinable threads, and destroying those terminates
    // the process.
    EXPECT_EQ(settings, kSettings);
    EXPECT_EQ(released.load(), settings);
    // Set before the wakes below, so that a woken thread sees it and leaves.
    stopping = true;
    // Six settings might not be enough, since two made before a waiter wakes can merge; hence the
    // loop runs until all have stopped.
    while (stopped.load() < kWaiters) {
        event.unlock();
        std::this_thread::yield();
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(released.load(), settings);
}

}  // namespace
