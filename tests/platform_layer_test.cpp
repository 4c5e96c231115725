// The kernel-object operations themselves, called directly: the same cases
// run on the Linux layer and on Windows (under Wine), so they show that the
// layer agrees with Windows.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/environment.h"
#include "support/parking.h"
#include "support/polling.h"
#include "support/test_support.h"
#include "support/wine_departure.h"

namespace {

using zarvo_test::onOtherThread;

const DWORD kTimeout = static_cast<DWORD>(WAIT_TIMEOUT);

DWORD code(long error) { return static_cast<DWORD>(error); }

// Closes the handles it holds when the test ends, whatever the path.
class Handles {
public:
    ~Handles() {
        for (HANDLE handle : held) CloseHandle(handle);
    }
    HANDLE add(HANDLE handle) {
        EXPECT_NE(nullptr, handle);
        if (handle) held.push_back(handle);
        return handle;
    }
    HANDLE event(BOOL manual = FALSE, BOOL set = FALSE) { return add(CreateEventA(nullptr, manual, set, nullptr)); }
    HANDLE mutex(BOOL owned = FALSE) { return add(CreateMutexA(nullptr, owned, nullptr)); }
    HANDLE semaphore(LONG initial, LONG maximum) {
        return add(CreateSemaphoreA(nullptr, initial, maximum, nullptr));
    }

private:
    std::vector<HANDLE> held;
};

// Keeps this suite's object names apart from those of the other suites.
const char kNamePrefix[] = "zarvo-layer";
using zarvo_test::uniqueName;

void expectInvalid(HANDLE handle) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(handle));
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(handle, 0));
    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(SetEvent(handle));
    EXPECT_FALSE(ResetEvent(handle));
    EXPECT_FALSE(ReleaseMutex(handle));
    EXPECT_FALSE(ReleaseSemaphore(handle, 1, nullptr));
    HANDLE pair[2] = {handle, handle};
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(2, pair, FALSE, 0));
    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(LayerHandles, NullAndInventedHandlesFailCleanly) {
    const HANDLE invented = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x12345678));
    expectInvalid(nullptr);
    expectInvalid(invented);
    // The same once the thread has taken and released a mutex, so that the
    // calls look in a handle cache of its own, with entries in use and empty.
    Handles handles;
    HANDLE mutex = handles.mutex();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    ASSERT_TRUE(ReleaseMutex(mutex));
    expectInvalid(nullptr);
    expectInvalid(invented);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(code(ERROR_NOT_OWNER), GetLastError());
}

TEST(LayerHandles, ClosedAndStaleHandlesFailCleanly) {
    // Windows gives a closed handle's value to the next handle made anywhere
    // in the process, so there a closed value may name a live object of
    // someone else; the Linux layer keeps old values dead.
    if (zarvo_test::windowsBackEnd()) GTEST_SKIP() << "Windows recycles handle values at once";
    HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(nullptr, closed);
    ASSERT_TRUE(CloseHandle(closed));
    expectInvalid(closed);
    Handles handles;
    HANDLE later = handles.event(TRUE, TRUE);
    EXPECT_NE(closed, later);
    expectInvalid(closed);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(later, 0));
}

TEST(LayerHandles, WrongKindIsAnInvalidHandle) {
    Handles handles;
    HANDLE event = handles.event();
    HANDLE mutex = handles.mutex();
    HANDLE semaphore = handles.semaphore(0, 1);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(event));
    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
    SetLastError(0);
    EXPECT_FALSE(SetEvent(mutex));
    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
    SetLastError(0);
    EXPECT_FALSE(ResetEvent(semaphore));
    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(mutex, 1, nullptr));
    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(LayerHandles, CurrentThreadPseudoHandle) {
    // Waiting on one's own running thread never ends; closing the
    // pseudo-handle does nothing and succeeds.
    EXPECT_EQ(kTimeout, WaitForSingleObject(GetCurrentThread(), 0));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_EQ(kTimeout, WaitForSingleObject(GetCurrentThread(), 0));
}

// GetCurrentProcess() and GetCurrentThread(): a single wait takes them, a
// multiple wait refuses them wherever they stand, before it touches any
// other object of the call.
TEST(LayerHandles, MultipleWaitsRefusePseudoHandles) {
    const HANDLE pseudos[2] = {reinterpret_cast<HANDLE>(~uintptr_t(0)), GetCurrentThread()};
    for (HANDLE pseudo : pseudos) EXPECT_EQ(kTimeout, WaitForSingleObject(pseudo, 0));
    Handles handles;
    HANDLE event = handles.event(FALSE, TRUE);
    zarvo_test::wineDeparture("it waits on pseudo-handles in multiple waits", [&] {
        for (HANDLE pseudo : pseudos) {
            SCOPED_TRACE(reinterpret_cast<uintptr_t>(pseudo));
            const HANDLE orders[3][2] = {{event, pseudo}, {pseudo, event}, {pseudo, pseudo}};
            for (const auto& set : orders) {
                for (BOOL waitAll : {FALSE, TRUE}) {
                    SetLastError(0);
                    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(2, set, waitAll, 0)) << waitAll;
                    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError()) << waitAll;
                    SetLastError(0);
                    EXPECT_EQ(WAIT_FAILED, MsgWaitForMultipleObjects(2, set, waitAll, 0, QS_ALLINPUT)) << waitAll;
                    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError()) << waitAll;
                }
            }
            SetLastError(0);
            EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(1, &pseudo, FALSE, 0));
            EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
        }
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));  // no refused wait took it
    });
}

