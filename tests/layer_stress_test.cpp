// Many threads on the kernel-object operations at once, each run checked
// against an invariant kept with standard atomics, not with the objects under
// test. The same runs go through ThreadSanitizer and AddressSanitizer.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/environment.h"
#include "support/parking.h"
#include "support/test_support.h"

namespace {

const DWORD kTimeout = static_cast<DWORD>(WAIT_TIMEOUT);
// Long enough never to run out unless something is lost or stuck.
const DWORD kPatience = 20000;

template <typename Body>
void runThreads(int count, Body body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
    for (auto& thread : threads) thread.join();
}

TEST(LayerStress, SemaphoreNeverAdmitsMoreThanItsCount) {
    const LONG units = 3;
    HANDLE semaphore = CreateSemaphoreA(nullptr, units, units, nullptr);
    ASSERT_NE(nullptr, semaphore);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    runThreads(8, [&](int) {
        for (int i = 0; i < 3000; ++i) {
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(semaphore, kPatience));
            int now = inside.fetch_add(1) + 1;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            inside.fetch_sub(1);
            ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
        }
    });
    EXPECT_LE(most.load(), units);
    for (LONG i = 0; i < units; ++i) EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(semaphore, 0));
    EXPECT_EQ(kTimeout, WaitForSingleObject(semaphore, 0));
    CloseHandle(semaphore);
}

TEST(LayerStress, AutoResetEventsPassEveryTurn) {
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, ping);
    ASSERT_NE(nullptr, pong);
    const int turns = 5000;
    std::atomic<int> served{0};
    std::thread server([&] {
        for (int i = 0; i < turns; ++i) {
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ping, kPatience));
            ++served;
            SetEvent(pong);
        }
    });
    for (int i = 0; i < turns; ++i) {
        SetEvent(ping);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pong, kPatience));
        ASSERT_EQ(i + 1, served.load());
    }
    server.join();
    EXPECT_EQ(kTimeout, WaitForSingleObject(ping, 0));
    EXPECT_EQ(kTimeout, WaitForSingleObject(pong, 0));
    CloseHandle(ping);
    CloseHandle(pong);
}

TEST(LayerStress, WaitAnyConsumersLoseNoUnit) {
    HANDLE sources[2] = {CreateSemaphoreA(nullptr, 0, 1 << 30, nullptr),
                         CreateSemaphoreA(nullptr, 0, 1 << 30, nullptr)};
    ASSERT_NE(nullptr, sources[0]);
    ASSERT_NE(nullptr, sources[1]);
    const int producers = 3;
    const int perProducer = 3000;
    const int total = producers * perProducer;
    std::atomic<int> consumed{0};
    std::thread producing([&] {
        runThreads(producers, [&](int index) {
            for (int i = 0; i < perProducer; ++i) ReleaseSemaphore(sources[(i + index) % 2], 1, nullptr);
        });
    });
    runThreads(4, [&](int) {
        while (consumed.load() < total) {
            DWORD result = WaitForMultipleObjects(2, sources, FALSE, 20);
            if (result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1) {
                ++consumed;
            } else {
                ASSERT_EQ(kTimeout, result);
            }
        }
    });
    producing.join();
    EXPECT_EQ(total, consumed.load());
    EXPECT_EQ(kTimeout, WaitForMultipleObjects(2, sources, FALSE, 0));
    CloseHandle(sources[0]);
    CloseHandle(sources[1]);
}

TEST(LayerStress, WaitAllAgainstSingleWaitsKeepsExclusion) {
    HANDLE mutexes[2] = {CreateMutexA(nullptr, FALSE, nullptr), CreateMutexA(nullptr, FALSE, nullptr)};
    ASSERT_NE(nullptr, mutexes[0]);
    ASSERT_NE(nullptr, mutexes[1]);
    std::atomic<int> holders[2] = {{0}, {0}};
    std::atomic<bool> overlap{false};
    std::atomic<int> bothTaken{0};
    auto enter = [&](int which) {
        if (holders[which].fetch_add(1) != 0) overlap = true;
    };
    auto leave = [&](int which) { holders[which].fetch_sub(1); };
    runThreads(6, [&](int index) {
        for (int i = 0; i < 1500; ++i) {
            if (index < 2) {
                ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, mutexes, TRUE, kPatience));
                enter(0);
                enter(1);
                ++bothTaken;
                leave(1);
                leave(0);
                ASSERT_TRUE(ReleaseMutex(mutexes[1]));
                ASSERT_TRUE(ReleaseMutex(mutexes[0]));
            } else {
                int which = index % 2;
                ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutexes[which], kPatience));
                enter(which);
                leave(which);
                ASSERT_TRUE(ReleaseMutex(mutexes[which]));
            }
        }
    });
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(2 * 1500, bothTaken.load());
    CloseHandle(mutexes[0]);
    CloseHandle(mutexes[1]);
}

