// Handles that are used, closed and reused, and mutexes under contention,
// through the Win32 calls themselves: the paths that the Linux layer keeps
// fast (threads keep handles they used at hand; a released mutex may be
// taken again by its releaser before a woken waiter runs) must keep the
// semantics of Windows.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kFailed = WAIT_FAILED;

struct Kind {
    const char* label;
    std::function<HANDLE()> create;
    // One use that succeeds on a live handle and leaves it reusable.
    std::function<BOOL(HANDLE)> use;
};

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> table = {
        {"event", [] { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }, [](HANDLE h) { return SetEvent(h); }},
        {"mutex", [] { return CreateMutexA(nullptr, FALSE, nullptr); },
         [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && ReleaseMutex(h); }},
        {"semaphore", [] { return CreateSemaphoreA(nullptr, 0, 4, nullptr); },
         [](HANDLE h) { return ReleaseSemaphore(h, 1, nullptr) && WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }},
    };
    return table;
}

void expectClosed(HANDLE handle, const char* label) {
    SetLastError(0);
    EXPECT_EQ(kFailed, WaitForSingleObject(handle, 0)) << label;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError()) << label;
    HANDLE both[2] = {handle, handle};
    EXPECT_EQ(kFailed, WaitForMultipleObjects(2, both, FALSE, 0)) << label;
    EXPECT_FALSE(SetEvent(handle)) << label;
    EXPECT_FALSE(ReleaseMutex(handle)) << label;
    EXPECT_FALSE(ReleaseSemaphore(handle, 1, nullptr)) << label;
}

TEST(Handles, AHandleUsedBeforeItWasClosedFailsAfterwards) {
    for (const Kind& kind : kinds()) {
        HANDLE handle = kind.create();
        ASSERT_NE(nullptr, handle) << kind.label;
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(kind.use(handle)) << kind.label;
        HANDLE pair[2] = {handle, handle};
        WaitForMultipleObjects(2, pair, FALSE, 0);
        ASSERT_TRUE(CloseHandle(handle)) << kind.label;
        expectClosed(handle, kind.label);

        // New objects take the closed one's place in the system's table
        // (on Windows even its handle value) and work from their first use.
        std::vector<HANDLE> fresh;
        for (int i = 0; i < 4; ++i) fresh.push_back(kind.create());
        for (HANDLE h : fresh) {
            EXPECT_TRUE(kind.use(h)) << kind.label;
            EXPECT_TRUE(CloseHandle(h)) << kind.label;
        }
    }
}

TEST(Handles, AHandleClosedOnAnotherThreadFailsOnThisOne) {
    for (const Kind& kind : kinds()) {
        HANDLE handle = kind.create();
        ASSERT_NE(nullptr, handle) << kind.label;
        EXPECT_TRUE(kind.use(handle)) << kind.label;
        // The closer is running before the close and still runs while the
        // handle is checked: a thread's start and end may make handles of
        // the run-time's own, and on Windows a new handle may take the
        // closed one's value, which the checks would then find alive.
        std::atomic<int> step{0};
        std::thread closer([&] {
            while (step.load() != 1) std::this_thread::yield();
            EXPECT_TRUE(CloseHandle(handle)) << kind.label;
            step.store(2);
            while (step.load() != 3) std::this_thread::yield();
        });
        step.store(1);
        while (step.load() != 2) std::this_thread::yield();
        expectClosed(handle, kind.label);
        step.store(3);
        closer.join();
    }
}