// Creations up to the table's limit: every handle they gave works, the one
// past it is a null handle with an error, a close makes room for one more,
// and a second fill gets as many as the first.
TEST(LayerHandles, TheTableFillsToItsLimitAndEveryHandleWorks) {
    if (zarvo_test::windowsBackEnd()) GTEST_SKIP() << "the Windows table's limit is set by the system's memory";
    constexpr size_t kBeyondAnyLimit = size_t(1) << 22;
    std::vector<HANDLE> made;
    auto fill = [&made] {
        made.reserve(size_t(1) << 20);
        for (;;) {
            HANDLE handle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (!handle) return GetLastError();
            made.push_back(handle);
            if (made.size() >= kBeyondAnyLimit) return code(ERROR_SUCCESS);
        }
    };
    auto closeAll = [&made] {
        size_t refused = 0;
        for (HANDLE handle : made) if (!CloseHandle(handle)) ++refused;
        made.clear();
        return refused;
    };

    EXPECT_EQ(code(ERROR_NOT_ENOUGH_MEMORY), fill());
    const size_t first = made.size();
    EXPECT_GT(first, size_t(1) << 19);
    size_t unusable = 0;
    for (HANDLE handle : made)
        if (!SetEvent(handle) || WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) ++unusable;
    EXPECT_EQ(0u, unusable);
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateEventA(nullptr, TRUE, FALSE, nullptr));
    EXPECT_EQ(code(ERROR_NOT_ENOUGH_MEMORY), GetLastError());

    ASSERT_TRUE(CloseHandle(made.back()));
    made.pop_back();
    HANDLE again = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(again, 0));
    made.push_back(again);
    EXPECT_EQ(0u, closeAll());

    EXPECT_EQ(code(ERROR_NOT_ENOUGH_MEMORY), fill());
    EXPECT_EQ(first, made.size());
    EXPECT_EQ(0u, closeAll());
}

TEST(LayerHandles, ObjectOutlivesItsHandleWhileAWaitHoldsIt) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    ASSERT_NE(nullptr, started);
    std::thread waiter([&] {
        SetEvent(started);
        // Either the wait began before the close and times out on the live
        // object, or it began after and fails on the closed handle.
        DWORD result = WaitForSingleObject(event, 200);
        EXPECT_TRUE(result == kTimeout || result == WAIT_FAILED) << result;
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(started, INFINITE));
    EXPECT_TRUE(CloseHandle(event));
    waiter.join();
    CloseHandle(started);
}

TEST(LayerErrors, CreationSetsTheErrorAndSuccessLeavesIt) {
    Handles handles;
    SetLastError(1234);
    handles.mutex();
    EXPECT_EQ(0u, GetLastError());
    SetLastError(1234);
    HANDLE event = handles.event();
    EXPECT_EQ(0u, GetLastError());
    SetLastError(1234);
    HANDLE semaphore = handles.semaphore(1, 1);
    EXPECT_EQ(0u, GetLastError());

    SetLastError(1234);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    EXPECT_EQ(kTimeout, WaitForSingleObject(event, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(semaphore, 0));
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
    EXPECT_EQ(1234u, GetLastError());
}

TEST(LayerEvents, AutoResetReleasesOneWaitPerSet) {
    Handles handles;
    HANDLE event = handles.event(FALSE, TRUE);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    EXPECT_EQ(kTimeout, WaitForSingleObject(event, 0));
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(SetEvent(event));  // a second set before a wait adds nothing
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    EXPECT_EQ(kTimeout, WaitForSingleObject(event, 0));
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(kTimeout, WaitForSingleObject(event, 0));
}

TEST(LayerEvents, ManualResetStaysSetUntilReset) {
    Handles handles;
    HANDLE event = handles.event(TRUE, FALSE);
    EXPECT_EQ(kTimeout, WaitForSingleObject(event, 0));
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    EXPECT_EQ(WAIT_OBJECT_0, onOtherThread([&] { return WaitForSingleObject(event, 0); }));
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(kTimeout, WaitForSingleObject(event, 0));
}

TEST(LayerEvents, SetWakesEverySleeperOfAManualEventAndOneOfAnAutoEvent) {
    Handles handles;
    HANDLE manual = handles.event(TRUE, FALSE);
    HANDLE automatic = handles.event(FALSE, FALSE);
    zarvo_test::WaitingThreads sleepers;
    for (int i = 0; i < 3; ++i) sleepers.start([&] { return WaitForSingleObject(manual, INFINITE); });
    EXPECT_TRUE(sleepers.allParked());
    std::atomic<int> woken{0};
    std::vector<std::thread> autoSleepers;
    for (int i = 0; i < 2; ++i)
        autoSleepers.emplace_back([&] {
            if (WaitForSingleObject(automatic, INFINITE) == WAIT_OBJECT_0) ++woken;
        });
    EXPECT_TRUE(SetEvent(manual));
    EXPECT_TRUE(sleepers.allEnd());
    for (size_t i = 0; i < sleepers.size(); ++i) EXPECT_EQ(WAIT_OBJECT_0, sleepers.result(i));

    EXPECT_TRUE(SetEvent(automatic));
    EXPECT_TRUE(zarvo_test::eventually([&] { return woken.load() == 1; }));
    zarvo_test::letOthersRun();
    EXPECT_EQ(1, woken.load());
    EXPECT_TRUE(SetEvent(automatic));
    for (auto& sleeper : autoSleepers) sleeper.join();
    EXPECT_EQ(2, woken.load());
    EXPECT_EQ(kTimeout, WaitForSingleObject(automatic, 0));
}

// One set ends every wait parked on a manual event, many of each kind
// asleep when it comes: waits on the event alone, waits for either of two
// handles (the event second) and waits for it together with an event
// already set.
TEST(LayerEvents, OneSetEndsEveryKindOfWaitParkedOnAManualEvent) {
    Handles handles;
    HANDLE manual = handles.event(TRUE, FALSE);
    HANDLE never = handles.event(TRUE, FALSE);
    HANDLE alreadySet = handles.event(TRUE, TRUE);
    struct Kind {
        HANDLE handles[2];
        DWORD count;
        BOOL all;
        DWORD result;
    };
    const Kind kinds[] = {{{manual, nullptr}, 1, FALSE, WAIT_OBJECT_0},
                          {{never, manual}, 2, FALSE, WAIT_OBJECT_0 + 1},
                          {{alreadySet, manual}, 2, TRUE, WAIT_OBJECT_0}};
    const int perKind = 16;
    zarvo_test::WaitingThreads waits[3];
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < perKind; ++i)
            waits[k].start(
                [&, k] { return WaitForMultipleObjects(kinds[k].count, kinds[k].handles, kinds[k].all, INFINITE); });
    }
    for (auto& kind : waits) EXPECT_TRUE(kind.allParked());
    EXPECT_TRUE(SetEvent(manual));
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(waits[k].allEnd());
        for (size_t i = 0; i < waits[k].size(); ++i) EXPECT_EQ(kinds[k].result, waits[k].result(i));
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(alreadySet, 0));
}