TEST(LayerStress, HandlesClosedUnderRunningWaitsAndSignals) {
    // Every call meets either the live object or a closed handle; none may
    // touch freed memory (the sanitizer runs watch for that). The four threads
    // are made once and meet a new event each round: making threads is what a
    // loaded machine slows most under Wine, by seconds a round at times.
    const int kRounds = 200;
    const int kThreads = 4;
    std::mutex mutex;
    std::condition_variable changed;
    int round = -1;
    int finished = 0;
    HANDLE event = nullptr;
    std::vector<std::thread> threads;
    for (int index = 0; index < kThreads; ++index)
        threads.emplace_back([&, index] {
            for (int mine = 0; mine < kRounds; ++mine) {
                HANDLE target;
                {
                    std::unique_lock<std::mutex> hold(mutex);
                    changed.wait(hold, [&] { return round >= mine; });
                    target = event;
                }
                if (index == 0) {
                    CloseHandle(target);
                } else if (index == 1) {
                    SetEvent(target);
                    ResetEvent(target);
                } else {
                    DWORD result = WaitForSingleObject(target, 2);
                    EXPECT_TRUE(result == WAIT_OBJECT_0 || result == kTimeout || result == WAIT_FAILED) << result;
                }
                {
                    std::lock_guard<std::mutex> hold(mutex);
                    ++finished;
                }
                changed.notify_all();
            }
        });
    for (int next = 0; next < kRounds; ++next) {
        HANDLE made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        EXPECT_NE(nullptr, made);
        {
            std::unique_lock<std::mutex> hold(mutex);
            event = made;
            finished = 0;
            round = next;
        }
        changed.notify_all();
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return finished == kThreads; });
    }
    for (auto& thread : threads) thread.join();
}

// Four auto-reset events, each a token that one holder at a time takes and
// gives back: wait-alls, single waits and wait-anys compete for them. A
// wait-all that took some events and not the others would keep or lose
// tokens (a holder seeing another on its token, a wait-all with a long
// time-out failing, a token missing at the end).
TEST(LayerStress, WaitAllOverAutoResetEventsTakesAllOrNone) {
    const int kEvents = 4;
    HANDLE events[kEvents];
    for (HANDLE& event : events) {
        event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
        ASSERT_NE(nullptr, event);
    }
    std::atomic<int> holders[kEvents] = {{0}, {0}, {0}, {0}};
    std::atomic<bool> overlap{false};
    std::atomic<int> allTaken{0};
    auto hold = [&](int which) {
        if (holders[which].fetch_add(1) != 0) overlap = true;
        holders[which].fetch_sub(1);
    };
    runThreads(7, [&](int index) {
        for (int i = 0; i < 2000; ++i) {
            const DWORD patience = i % 2 ? kPatience : 0;
            if (index < 2) {
                DWORD result = WaitForMultipleObjects(kEvents, events, TRUE, patience);
                if (result == kTimeout && !patience) continue;
                ASSERT_EQ(WAIT_OBJECT_0, result);
                for (int e = 0; e < kEvents; ++e) hold(e);
                ++allTaken;
                for (HANDLE event : events) ASSERT_TRUE(SetEvent(event));
            } else if (index < 2 + kEvents) {
                const int which = index - 2;
                DWORD result = WaitForSingleObject(events[which], patience);
                if (result == kTimeout && !patience) continue;
                ASSERT_EQ(WAIT_OBJECT_0, result);
                hold(which);
                ASSERT_TRUE(SetEvent(events[which]));
            } else {
                DWORD result = WaitForMultipleObjects(kEvents, events, FALSE, patience);
                if (result == kTimeout && !patience) continue;
                ASSERT_LT(result, WAIT_OBJECT_0 + kEvents);
                hold(static_cast<int>(result - WAIT_OBJECT_0));
                ASSERT_TRUE(SetEvent(events[result - WAIT_OBJECT_0]));
            }
        }
    });
    EXPECT_FALSE(overlap.load());
    EXPECT_GE(allTaken.load(), 2000);
    // Every token is back.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(kEvents, events, TRUE, 0));
    for (HANDLE event : events) CloseHandle(event);
}