TEST(Handles, AWaitAllOverSetManualResetEventsFailsOnceOneOfItsHandlesIsClosed) {
    // Waits that repeat over the same set events, as a thread keeps them at
    // hand; then one handle is closed, here or on another thread (which
    // still runs while the wait is checked, as above), at either end or in
    // the middle.
    struct Case {
        DWORD count;
        DWORD closed;
        bool elsewhere;
    };
    const Case cases[] = {{2, 0, false}, {2, 1, true}, {8, 7, false}, {8, 3, true}, {64, 63, true}, {64, 20, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " events, closed " << c.closed
                                        << (c.elsewhere ? " on another thread" : " on this one"));
        std::vector<HANDLE> handles(c.count);
        for (HANDLE& handle : handles) {
            handle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
            ASSERT_NE(nullptr, handle);
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(c.count, handles.data(), TRUE, 0));
        std::atomic<int> step{0};
        std::thread closer;
        if (c.elsewhere) {
            closer = std::thread([&] {
                EXPECT_TRUE(CloseHandle(handles[c.closed]));
                step.store(1);
                while (step.load() != 2) std::this_thread::yield();
            });
            while (step.load() != 1) std::this_thread::yield();
        } else {
            EXPECT_TRUE(CloseHandle(handles[c.closed]));
        }
        for (DWORD timeout : {DWORD(0), DWORD(INFINITE)}) {
            SetLastError(0);
            EXPECT_EQ(kFailed, WaitForMultipleObjects(c.count, handles.data(), TRUE, timeout));
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
        }
        step.store(2);
        if (closer.joinable()) closer.join();
        for (DWORD i = 0; i < c.count; ++i) {
            if (i != c.closed) {
                EXPECT_TRUE(CloseHandle(handles[i]));
            }
        }
    }
}

TEST(Handles, AMutexWhoseHandleIsClosedWhileOwnedGoesAwayWithItsOwner) {
    // Closed by its owner, and closed by another thread while owned; the
    // owner then ends. The owner's end must neither touch freed memory nor
    // keep anything.
    std::thread([] {
        HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
        ASSERT_NE(nullptr, mutex);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
        EXPECT_TRUE(CloseHandle(mutex));
    }).join();

    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE owned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread owner([&] {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, INFINITE));
        SetEvent(owned);
        WaitForSingleObject(closed, INFINITE);
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(owned, INFINITE));
    EXPECT_TRUE(CloseHandle(mutex));
    SetEvent(closed);
    owner.join();
    CloseHandle(owned);
    CloseHandle(closed);
}

TEST(MutexContention, AnAbandonedMutexIsReportedToExactlyOneWaiter) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE leave = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread owner([&] {
        WaitForSingleObject(mutex, INFINITE);
        SetEvent(taken);
        WaitForSingleObject(leave, INFINITE);
        // Ends without releasing.
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(taken, INFINITE));
    std::atomic<int> abandoned{0};
    std::atomic<int> clean{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            // Some wait alone, some among other objects.
            DWORD result;
            if (i == 0) {
                result = WaitForSingleObject(mutex, INFINITE);
            } else {
                HANDLE unset = CreateEventA(nullptr, FALSE, FALSE, nullptr);
                HANDLE objects[2] = {unset, mutex};
                DWORD any = WaitForMultipleObjects(2, objects, FALSE, INFINITE);
                CloseHandle(unset);
                result = any == WAIT_OBJECT_0 + 1     ? WAIT_OBJECT_0
                         : any == WAIT_ABANDONED_0 + 1 ? WAIT_ABANDONED
                                                       : kFailed;
            }
            if (result == WAIT_ABANDONED) ++abandoned;
            if (result == WAIT_OBJECT_0) ++clean;
            if (result != kFailed) ReleaseMutex(mutex);
        });
    }
    SetEvent(leave);
    owner.join();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(1, abandoned.load());
    EXPECT_EQ(2, clean.load());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    CloseHandle(taken);
    CloseHandle(leave);
}