TEST(LayerSemaphores, CreationRefusesBadCounts) {
    const LONG cases[][2] = {{0, 0}, {-1, 5}, {6, 5}, {0, -5}};
    for (const auto& counts : cases) {
        SCOPED_TRACE(std::to_string(counts[0]) + "/" + std::to_string(counts[1]));
        SetLastError(0);
        EXPECT_EQ(nullptr, CreateSemaphoreA(nullptr, counts[0], counts[1], nullptr));
        EXPECT_EQ(code(ERROR_INVALID_PARAMETER), GetLastError());
    }
    HANDLE largest = CreateSemaphoreA(nullptr, 0x7fffffff, 0x7fffffff, nullptr);
    EXPECT_NE(nullptr, largest);
    CloseHandle(largest);
}

TEST(LayerSemaphores, ReleaseCountsAndRefusesToPassTheMaximum) {
    Handles handles;
    HANDLE semaphore = handles.semaphore(1, 3);
    LONG previous = -7;
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(1, previous);
    previous = -7;
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 2, &previous));
    EXPECT_EQ(code(ERROR_TOO_MANY_POSTS), GetLastError());
    EXPECT_EQ(-7, previous);
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(semaphore, 0));
    EXPECT_EQ(kTimeout, WaitForSingleObject(semaphore, 0));
}

TEST(LayerSemaphores, ReleasesWhileWaitersSleepCountUpToTheMaximum) {
    struct Case {
        LONG maximum;
        LONG release;
        int sleepers;
        bool accepted;
    };
    const Case cases[] = {{1, 1, 1, true}, {3, 3, 1, true}, {3, 3, 3, true}, {5, 2, 2, true}, {2, 3, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("maximum " + std::to_string(c.maximum) + ", release " + std::to_string(c.release) + ", " +
                     std::to_string(c.sleepers) + " asleep");
        Handles handles;
        HANDLE semaphore = handles.semaphore(0, c.maximum);
        // Sends the sleepers away when the release did not wake them, so that
        // a refusal by mistake fails the checks below at once instead of
        // hanging the test.
        HANDLE giveUp = handles.event(TRUE);
        zarvo_test::Sleepers started;
        std::atomic<int> woken{0};
        std::vector<std::thread> sleepers;
        for (int i = 0; i < c.sleepers; ++i) {
            sleepers.emplace_back([&] {
                started.arrive();
                HANDLE either[2] = {semaphore, giveUp};
                if (WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0) ++woken;
            });
        }
        EXPECT_TRUE(started.allParked(static_cast<size_t>(c.sleepers)));
        LONG previous = -7;
        SetLastError(0);
        const BOOL released = ReleaseSemaphore(semaphore, c.release, &previous);
        EXPECT_EQ(c.accepted, released != FALSE) << GetLastError();
        if (released) {
            EXPECT_EQ(0, previous);
        } else {
            EXPECT_EQ(code(ERROR_TOO_MANY_POSTS), GetLastError());
            EXPECT_EQ(-7, previous);
        }
        if (released) {
            EXPECT_TRUE(zarvo_test::eventually([&] { return woken.load() == c.sleepers; }));
        }
        SetEvent(giveUp);
        for (auto& sleeper : sleepers) sleeper.join();
        EXPECT_EQ(released ? c.sleepers : 0, woken.load());
        // What the sleepers did not take stays counted.
        const LONG left = released ? c.release - c.sleepers : 0;
        for (LONG i = 0; i < left; ++i) EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(semaphore, 0));
        EXPECT_EQ(kTimeout, WaitForSingleObject(semaphore, 0));
    }
}