// Two manual-reset events that are never set at the same moment (one is
// reset before the other is set, over and over), and an auto-reset event
// that stays set: a wait-all over them must never succeed, however its reads
// fall between the resets and sets, and must leave the auto-reset event set.
// Manual-reset events that stay set sit between the two in some waits, so
// that their reads are far apart.
TEST(LayerStress, WaitAllNeverSeesManualEventsThatAreNeverSetTogether) {
    const int kFillers = 48;
    HANDLE first = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE token = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    ASSERT_NE(nullptr, token);
    std::vector<HANDLE> fillers;
    for (int i = 0; i < kFillers; ++i) {
        fillers.push_back(CreateEventA(nullptr, TRUE, TRUE, nullptr));
        ASSERT_NE(nullptr, fillers.back());
    }
    auto handles = [&](std::vector<HANDLE> front, bool withFillers, std::vector<HANDLE> back) {
        if (withFillers) front.insert(front.end(), fillers.begin(), fillers.end());
        front.insert(front.end(), back.begin(), back.end());
        return front;
    };
    const std::vector<HANDLE> waits[] = {
        handles({first}, true, {second}),
        handles({second}, true, {first}),
        handles({token, first}, true, {second}),
        handles({first}, false, {second}),
    };
    // The toggler runs for as long as the waits do, from before the first.
    std::atomic<int> waitersLeft{4};
    std::atomic<long> cycles{0};
    std::atomic<int> successes{0};
    std::thread toggler([&] {
        do {
            ResetEvent(first);
            SetEvent(second);
            ResetEvent(second);
            SetEvent(first);
            ++cycles;
        } while (waitersLeft.load() > 0);
    });
    runThreads(4, [&](int index) {
        const std::vector<HANDLE>& wait = waits[index];
        while (cycles.load() == 0) std::this_thread::yield();
        for (int i = 0; i < 20000; ++i) {
            const DWORD patience = i % 16 == 15 ? 1 : 0;
            if (WaitForMultipleObjects(static_cast<DWORD>(wait.size()), wait.data(), TRUE, patience) != kTimeout)
                ++successes;
        }
        --waitersLeft;
    });
    toggler.join();
    EXPECT_EQ(0, successes.load()) << "of 80000 waits, over " << cycles.load() << " cycles";
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(token, 0));
    for (HANDLE handle : fillers) CloseHandle(handle);
    CloseHandle(first);
    CloseHandle(second);
    CloseHandle(token);
}

// The name went with its last handle: a creation makes a new mutex, free.
void expectNameGone(const std::string& name, int round) {
    HANDLE again = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError()) << "round " << round;
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(again, 0)) << "round " << round;
    EXPECT_TRUE(ReleaseMutex(again));
    EXPECT_TRUE(CloseHandle(again));
}

TEST(LayerStress, NamedMutexClosedWhileItsOwnerReleasesOrEnds) {
    // The last handle of a named mutex goes on one thread while another
    // thread, which owns the mutex, lets go of it or ends at the same moment:
    // the closer must not meet the owner's record after the owner is gone
    // (the sanitizer runs watch for that), and the name must go with the
    // handle whoever lets go last.
    const int kRounds = zarvo_test::windowsBackEnd() ? 20 : 300;
    for (int round = 0; round < kRounds; ++round) {
        const bool releases = round % 2 == 0;
        const std::string name = zarvo_test::uniqueName("zarvo-layer-stress", "orphan-" + std::to_string(round));
        HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
        ASSERT_NE(nullptr, mutex);
        std::atomic<bool> owned{false};
        std::thread owner([&] {
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, kPatience));
            owned.store(true);
            // Refused once the close got in first; the thread's end then
            // lets go of the mutex.
            if (releases) ReleaseMutex(mutex);
        });
        std::thread closer([&] {
            while (!owned.load()) std::this_thread::yield();
            EXPECT_TRUE(CloseHandle(mutex));
        });
        owner.join();
        closer.join();
        expectNameGone(name, round);
    }
}

TEST(LayerStress, NamedMutexClosedWhileAThreadTakesIt) {
    // The last handle goes while the mutex passes from one thread to another
    // that sleeps in a wait for it, the wait being that thread's first call
    // into the layer: nothing orders the closer after the making of the
    // taker's record, so a closer that reached into the new owner's record
    // would race with its making (the sanitizer runs watch for that). The
    // holder lets go about when the handle goes; when the close has taken
    // the handle first, the holder's end abandons the mutex to the taker.
    const int kRounds = zarvo_test::windowsBackEnd() ? 10 : 150;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = zarvo_test::uniqueName("zarvo-layer-stress", "taken-" + std::to_string(round));
        HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
        ASSERT_NE(nullptr, mutex);
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::thread holder([&] {
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, kPatience));
            ready.fetch_add(1);
            while (!go.load()) {
            }
            // Later each round, to fall before, inside and after the close.
            for (volatile int spin = 0; spin < (round % 50) * 100; spin = spin + 1) {
            }
            ReleaseMutex(mutex);
        });
        while (ready.load() < 1) std::this_thread::yield();
        zarvo_test::Sleepers sleeping;
        std::thread taker([&] {
            sleeping.arrive();
            // Unbounded: a bounded wait may look again only now and then,
            // and the close would be over before the take. A lost wake-up
            // shows as the case's time-out.
            const DWORD result = WaitForSingleObject(mutex, INFINITE);
            EXPECT_TRUE(result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) << result;
        });
        ASSERT_TRUE(sleeping.allParked(1));
        std::thread closer([&] {
            while (!go.load()) {
            }
            EXPECT_TRUE(CloseHandle(mutex));
        });
        go.store(true);
        holder.join();
        taker.join();
        closer.join();
        expectNameGone(name, round);
    }
}

}  // namespace
