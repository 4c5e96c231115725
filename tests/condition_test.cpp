#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/parking.h"
#include "support/polling.h"

// Reads the inner state of a condition under its own lock.
class OrvConditionTestPeer {
public:
    struct State {
        int waiters;
        int releases;
        int pending;
        int broadcasting;
    };
    static State state(OrvCondition& c) {
        c.waitersLock.lock(INFINITE);
        const State s{c.waitersCount, c.releaseCount, c.pendingSignals, c.broadcasting};
        c.waitersLock.unlock();
        return s;
    }
    static std::vector<std::string> innerNames(const OrvCondition& c) {
        return {static_cast<const char*>(c.event.getName()), static_cast<const char*>(c.waitersDone.getName()),
                static_cast<const char*>(c.waitersLock.getName()),
                static_cast<const char*>(c.broadcastLock.getName())};
    }
};

namespace {

using zarvo_test::eventually;
using zarvo_test::letOthersRun;

using Peer = OrvConditionTestPeer;
using namespace std::chrono_literals;

// Long enough never to run out while the test works (a released waiter
// returns in milliseconds); a waiter that should be released but is not then
// fails the test with 258 soon instead of hanging it.
constexpr DWORD kLong = 10000;

int waiters(OrvCondition& c) { return Peer::state(c).waiters; }

// A tied object that counts how often the condition releases and takes it
// back, and can hold a waiter inside either call: inside unlock() it has
// counted itself in but not yet gone to sleep; inside lock() it has counted
// itself out.
class GateObject : public OrvSyncObject {
public:
    GateObject() = default;
    explicit GateObject(const OrvString& name) : OrvSyncObject(name) {}

    using OrvSyncObject::unlock;
    int unlock() override {
        ++unlocks;
        pass(unlockOpen);
        return 1;
    }
    int lock(DWORD) override {
        ++locks;
        pass(lockOpen);
        return 0;
    }

    void setUnlockOpen(bool open) { set(unlockOpen, open); }
    void setLockOpen(bool open) { set(lockOpen, open); }

    std::atomic<int> unlocks{0}, locks{0};

private:
    void pass(const bool& open) {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return open; });
    }
    void set(bool& gate, bool open) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            gate = open;
        }
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool unlockOpen = true, lockOpen = true;
};

// A thread that waits once on a condition and keeps the result.
struct Waiter {
    Waiter(OrvCondition& c, DWORD timeout)
        : thread([this, &c, timeout] {
              result = c.wait(timeout);
              done = true;
          }) {}
    ~Waiter() {
        if (thread.joinable()) thread.join();
    }
    std::atomic<int> result{-2};
    std::atomic<bool> done{false};
    std::thread thread;
};

std::vector<std::unique_ptr<Waiter>> startWaiters(OrvCondition& c, int count, DWORD timeout) {
    std::vector<std::unique_ptr<Waiter>> list;
    for (int i = 0; i < count; ++i) list.push_back(std::make_unique<Waiter>(c, timeout));
    return list;
}

TEST(Condition, NamesItsInnerObjectsAfterANamedTiedObject) {
    GateObject named("queue");
    GateObject unnamed;
    const std::vector<std::string> none{"", "", "", ""};
    const std::vector<std::string> queue{"queue.event", "queue.waitersDone", "queue.waitersLock",
                                         "queue.broadcastLock"};
    EXPECT_EQ(none, Peer::innerNames(OrvCondition()));
    EXPECT_EQ(none, Peer::innerNames(OrvCondition(static_cast<OrvSyncObject*>(nullptr), 1)));
    EXPECT_EQ(none, Peer::innerNames(OrvCondition(unnamed)));
    EXPECT_EQ(queue, Peer::innerNames(OrvCondition(&named)));
    EXPECT_EQ(queue, Peer::innerNames(OrvCondition(named, 1)));
    EXPECT_EQ(0, named.unlocks + named.locks);
}