// A release ends as many waits on the semaphore alone as it gives units;
// the others sleep on and take the next release.
TEST(LayerSemaphores, ReleaseEndsAsManySingleWaitsAsItGivesUnits) {
    Handles handles;
    HANDLE semaphore = handles.semaphore(0, 8);
    const int sleepers = 6;
    zarvo_test::Sleepers started;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < sleepers; ++i) {
        threads.emplace_back([&] {
            started.arrive();
            if (WaitForSingleObject(semaphore, INFINITE) == WAIT_OBJECT_0) ++woken;
        });
    }
    ASSERT_TRUE(started.allParked(sleepers));
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, nullptr));
    EXPECT_TRUE(zarvo_test::eventually([&] { return woken.load() == 2; }));
    zarvo_test::letOthersRun();
    EXPECT_EQ(2, woken.load());
    EXPECT_TRUE(ReleaseSemaphore(semaphore, sleepers - 2, nullptr));
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sleepers, woken.load());
    EXPECT_EQ(kTimeout, WaitForSingleObject(semaphore, 0));
}

TEST(LayerSemaphores, ReleaseOfNoUnitsIsRefused) {
    Handles handles;
    HANDLE semaphore = handles.semaphore(1, 3);
    zarvo_test::wineDeparture("it accepts a count of 0 and refuses a negative one as too many posts", [&] {
        for (LONG count : {0, -1}) {
            LONG previous = -7;
            SetLastError(0);
            EXPECT_FALSE(ReleaseSemaphore(semaphore, count, &previous));
            EXPECT_EQ(code(ERROR_INVALID_PARAMETER), GetLastError());
            EXPECT_EQ(-7, previous);
        }
    });
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(semaphore, 0));
    EXPECT_EQ(kTimeout, WaitForSingleObject(semaphore, 0));
}

// A mutex that the calling thread took twice: the first release keeps it
// (another thread still cannot take it), the second frees it, a third is
// refused as the release of a non-owner, and another thread can take it.
void expectTwoReleasesFreeIt(HANDLE mutex) {
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(kTimeout, onOtherThread([&] { return WaitForSingleObject(mutex, 0); }));
    EXPECT_TRUE(ReleaseMutex(mutex));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(code(ERROR_NOT_OWNER), GetLastError());
    EXPECT_EQ(WAIT_OBJECT_0, onOtherThread([&] {
                  DWORD result = WaitForSingleObject(mutex, 0);
                  ReleaseMutex(mutex);
                  return result;
              }));
}

TEST(LayerMutexes, OwnershipRecursionAndOwnerOnlyRelease) {
    Handles handles;
    HANDLE mutex = handles.mutex(TRUE);
    EXPECT_EQ(kTimeout, onOtherThread([&] { return WaitForSingleObject(mutex, 0); }));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));  // count 2
    auto foreignRelease = onOtherThread([&] {
        SetLastError(0);
        BOOL released = ReleaseMutex(mutex);
        return std::make_pair(released, GetLastError());
    });
    EXPECT_FALSE(foreignRelease.first);
    EXPECT_EQ(code(ERROR_NOT_OWNER), foreignRelease.second);
    expectTwoReleasesFreeIt(mutex);
}

// However each take reaches the mutex (its own wait, or a multiple wait that
// the engine decides), the owner releases it as often as it took it, and not
// once more; then it is free for another thread.
TEST(LayerMutexes, EveryWayOfTakingCountsOneRelease) {
    Handles handles;
    HANDLE mutex = handles.mutex();
    HANDLE unset = handles.event(TRUE, FALSE);
    HANDLE set = handles.event(TRUE, TRUE);
    const HANDLE any[2] = {unset, mutex};
    const HANDLE all[2] = {mutex, set};
    struct Take {
        const char* name;
        DWORD (*take)(HANDLE mutex, const HANDLE* any, const HANDLE* all);
        DWORD result;
    };
    const Take takes[] = {
        {"single wait", [](HANDLE m, const HANDLE*, const HANDLE*) { return WaitForSingleObject(m, 0); },
         WAIT_OBJECT_0},
        {"wait-any", [](HANDLE, const HANDLE* a, const HANDLE*) { return WaitForMultipleObjects(2, a, FALSE, 0); },
         WAIT_OBJECT_0 + 1},
        {"wait-all", [](HANDLE, const HANDLE*, const HANDLE* a) { return WaitForMultipleObjects(2, a, TRUE, 0); },
         WAIT_OBJECT_0},
    };
    for (const Take& first : takes) {
        for (const Take& second : takes) {
            SCOPED_TRACE(std::string(first.name) + ", then " + second.name);
            ASSERT_EQ(first.result, first.take(mutex, any, all));
            ASSERT_EQ(second.result, second.take(mutex, any, all));
            expectTwoReleasesFreeIt(mutex);
        }
    }
}

