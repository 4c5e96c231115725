#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "support/wine_departure.h"

// Reads the semaphore's inner count mutex.
class OrvSemaphoreTestPeer {
public:
    static OrvMutex& countMutex(OrvSemaphore& s) { return s.countMutex; }
};

namespace {

using zarvo_test::kTimeout;
constexpr int kFailed = static_cast<int>(WAIT_FAILED);

TEST(Semaphore, LockTakesUnitsAndGetCountReportsThem) {
    OrvSemaphore semaphore(2, 5);
    EXPECT_EQ(semaphore.getCount(), 2);
    EXPECT_EQ(semaphore.lock(0), 0);
    EXPECT_EQ(semaphore.getCount(), 1);
    EXPECT_EQ(semaphore.wait(0), 0);
    EXPECT_EQ(semaphore.lock(0), kTimeout);
    EXPECT_EQ(semaphore.getCount(), 0);
    EXPECT_EQ(semaphore.lock(0), kTimeout);  // getCount gave back what it took
}

TEST(Semaphore, ReleasesStopAtTheMaximum) {
    OrvSemaphore semaphore(0, 1);
    EXPECT_EQ(semaphore.lock(0), kTimeout);
    EXPECT_NE(semaphore.unlock(), 0);
    EXPECT_EQ(semaphore.getCount(), 1);
    EXPECT_EQ(semaphore.unlock(), 0);
    EXPECT_EQ(semaphore.signal(), 0);
    EXPECT_EQ(semaphore.getCount(), 1);
    // At the maximum getCount reports it and leaves the count there.
    EXPECT_EQ(semaphore.getCount(), 1);
    EXPECT_EQ(semaphore.lock(0), 0);
    EXPECT_EQ(semaphore.lock(0), kTimeout);
}

TEST(Semaphore, CountedReleasesReportThePreviousCount) {
    OrvSemaphore semaphore(1, 5);
    LONG previous = -7;
    EXPECT_NE(semaphore.unlock(3, &previous), 0);
    EXPECT_EQ(previous, 1);
    EXPECT_EQ(semaphore.getCount(), 4);
    // Refused releases leave the count alone.
    EXPECT_EQ(semaphore.unlock(2, &previous), 0);
    EXPECT_EQ(semaphore.unlock(-1, nullptr), 0);
    EXPECT_EQ(semaphore.getCount(), 4);
    EXPECT_NE(semaphore.signal(1, &previous), 0);
    EXPECT_EQ(previous, 4);
    EXPECT_EQ(semaphore.getCount(), 5);

    OrvSemaphore empty(0, 5);
    EXPECT_NE(empty.signal(2, nullptr), 0);
    EXPECT_EQ(empty.lock(0), 0);
    EXPECT_EQ(empty.lock(0), 0);
    EXPECT_EQ(empty.lock(0), kTimeout);
}

TEST(Semaphore, AReleaseOfNoUnitsIsRefused) {
    OrvSemaphore semaphore(1, 5);
    zarvo_test::wineDeparture("its release of 0 units succeeds",
                              [&] { EXPECT_EQ(semaphore.unlock(0, nullptr), 0); });
    EXPECT_EQ(semaphore.getCount(), 1);
}

TEST(Semaphore, BadCountsLeaveNoSemaphore) {
    const LONG cases[][2] = {{0, 0}, {3, 2}, {-1, 5}, {0, -1}};
    for (const auto& counts : cases) {
        SCOPED_TRACE(testing::Message() << counts[0] << ", " << counts[1]);
        OrvSemaphore semaphore(counts[0], counts[1], "broken");
        EXPECT_EQ(semaphore.lock(0), kFailed);
        // An unbounded wait on no semaphore fails at once instead of hanging.
        EXPECT_EQ(semaphore.lock(INFINITE), kFailed);
        EXPECT_EQ(semaphore.unlock(), 0);
        EXPECT_EQ(semaphore.signal(1, nullptr), 0);
        EXPECT_EQ(semaphore.getCount(), 0);
    }
}

TEST(Semaphore, NamesTheCountMutexAfterItself) {
    OrvSemaphore named(1, 1, "Pool");
    OrvSemaphore unnamed(1, 1);
    EXPECT_EQ(named.getName(), "Pool");
    EXPECT_EQ(OrvSemaphoreTestPeer::countMutex(named).getName(), "PoolCountMutex");
    EXPECT_EQ(unnamed.getName(), "");
    EXPECT_EQ(OrvSemaphoreTestPeer::countMutex(unnamed).getName(), "");
    // The count mutex starts free: another thread can take it.
    int taken = -2;
    std::thread([&] {
        taken = OrvSemaphoreTestPeer::countMutex(named).lock(0);
        OrvSemaphoreTestPeer::countMutex(named).unlock();
    }).join();
    EXPECT_EQ(taken, 0);
}

TEST(Semaphore, ConcurrentGetCountAgreesAndKeepsTheCount) {
    OrvSemaphore semaphore(3, 7);
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (semaphore.getCount() != 3) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(semaphore.getCount(), 3);
}

TEST(Semaphore, StressConservesUnitsUnderConcurrentGetCount) {
    constexpr LONG kUnits = 3;
    OrvSemaphore semaphore(kUnits, kUnits, "stress");
    constexpr int kWorkers = 8;
    constexpr int kRounds = 1500;
    std::atomic<int> holding{0};
    std::atomic<int> overdrawn{0};
    std::atomic<int> outOfRange{0};
    std::atomic<bool> done{false};
    std::thread counter([&] {
        while (!done) {
            const int count = semaphore.getCount();
            if (count < 0 || count > kUnits) ++outOfRange;
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                const int taken = (i + w) % 3 == 0 ? semaphore.lock(0) : semaphore.lock(INFINITE);
                if (taken != 0) continue;
                if (holding.fetch_add(1) >= kUnits) ++overdrawn;
                holding.fetch_sub(1);
                if (semaphore.unlock() == 0) ++overdrawn;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    done = true;
    counter.join();
    EXPECT_EQ(overdrawn.load(), 0);
    EXPECT_EQ(outOfRange.load(), 0);
    EXPECT_EQ(semaphore.getCount(), kUnits);
    for (LONG i = 0; i < kUnits; ++i) EXPECT_EQ(semaphore.lock(0), 0);
    EXPECT_EQ(semaphore.lock(0), kTimeout);
}

}  // namespace