TEST(Condition, SignalWithNobodyWaitingIsDroppedUnlessKept) {
    {
        GateObject object;
        OrvCondition c(object);
        c.signal();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(258, c.wait(100));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
        // Released for the sleep and taken back after it.
        EXPECT_EQ(1, object.unlocks);
        EXPECT_EQ(1, object.locks);
    }
    {
        GateObject object;
        OrvCondition c(object, 1);
        c.signal();
        c.signal();
        EXPECT_EQ(2, Peer::state(c).pending);
        // Kept signals pass at once and leave the tied object alone.
        EXPECT_EQ(0, c.wait(0));
        EXPECT_EQ(0, c.wait(kLong));
        EXPECT_EQ(0, object.unlocks + object.locks);
        EXPECT_EQ(258, c.wait(0));
        EXPECT_EQ(1, object.unlocks);
        EXPECT_EQ(1, object.locks);
    }
}

TEST(Condition, BroadcastWithNobodyWaitingLeavesNothing) {
    OrvCondition c(1);
    c.signalAll();
    EXPECT_EQ(258, c.wait(0));

    // Nor does it use up a kept signal.
    c.signal();
    c.signalAll();
    EXPECT_EQ(0, c.wait(0));
    EXPECT_EQ(258, c.wait(0));
}

TEST(Condition, WaitThatTimesOutTakesItsObjectBack) {
    OrvCriticalSection section;
    OrvCondition c(section);
    std::atomic<bool> returned{false}, mayLeave{false};
    std::atomic<int> result{-2};
    std::thread waiter([&] {
        section.enterSection();
        result = c.wait(2000);
        returned = true;
        while (!mayLeave) std::this_thread::sleep_for(1ms);
        section.leaveSection();
    });
    ASSERT_TRUE(eventually([&] { return waiters(c) == 1; }));
    // The sleeping waiter has let the section go: take it past the waiter.
    OrvSyncObject* objects[] = {&section};
    ASSERT_EQ(0, OrvSyncObject::lockMultiple(objects, 1, 0, kLong));
    ASSERT_TRUE(eventually([&] { return waiters(c) == 0; }));
    letOthersRun();
    EXPECT_FALSE(returned);
    section.leaveSection();
    ASSERT_TRUE(eventually([&] { return returned.load(); }));
    EXPECT_EQ(258, result);
    std::thread([&] { EXPECT_EQ(static_cast<int>(WAIT_TIMEOUT), OrvSyncObject::lockMultiple(objects, 1, 0, 0)); })
        .join();
    mayLeave = true;
    waiter.join();
}

TEST(Condition, SignalReleasesOneWaiterAtATime) {
    OrvMutex mutex;
    OrvCondition c(mutex);
    std::vector<std::thread> starters;
    // Each waiter holds the mutex when it begins to wait.
    std::atomic<int> results[2] = {{-2}, {-2}};
    std::atomic<int> finished{0};
    for (int i = 0; i < 2; ++i) {
        starters.emplace_back([&, i] {
            mutex.lock(INFINITE);
            results[i] = c.wait(kLong);
            ++finished;
            mutex.unlock();
        });
    }
    ASSERT_TRUE(eventually([&] { return waiters(c) == 2; }));
    c.signal();
    ASSERT_TRUE(eventually([&] { return finished == 1; }));
    letOthersRun();
    EXPECT_EQ(1, finished);
    c.signal();
    for (auto& t : starters) t.join();
    EXPECT_EQ(0, results[0]);
    EXPECT_EQ(0, results[1]);
    EXPECT_EQ(0, Peer::state(c).waiters);
    EXPECT_EQ(0, Peer::state(c).releases);
}