TEST(LayerMutexes, ReleaseHandsTheMutexToASleeper) {
    Handles handles;
    HANDLE mutex = handles.mutex(TRUE);
    zarvo_test::Sleepers started;
    auto sleeper = std::async(std::launch::async, [&] {
        started.arrive();
        DWORD result = WaitForSingleObject(mutex, INFINITE);
        BOOL released = ReleaseMutex(mutex);
        return std::make_pair(result, released);
    });
    EXPECT_TRUE(started.allParked(1));
    EXPECT_TRUE(ReleaseMutex(mutex));
    auto outcome = sleeper.get();
    EXPECT_EQ(WAIT_OBJECT_0, outcome.first);
    EXPECT_TRUE(outcome.second);
}

TEST(LayerMutexes, ThreadEndAbandonsItsMutexes) {
    Handles handles;
    HANDLE mutex = handles.mutex();
    HANDLE other = handles.mutex();
    std::thread([&] {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));  // twice: the whole count goes
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(other, 0));
    }).join();
    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(mutex, 0));
    EXPECT_EQ(kTimeout, onOtherThread([&] { return WaitForSingleObject(mutex, 0); }));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));  // abandonment is reported once
    EXPECT_TRUE(ReleaseMutex(mutex));

    // In a multiple wait the abandoned mutex's index comes with the result.
    HANDLE unset = handles.event();
    HANDLE pair[2] = {unset, other};
    EXPECT_EQ(WAIT_ABANDONED_0 + 1, WaitForMultipleObjects(2, pair, FALSE, 0));
    EXPECT_TRUE(ReleaseMutex(other));
}

// Taken and given back in any order, the mutexes a thread holds when it ends
// are abandoned, and only those.
TEST(LayerMutexes, ThreadEndAbandonsWhatItStillHoldsWhateverTheOrder) {
    struct Case {
        const char* steps;  // +i takes mutex i, -i gives it back
        bool abandoned[4];
    };
    const Case cases[] = {
        {"+0 +1 +2 -0 +3 -1", {false, false, true, true}},
        {"+0 +1 +2 +3 -2 -0 +0", {true, true, false, true}},
        {"+1 -1 +2 +1 -2 +0 +3 -3", {true, true, false, false}},
        {"+0 +0 +1 -0 +2 -1", {true, false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        Handles handles;
        HANDLE mutexes[4] = {handles.mutex(), handles.mutex(), handles.mutex(), handles.mutex()};
        std::thread([&] {
            for (const char* step = c.steps; *step; step += step[2] ? 3 : 2) {
                HANDLE mutex = mutexes[step[1] - '0'];
                if (step[0] == '+') {
                    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
                } else {
                    EXPECT_TRUE(ReleaseMutex(mutex));
                }
            }
        }).join();
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(c.abandoned[i] ? WAIT_ABANDONED : WAIT_OBJECT_0, WaitForSingleObject(mutexes[i], 0)) << i;
            EXPECT_TRUE(ReleaseMutex(mutexes[i]));
        }
    }
}

TEST(LayerMutexes, SleeperGetsAMutexAbandonedUnderIt) {
    Handles handles;
    HANDLE mutex = handles.mutex();
    std::promise<void> locked;
    std::promise<void> mayEnd;
    std::thread owner([&] {
        WaitForSingleObject(mutex, 0);
        locked.set_value();
        mayEnd.get_future().wait();
    });
    locked.get_future().wait();
    zarvo_test::Sleepers started;
    auto sleeper = std::async(std::launch::async, [&] {
        started.arrive();
        DWORD result = WaitForSingleObject(mutex, INFINITE);
        ReleaseMutex(mutex);
        return result;
    });
    EXPECT_TRUE(started.allParked(1));
    mayEnd.set_value();
    owner.join();
    EXPECT_EQ(WAIT_ABANDONED, sleeper.get());
}

TEST(LayerWaits, CountLimitsAndNullEntries) {
    Handles handles;
    std::vector<HANDLE> events;
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS + 1; ++i) events.push_back(handles.event());
    for (DWORD count : {static_cast<DWORD>(0), static_cast<DWORD>(MAXIMUM_WAIT_OBJECTS + 1)}) {
        SetLastError(0);
        EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(count, events.data(), FALSE, 0));
        EXPECT_EQ(code(ERROR_INVALID_PARAMETER), GetLastError());
    }
    EXPECT_EQ(kTimeout, WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), FALSE, 0));
    SetEvent(events[MAXIMUM_WAIT_OBJECTS - 1]);
    EXPECT_EQ(WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS - 1,
              WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), FALSE, 0));

    SetEvent(events[0]);
    HANDLE withNull[2] = {events[0], nullptr};
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(2, withNull, FALSE, 0));
    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(events[0], 0));  // left untouched
}