// Threads take one mutex with short time-outs, alone and in wait-any sets,
// then without time-outs. Exclusion must hold throughout; a lost wake-up
// hangs the second phase (and fails the test by its time-out).
TEST(MutexContention, ExclusionAndProgressWithTimeOutsAndWaitAny) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> inside{0};
    std::atomic<int> violations{0};
    std::atomic<long> acquired{0};
    long shared = 0;
    auto holdBriefly = [&] {
        if (inside.fetch_add(1) != 0) ++violations;
        ++shared;
        // Long enough that the others queue up behind the holder.
        for (volatile int spin = 0; spin < 200; spin = spin + 1) {
        }
        if (shared % 7 == 0) std::this_thread::yield();
        inside.fetch_sub(1);
        ++acquired;
        EXPECT_TRUE(ReleaseMutex(mutex));
    };
    constexpr int kThreads = 6;
    constexpr int kTimed = 1500;
    constexpr int kUnbounded = 400;
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            HANDLE set[2] = {never, mutex};
            WaitForSingleObject(start, INFINITE);
            for (int i = 0; i < kTimed; ++i) {
                DWORD timeout = static_cast<DWORD>((i + t) % 3);
                if ((i + t) % 2) {
                    if (WaitForSingleObject(mutex, timeout) == WAIT_OBJECT_0) holdBriefly();
                } else if (WaitForMultipleObjects(2, set, FALSE, timeout) == WAIT_OBJECT_0 + 1) {
                    holdBriefly();
                }
            }
            for (int i = 0; i < kUnbounded; ++i) {
                if (i % 2) {
                    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, INFINITE));
                } else {
                    ASSERT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, set, FALSE, INFINITE));
                }
                holdBriefly();
            }
        });
    }
    SetEvent(start);
    for (auto& thread : threads) thread.join();
    CloseHandle(start);
    EXPECT_EQ(0, violations.load());
    EXPECT_EQ(acquired.load(), shared);
    EXPECT_GE(acquired.load(), static_cast<long>(kThreads) * kUnbounded);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    CloseHandle(never);
}

// Two threads pass a mutex between them, each taking it back the moment the
// other lets it go and holding it for longer than a wake-up takes, while a
// third waits for it: woken, the waiter finds the mutex held nearly every
// time, so only a hand-over gets it through, and the holds between its
// arrival and its turn count how often it was passed over. The Linux layer
// lets a woken waiter compete and hands the mutex over after a few losses:
// most rounds show some passing over, and none more than the bound (wide of
// the few the hand-over allows, for slow wake-ups on a busy machine).
// Windows hands the mutex to the waiter at the first release. A waiter that
// only competed would be passed over until the round gives up on it.
TEST(MutexContention, AWaiterIsPassedOverOnlyABoundedNumberOfTimes) {
    constexpr long kBound = 250;
    // Far past the bound the waiter counts as starved, and the round ends.
    constexpr long kStarved = 20 * kBound;
    constexpr int kRounds = 20;
    // Each a competitor that is always ready, so that a waiter that only
    // competed would rarely win.
    constexpr int kPassers = 3;
    const auto hold = std::chrono::microseconds(200);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(nullptr, mutex);
    int shown = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> arrived{false};
        std::atomic<bool> got{false};
        std::atomic<bool> stop{false};
        std::atomic<long> holds{0};
        std::atomic<long> passedOver{0};
        auto passer = [&] {
            while (!stop) {
                if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) continue;
                ++holds;
                if (arrived && !got && ++passedOver > kStarved) stop = true;
                const auto until = std::chrono::steady_clock::now() + hold;
                while (std::chrono::steady_clock::now() < until) {
                }
                if (!ReleaseMutex(mutex)) {
                    ADD_FAILURE() << "release refused: " << GetLastError();
                    stop = true;
                }
            }
        };
        std::vector<std::thread> passers;
        for (int i = 0; i < kPassers; ++i) passers.emplace_back(passer);
        // They pass it already when the waiter comes.
        while (holds.load() < 4 && !stop) std::this_thread::yield();
        std::thread waiter([&] {
            arrived = true;
            // Its own bound ends the round should the passers never stop.
            const DWORD result = WaitForSingleObject(mutex, 60000);
            EXPECT_EQ(WAIT_OBJECT_0, result);
            got = true;
            if (result == WAIT_OBJECT_0) ReleaseMutex(mutex);
        });
        while (!got && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
        waiter.join();
        for (auto& thread : passers) thread.join();
        const long passed = passedOver.load();
        EXPECT_LE(passed, kBound) << "round " << round;
        if (passed > 0) ++shown;
        if (passed > kBound) break;
    }
#ifndef _WIN32
    // Rounds in which the waiter was never passed over (its passers were off
    // their processors when it came) test nothing; most rounds must not be
    // such.
    EXPECT_GE(shown, kRounds / 2);
#else
    (void)shown;
#endif
    CloseHandle(mutex);
}

}  // namespace