TEST(Condition, ReleasesGivenBeforeTheWaitersSleepAreAllDelivered) {
    struct Case {
        const char* what;
        int waiterCount;
        bool broadcast;
    };
    for (const Case& k : {Case{"two signals", 2, false}, Case{"one broadcast", 3, true}}) {
        SCOPED_TRACE(k.what);
        GateObject object;
        OrvCondition c(object);
        object.setUnlockOpen(false);
        auto list = startWaiters(c, k.waiterCount, kLong);
        // Every waiter has counted itself in and none sleeps yet. The checks
        // go on when one fails: the threads must be joined, and their waits
        // are bounded.
        EXPECT_TRUE(eventually([&] { return object.unlocks == k.waiterCount; }));
        std::thread broadcaster;
        if (k.broadcast) {
            broadcaster = std::thread([&] { c.signalAll(); });
            EXPECT_TRUE(eventually([&] { return Peer::state(c).broadcasting == 1; }));
            // Every counted waiter is owed a release, none asleep yet.
            EXPECT_EQ(k.waiterCount, Peer::state(c).releases);
        } else {
            for (int i = 0; i < k.waiterCount; ++i) c.signal();
        }
        object.setUnlockOpen(true);
        for (auto& w : list) {
            w->thread.join();
            EXPECT_EQ(0, w->result);
        }
        if (broadcaster.joinable()) broadcaster.join();
        const auto state = Peer::state(c);
        EXPECT_EQ(0, state.waiters);
        EXPECT_EQ(0, state.releases);
        EXPECT_EQ(0, state.broadcasting);
        // Nothing is left over for the next waiter.
        EXPECT_EQ(258, c.wait(0));
    }
}

TEST(Condition, SignalWithEveryWaiterAlreadyReleasedIsNotHandedOn) {
    GateObject object;
    OrvCondition c(object);
    object.setUnlockOpen(false);
    Waiter waiter(c, kLong);
    ASSERT_TRUE(eventually([&] { return object.unlocks == 1; }));
    c.signal();
    c.signal();
    EXPECT_EQ(1, Peer::state(c).releases);
    object.setUnlockOpen(true);
    waiter.thread.join();
    EXPECT_EQ(0, waiter.result);
    EXPECT_EQ(258, c.wait(0));
}

TEST(Condition, BroadcastWakesEveryWaiterAndReturnsAfterTheLastCountsOut) {
    GateObject object;
    OrvCondition c(object);
    // Bounded waits: a waiter that the broadcast leaves asleep runs out and
    // lets the broadcast return instead of hanging the test. The broadcast's
    // return is polled for less long, since a waiter that runs out still
    // takes the release it is owed.
    auto list = startWaiters(c, 3, 2 * kLong);
    ASSERT_TRUE(eventually([&] { return waiters(c) == 3; }));
    // Woken waiters then stop while taking the tied object back: the
    // broadcast must not wait for that.
    object.setLockOpen(false);
    std::atomic<int> waitersWhenDone{-1};
    std::atomic<bool> returned{false};
    std::thread broadcaster([&] {
        c.signalAll();
        waitersWhenDone = waiters(c);
        returned = true;
    });
    EXPECT_TRUE(eventually([&] { return returned.load(); }, std::chrono::seconds(kLong / 1000)))
        << "the broadcast waits for a waiter it left asleep";
    broadcaster.join();
    EXPECT_EQ(0, waitersWhenDone);
    EXPECT_TRUE(eventually([&] { return object.locks == 3; }));
    object.setLockOpen(true);
    for (auto& w : list) {
        w->thread.join();
        EXPECT_EQ(0, w->result);
    }
    EXPECT_EQ(0, Peer::state(c).broadcasting);
}

TEST(Condition, WaitThatBeginsDuringABroadcastPassesAtOnce) {
    GateObject object;
    OrvCondition c(object);
    object.setUnlockOpen(false);
    Waiter held(c, kLong);
    ASSERT_TRUE(eventually([&] { return object.unlocks == 1; }));
    std::thread broadcaster([&] { c.signalAll(); });
    ASSERT_TRUE(eventually([&] { return Peer::state(c).broadcasting == 1; }));

    EXPECT_EQ(0, c.wait(0));
    EXPECT_EQ(0, c.wait(INFINITE));
    // Neither released nor took the tied object.
    EXPECT_EQ(1, object.unlocks);
    EXPECT_EQ(0, object.locks);

    object.setUnlockOpen(true);
    broadcaster.join();
    held.thread.join();
    EXPECT_EQ(0, held.result);
    EXPECT_EQ(258, c.wait(0));
}