// More handles than a thread keeps at hand, in windows of 64 that overlap,
// on a thread that has used none of them before and then again: each wait
// finds the right object, and a wait refused for a bad last handle leaves
// every object it had looked up as it was.
TEST(LayerWaits, WaitAnyOverManyHandlesOnAFreshThread) {
    Handles handles;
    std::vector<HANDLE> events;
    for (int i = 0; i < 4 * MAXIMUM_WAIT_OBJECTS; ++i) events.push_back(handles.event());
    // Not a closed handle: Windows gives a closed value to the next handle
    // made, here the thread's.
    const HANDLE invented = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x12345678));
    onOtherThread([&] {
        for (int round = 0; round < 2; ++round) {
            for (long start : {0L, 40L, 64L, 100L, 3L * MAXIMUM_WAIT_OBJECTS}) {
                SCOPED_TRACE(testing::Message() << "round " << round << ", from " << start);
                std::vector<HANDLE> window(events.begin() + start, events.begin() + start + MAXIMUM_WAIT_OBJECTS);
                SetEvent(window.back());
                EXPECT_EQ(WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS - 1,
                          WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, window.data(), FALSE, 0));
                EXPECT_EQ(kTimeout, WaitForSingleObject(window.back(), 0));  // taken once

                SetEvent(window.front());
                window.back() = invented;
                SetLastError(0);
                EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, window.data(), FALSE, 0));
                EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
                EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(window.front(), 0));  // left untouched
            }
        }
        return 0;
    });
}

TEST(LayerWaits, WaitAnyTakesOnlyTheLowestSignalledObject) {
    Handles handles;
    HANDLE semaphore = handles.semaphore(0, 5);
    HANDLE first = handles.event();
    HANDLE second = handles.event();
    HANDLE set[3] = {semaphore, first, second};
    SetEvent(second);
    SetEvent(first);
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, set, FALSE, 0));
    EXPECT_EQ(WAIT_OBJECT_0 + 2, WaitForMultipleObjects(3, set, FALSE, 0));
    EXPECT_EQ(kTimeout, WaitForMultipleObjects(3, set, FALSE, 0));
    ReleaseSemaphore(semaphore, 2, nullptr);
    SetEvent(first);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, set, FALSE, 0));
    LONG previous = 0;
    ReleaseSemaphore(semaphore, 1, &previous);
    EXPECT_EQ(1, previous);  // one unit taken, not two
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first, 0));
}

TEST(LayerWaits, WaitAnyWakesForTheObjectThatIsSignalled) {
    Handles handles;
    HANDLE first = handles.event();
    HANDLE second = handles.event();
    HANDLE set[2] = {first, second};
    zarvo_test::Sleepers started;
    auto sleeper = std::async(std::launch::async, [&] {
        started.arrive();
        return WaitForMultipleObjects(2, set, FALSE, INFINITE);
    });
    EXPECT_TRUE(started.allParked(1));
    SetEvent(second);
    EXPECT_EQ(WAIT_OBJECT_0 + 1, sleeper.get());
    EXPECT_EQ(kTimeout, WaitForSingleObject(second, 0));
    EXPECT_EQ(kTimeout, WaitForSingleObject(first, 0));
}

TEST(LayerWaits, WaitAllTakesEverythingOrNothing) {
    Handles handles;
    HANDLE automatic = handles.event(FALSE, TRUE);
    HANDLE unset = handles.event();
    HANDLE semaphore = handles.semaphore(1, 1);
    HANDLE mutex = handles.mutex();
    HANDLE set[4] = {automatic, semaphore, mutex, unset};
    EXPECT_EQ(kTimeout, WaitForMultipleObjects(4, set, TRUE, 0));
    EXPECT_EQ(kTimeout, WaitForMultipleObjects(4, set, TRUE, 30));
    // Nothing was taken: the event is still set, the unit still there and
    // the mutex free for another thread.
    EXPECT_EQ(WAIT_OBJECT_0, onOtherThread([&] {
                  DWORD result = WaitForSingleObject(mutex, 0);
                  ReleaseMutex(mutex);
                  return result;
              }));
    SetEvent(unset);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(4, set, TRUE, 0));
    EXPECT_EQ(kTimeout, WaitForSingleObject(automatic, 0));
    EXPECT_EQ(kTimeout, WaitForSingleObject(unset, 0));
    EXPECT_EQ(kTimeout, WaitForSingleObject(semaphore, 0));
    EXPECT_EQ(kTimeout, onOtherThread([&] { return WaitForSingleObject(mutex, 0); }));
    EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST(LayerWaits, WaitAllSleeperTakesNothingUntilAllAreSignalled) {
    Handles handles;
    HANDLE first = handles.event();
    HANDLE second = handles.event();
    HANDLE set[2] = {first, second};
    zarvo_test::Sleepers started;
    auto sleeper = std::async(std::launch::async, [&] {
        started.arrive();
        return WaitForMultipleObjects(2, set, TRUE, INFINITE);
    });
    EXPECT_TRUE(started.allParked(1));
    SetEvent(first);
    // Time for a wrong taking to show.
    zarvo_test::letOthersRun();
    // The sleeper must not have consumed the first event alone.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first, 0));
    SetEvent(first);
    SetEvent(second);
    EXPECT_EQ(WAIT_OBJECT_0, sleeper.get());
    EXPECT_EQ(kTimeout, WaitForMultipleObjects(2, set, FALSE, 0));
}

