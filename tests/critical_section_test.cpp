#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/parking.h"
#include "support/polling.h"

namespace {

using zarvo_test::eventually;
using zarvo_test::letOthersRun;

// Whether a thread other than the caller holds the section, asked on a fresh
// thread through a zero wait on the mutex handle (which bypasses the routing).
bool heldByAnotherThread(OrvCriticalSection& section) {
    int result = -2;
    std::thread([&] {
        OrvSyncObject* objects[] = {&section};
        result = OrvSyncObject::lockMultiple(objects, 1, 0, 0);
        if (result == 0) section.OrvCriticalSection::leaveSection();
    }).join();
    return result == static_cast<int>(WAIT_TIMEOUT);
}

// Counts the calls that reach the two section operations.
class CountingSection : public OrvCriticalSection {
public:
    void enterSection() override {
        ++enters;
        OrvCriticalSection::enterSection();
    }
    void leaveSection() override {
        ++leaves;
        OrvCriticalSection::leaveSection();
    }
    int enters = 0;
    int leaves = 0;
};

TEST(CriticalSection, FreshSectionIsFreeAndKeepsItsName) {
    OrvCriticalSection unnamed;
    OrvCriticalSection named("worker.monitor");
    OrvCriticalSection sameName("worker.monitor");
    EXPECT_EQ(unnamed.getName(), "");
    EXPECT_EQ(named.getName(), "worker.monitor");
    EXPECT_FALSE(heldByAnotherThread(unnamed));
    EXPECT_FALSE(heldByAnotherThread(named));
    // The name is not handed to the system: equal names are independent.
    named.enterSection();
    EXPECT_FALSE(heldByAnotherThread(sameName));
    named.leaveSection();
}

TEST(CriticalSection, ZeroTimeOutWaitsForTheHolderInsteadOfTimingOut) {
    OrvCriticalSection section;
    section.enterSection();
    std::atomic<int> result{-2};
    zarvo_test::Sleepers started;
    std::thread other([&] {
        started.arrive();
        result = section.lock(0);
        section.unlock();
    });
    EXPECT_TRUE(started.allParked(1));
    EXPECT_EQ(result.load(), -2);
    section.leaveSection();
    other.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(CriticalSection, IsRecursiveAndFreeOnlyAfterTheLastLeave) {
    OrvCriticalSection section;
    section.enterSection();
    section.enterSection();
    std::atomic<bool> entered{false};
    zarvo_test::Sleepers started;
    std::thread other([&] {
        started.arrive();
        section.enterSection();
        entered = true;
        section.leaveSection();
    });
    section.leaveSection();
    EXPECT_TRUE(started.allParked(1));
    EXPECT_FALSE(entered.load());
    section.leaveSection();
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(CriticalSection, UnlockOnAThreadThatDoesNotHoldItChangesNothing) {
    OrvCriticalSection section;
    section.enterSection();
    int result = -2;
    std::thread([&] { result = section.unlock(); }).join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(heldByAnotherThread(section));
    // unlock() on a free section also reports 1.
    section.leaveSection();
    EXPECT_EQ(section.unlock(), 1);
    EXPECT_FALSE(heldByAnotherThread(section));
}

TEST(CriticalSection, LockOperationsRouteThroughTheSectionOperations) {
    CountingSection section;
    LONG previous = 42;
    EXPECT_EQ(section.lock(0), 0);
    EXPECT_EQ(section.wait(5), 0);
    EXPECT_EQ(section.lock(INFINITE), 0);
    EXPECT_EQ(section.enters, 3);
    EXPECT_EQ(section.unlock(), 1);
    EXPECT_EQ(section.signal(), 1);
    EXPECT_EQ(section.unlock(3, &previous), 1);
    EXPECT_EQ(section.enters, 3);
    EXPECT_EQ(section.leaves, 3);
    EXPECT_EQ(previous, 42);
    EXPECT_FALSE(heldByAnotherThread(section));

    {
        OrvGuard guard(section);
        EXPECT_EQ(section.enters, 4);
        EXPECT_TRUE(heldByAnotherThread(section));
    }
    EXPECT_EQ(section.leaves, 4);
    EXPECT_EQ(section.signal(7, &previous), 1);  // a leave of a free section
    EXPECT_EQ(section.leaves, 5);
    EXPECT_EQ(previous, 42);

    // The message-pumping wait and the multiple wait take the mutex itself.
    EXPECT_EQ(section.dispatchLock(0), 0);
    OrvSyncObject* objects[] = {&section};
    EXPECT_EQ(OrvSyncObject::lockMultiple(objects, 1, 1, 0), 0);
    EXPECT_EQ(section.enters, 4);
    section.OrvCriticalSection::leaveSection();
    section.OrvCriticalSection::leaveSection();
    EXPECT_FALSE(heldByAnotherThread(section));
}

TEST(CriticalSection, DispatchLockHonoursItsTimeOut) {
    OrvCriticalSection section;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        section.enterSection();
        held = true;
        while (!release) std::this_thread::yield();
        section.leaveSection();
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    EXPECT_EQ(section.dispatchLock(0), static_cast<int>(WAIT_TIMEOUT));
    EXPECT_EQ(section.dispatchWait(10), static_cast<int>(WAIT_TIMEOUT));
    release = true;
    holder.join();
}

TEST(CriticalSection, AThreadThatEndsHoldingItHandsItOn) {
    OrvCriticalSection section;
    std::thread([&] { section.enterSection(); }).join();
    // The abandonment is not told: the next entry simply takes the section.
    EXPECT_EQ(section.lock(INFINITE), 0);
    EXPECT_EQ(section.unlock(), 1);
    EXPECT_FALSE(heldByAnotherThread(section));
}

TEST(CriticalSection, StressKeepsMutualExclusion) {
    OrvCriticalSection section("stress");
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    long counter = 0;  // guarded by the section alone
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if ((i + t) % 2 == 0) {
                    OrvGuard guard(section);
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    ++counter;
                    inside.fetch_sub(1);
                } else {
                    section.enterSection();
                    section.enterSection();
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    ++counter;
                    inside.fetch_sub(1);
                    section.leaveSection();
                    section.leaveSection();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_FALSE(heldByAnotherThread(section));
}

}  // namespace