TEST(Condition, OverlappingBroadcastsBothReturn) {
    GateObject object;
    OrvCondition c(object);
    object.setUnlockOpen(false);
    auto list = startWaiters(c, 2, kLong);
    ASSERT_TRUE(eventually([&] { return object.unlocks == 2; }));
    std::thread first([&] { c.signalAll(); });
    ASSERT_TRUE(eventually([&] { return Peer::state(c).broadcasting == 1; }));
    std::atomic<bool> secondDone{false};
    zarvo_test::Sleepers started;
    std::thread second([&] {
        started.arrive();
        c.signalAll();
        secondDone = true;
    });
    EXPECT_TRUE(started.allParked(1));
    EXPECT_FALSE(secondDone);
    object.setUnlockOpen(true);
    first.join();
    second.join();
    for (auto& w : list) {
        w->thread.join();
        EXPECT_EQ(0, w->result);
    }
    EXPECT_EQ(0, Peer::state(c).broadcasting);
}

// Producers hand numbered items to consumers through a queue that the tied
// lock guards; every item must be taken exactly once.
template <class Lock>
void handItemsThrough(int keepSignals) {
    Lock lock;
    OrvCondition c(lock, keepSignals);
    std::deque<int> queue;
    bool closed = false;

    constexpr int kProducers = 3, kItems = 300, kConsumers = 4;
    std::vector<std::atomic<int>> taken(kProducers * kItems);
    for (auto& t : taken) t = 0;

    std::atomic<int> stranded{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < kConsumers; ++i) {
        consumers.emplace_back([&] {
            lock.lock(INFINITE);
            for (;;) {
                // Bounded: a consumer that a signal or broadcast left asleep
                // counts itself stranded and leaves, so that the fault fails
                // the checks below instead of hanging the test.
                bool left = false;
                while (queue.empty() && !closed && !left) {
                    if (c.wait(kLong) == 258) {
                        ++stranded;
                        left = true;
                    }
                }
                if (left || queue.empty()) break;
                const int item = queue.front();
                queue.pop_front();
                lock.unlock();
                ++taken[static_cast<size_t>(item)];
                lock.lock(INFINITE);
            }
            lock.unlock();
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) {
                lock.lock(INFINITE);
                queue.push_back(p * kItems + i);
                lock.unlock();
                if (i % 16 == 0) {
                    c.signalAll();
                } else {
                    c.signal();
                }
            }
        });
    }
    for (auto& t : producers) t.join();
    lock.lock(INFINITE);
    closed = true;
    lock.unlock();
    c.signalAll();
    for (auto& t : consumers) t.join();

    int lost = 0, twice = 0;
    for (auto& t : taken) {
        if (t == 0) ++lost;
        if (t > 1) ++twice;
    }
    EXPECT_EQ(0, stranded.load());
    EXPECT_EQ(0, lost);
    EXPECT_EQ(0, twice);
    EXPECT_TRUE(queue.empty());
    const auto state = Peer::state(c);
    EXPECT_EQ(0, state.waiters);
    EXPECT_EQ(0, state.broadcasting);
}

TEST(ConditionStress, ProducersAndConsumersThroughAMutex) {
    handItemsThrough<OrvMutex>(0);
    handItemsThrough<OrvMutex>(1);
}

TEST(ConditionStress, ProducersAndConsumersThroughACriticalSection) {
    handItemsThrough<OrvCriticalSection>(0);
    handItemsThrough<OrvCriticalSection>(1);
}

}  // namespace