TEST(LayerWaits, WaitAllWithAnAbandonedMutexReportsAbandonment) {
    Handles handles;
    HANDLE mutex = handles.mutex();
    HANDLE event = handles.event(TRUE, TRUE);
    std::thread([&] { WaitForSingleObject(mutex, 0); }).join();
    HANDLE set[2] = {event, mutex};
    // Windows reports WAIT_ABANDONED_0 for a wait-all, whatever the index.
    EXPECT_EQ(WAIT_ABANDONED_0, WaitForMultipleObjects(2, set, TRUE, 0));
    EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST(LayerWaits, WaitAllRefusesOneObjectTwice) {
    Handles handles;
    HANDLE mutex = handles.mutex();
    HANDLE twice[2] = {mutex, mutex};
    zarvo_test::wineDeparture("it takes a duplicate in a wait-all, twice for a mutex", [&] {
        SetLastError(0);
        const DWORD result = WaitForMultipleObjects(2, twice, TRUE, 0);
        EXPECT_EQ(WAIT_FAILED, result);
        EXPECT_EQ(code(ERROR_INVALID_PARAMETER), GetLastError());
        // What the departure took, given back, so that the checks below see
        // the mutex free.
        if (result == WAIT_OBJECT_0) {
            ReleaseMutex(mutex);
            ReleaseMutex(mutex);
        }
    });
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, twice, FALSE, 0));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
}

TEST(LayerWaits, TimeOutIsNotCutShort) {
    Handles handles;
    HANDLE event = handles.event();
    HANDLE set[2] = {event, handles.event()};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kTimeout, WaitForSingleObject(event, 60));
    EXPECT_EQ(kTimeout, WaitForMultipleObjects(2, set, FALSE, 60));
    EXPECT_EQ(kTimeout, WaitForMultipleObjects(2, set, TRUE, 60));
    // Tolerant lower bound: timers may fire a little early on Windows.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST(LayerNames, SameNameOpensTheSameObject) {
    const std::string name = uniqueName(kNamePrefix, "same");
    Handles handles;
    SetLastError(1234);
    HANDLE first = handles.add(CreateMutexA(nullptr, TRUE, name.c_str()));
    EXPECT_EQ(0u, GetLastError());
    // A later creation opens the mutex; its initial-owner flag does nothing.
    auto other = onOtherThread([&] {
        SetLastError(1234);
        HANDLE second = CreateMutexA(nullptr, TRUE, name.c_str());
        DWORD error = GetLastError();
        DWORD result = WaitForSingleObject(second, 0);
        return std::make_tuple(second, error, result);
    });
    HANDLE second = handles.add(std::get<0>(other));
    EXPECT_EQ(code(ERROR_ALREADY_EXISTS), std::get<1>(other));
    EXPECT_EQ(kTimeout, std::get<2>(other));
    // Ownership belongs to the thread, whichever handle it goes through.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second, 0));
    EXPECT_TRUE(ReleaseMutex(second));
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_FALSE(ReleaseMutex(first));
    EXPECT_EQ(WAIT_OBJECT_0, onOtherThread([&] {
                  DWORD result = WaitForSingleObject(second, 0);
                  ReleaseMutex(second);
                  return result;
              }));

    // "Local\" names the same object; an empty name is no name.
    SetLastError(0);
    handles.add(CreateMutexA(nullptr, FALSE, ("Local\\" + name).c_str()));
    EXPECT_EQ(code(ERROR_ALREADY_EXISTS), GetLastError());
    handles.add(CreateMutexA(nullptr, FALSE, ""));
    SetLastError(1234);
    handles.add(CreateMutexA(nullptr, FALSE, ""));
    EXPECT_EQ(0u, GetLastError());
}

TEST(LayerNames, NameGoesWithItsLastHandle) {
    const std::string name = uniqueName(kNamePrefix, "last");
    HANDLE first = CreateMutexA(nullptr, FALSE, name.c_str());
    HANDLE second = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    CloseHandle(first);
    // One handle left: the name is still in use.
    SetLastError(0);
    HANDLE third = CreateMutexA(nullptr, TRUE, name.c_str());
    EXPECT_EQ(code(ERROR_ALREADY_EXISTS), GetLastError());
    EXPECT_EQ(WAIT_OBJECT_0, onOtherThread([&] {
                  DWORD result = WaitForSingleObject(third, 0);
                  ReleaseMutex(third);
                  return result;
              }));
    CloseHandle(second);
    CloseHandle(third);
    // All closed: the next creation makes a new mutex, and its flag counts.
    SetLastError(1234);
    HANDLE fresh = CreateMutexA(nullptr, TRUE, name.c_str());
    EXPECT_EQ(0u, GetLastError());
    EXPECT_EQ(kTimeout, onOtherThread([&] { return WaitForSingleObject(fresh, 0); }));
    EXPECT_TRUE(ReleaseMutex(fresh));
    CloseHandle(fresh);
}

TEST(LayerNames, NameHeldByAnotherKindIsRefused) {
    const std::string name = uniqueName(kNamePrefix, "kind");
    Handles handles;
    SetLastError(1234);
    HANDLE event = handles.add(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    EXPECT_EQ(0u, GetLastError());
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateMutexA(nullptr, FALSE, name.c_str()));
    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateSemaphoreA(nullptr, 0, 1, name.c_str()));
    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
    // The same kind opens the same event.
    HANDLE again = handles.add(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
    EXPECT_EQ(code(ERROR_ALREADY_EXISTS), GetLastError());
    SetEvent(again);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));  // manual, as first made

    const std::string mutexName = uniqueName(kNamePrefix, "kind-mutex");
    handles.add(CreateMutexA(nullptr, FALSE, mutexName.c_str()));
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateEventA(nullptr, FALSE, FALSE, mutexName.c_str()));
    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(LayerNames, OpenMutexOpensAnExistingMutexAndMakesNothing) {
    const std::string name = uniqueName(kNamePrefix, "open");
    const DWORD access = SYNCHRONIZE | MUTEX_MODIFY_STATE;
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMutexA(access, FALSE, name.c_str()));
    EXPECT_EQ(code(ERROR_FILE_NOT_FOUND), GetLastError());
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMutexA(access, FALSE, nullptr));
    EXPECT_EQ(code(ERROR_INVALID_PARAMETER), GetLastError());
    // It made nothing: the name is still new.
    SetLastError(1234);
    HANDLE created = CreateMutexA(nullptr, TRUE, name.c_str());
    ASSERT_NE(nullptr, created);
    EXPECT_EQ(0u, GetLastError());
    // The same mutex, owned by this thread through either handle.
    HANDLE opened = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str());
    ASSERT_NE(nullptr, opened);
    EXPECT_EQ(kTimeout, onOtherThread([&] { return WaitForSingleObject(opened, 0); }));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(opened, 0));
    EXPECT_TRUE(ReleaseMutex(opened));
    EXPECT_TRUE(ReleaseMutex(created));
    EXPECT_EQ(WAIT_OBJECT_0, onOtherThread([&] {
                  DWORD result = WaitForSingleObject(opened, 0);
                  ReleaseMutex(opened);
                  return result;
              }));
    // The opened handle alone keeps the name.
    EXPECT_TRUE(CloseHandle(created));
    HANDLE again = OpenMutexA(access, FALSE, name.c_str());
    EXPECT_NE(nullptr, again);
    CloseHandle(again);
    EXPECT_TRUE(CloseHandle(opened));
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMutexA(access, FALSE, name.c_str()));
    EXPECT_EQ(code(ERROR_FILE_NOT_FOUND), GetLastError());

    // A name of another kind is not a mutex.
    const std::string eventName = uniqueName(kNamePrefix, "open-event");
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_NE(nullptr, event);
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMutexA(access, FALSE, eventName.c_str()));
    EXPECT_EQ(code(ERROR_INVALID_HANDLE), GetLastError());
    CloseHandle(event);
}

TEST(LayerNames, MalformedNamesAreRefused) {
    const struct {
        std::string name;
        long error;
    } cases[] = {
        {std::string(261, 'n'), ERROR_FILENAME_EXCED_RANGE},
        {"Local\\" + std::string(255, 'n'), ERROR_FILENAME_EXCED_RANGE},
        {"zarvo\\sub", ERROR_PATH_NOT_FOUND},
        {"Local\\", ERROR_INVALID_NAME},
        {"\\zarvo", ERROR_BAD_PATHNAME},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        SetLastError(0);
        EXPECT_EQ(nullptr, CreateMutexA(nullptr, FALSE, entry.name.c_str()));
        EXPECT_EQ(code(entry.error), GetLastError());
    }
    // Names are text, not paths: these are ordinary names.
    const std::string pid = std::to_string(GetCurrentProcessId());
    for (const std::string& name : {"../zarvo-" + pid, "/zarvo/" + pid, std::string(260, 'm')}) {
        HANDLE handle = CreateMutexA(nullptr, FALSE, name.c_str());
        EXPECT_NE(nullptr, handle) << name;
        CloseHandle(handle);
    }
}

TEST(LayerCriticalSection, RecursiveAndExclusive) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    LeaveCriticalSection(&section);
    long counter = 0;
    zarvo_test::Sleepers started;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            started.arrive();
            for (int i = 0; i < 20000; ++i) {
                EnterCriticalSection(&section);
                ++counter;
                LeaveCriticalSection(&section);
            }
        });
    EXPECT_TRUE(started.allParked(4));
    EXPECT_EQ(0, counter);  // still held once by this thread
    LeaveCriticalSection(&section);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(4 * 20000, counter);
    DeleteCriticalSection(&section);
}

TEST(LayerThreadIdentity, IdsAreNonZeroAndDistinct) {
    DWORD mine = GetCurrentThreadId();
    EXPECT_NE(0u, mine);
    EXPECT_EQ(mine, GetCurrentThreadId());
    DWORD other = onOtherThread([] { return GetCurrentThreadId(); });
    EXPECT_NE(0u, other);
    EXPECT_NE(mine, other);
    EXPECT_NE(0u, GetCurrentProcessId());
    // The tick count moves in steps of up to 16 ms on Windows.
    DWORD before = GetTickCount();
    Sleep(100);
    EXPECT_GE(GetTickCount() - before, 60u);
}

}  // namespace
