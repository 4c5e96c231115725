// Faults on both back ends: objects whose creation fails for reasons that are
// real on Windows, owners that die (thread and process) while others wait,
// and a thread suspended and resumed thousands of times in the middle of its
// waits. Each fault gives its documented result at once, and every other
// object goes on working.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "support/child_process.h"
#include "support/environment.h"
#include "support/parking.h"
#include "support/polling.h"
#include "support/test_support.h"

namespace {

constexpr int kFailed = -1;  // WAIT_FAILED as the int that the classes return
using zarvo_test::kTimeout;
constexpr int kAbandoned = 0x80;

// Keeps this suite's object names apart from those of the other suites.
const char kNamePrefix[] = "zarvo-fault";
using zarvo_test::uniqueName;

// Runs `body` on another thread; a body that does not return within a
// generous bound is a hang, which ends the program with a message rather
// than stalling the run.
int returnsSoon(const char* what, const std::function<int()>& body) {
    auto result = std::async(std::launch::async, body);
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "HANG: %s did not return\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    return result.get();
}

// Objects that other tests make and use after each fault: they must still
// behave, which shows the fault touched nothing beyond its own object.
void expectBystandersWork() {
    OrvMutex mutex;
    EXPECT_EQ(0, mutex.lock(0));
    EXPECT_NE(0, mutex.unlock());
    OrvEventObject event;
    event.unlock();
    EXPECT_EQ(0, event.lock(0));
    EXPECT_EQ(kTimeout, event.lock(0));
    OrvSemaphore semaphore(1, 2);
    EXPECT_EQ(0, semaphore.lock(0));
    EXPECT_EQ(kTimeout, semaphore.lock(0));
    EXPECT_NE(0, semaphore.unlock(2, nullptr));
    EXPECT_EQ(2, semaphore.getCount());
}

// The documented results of an object without a kernel object, through every
// way of waiting on it: each wait fails at once, INFINITE ones included, and
// the releases report failure (releaseResult is the class's).
void expectEveryWaitFails(OrvSyncObject& broken, int releaseResult) {
    ASSERT_EQ(nullptr, broken.getHandle());
    EXPECT_EQ(kFailed, broken.lock(0));
    EXPECT_EQ(kFailed, broken.wait(50));
    EXPECT_EQ(kFailed, broken.dispatchLock(0));
    EXPECT_EQ(kFailed, broken.dispatchWait(50));
    EXPECT_EQ(kFailed, returnsSoon("lock(INFINITE) without an object", [&] { return broken.lock(INFINITE); }));
    EXPECT_EQ(kFailed,
              returnsSoon("dispatchLock(INFINITE) without an object", [&] { return broken.dispatchLock(INFINITE); }));
    EXPECT_EQ(releaseResult, broken.unlock());
    LONG previous = -7;
    EXPECT_EQ(releaseResult, broken.signal(2, &previous));
    EXPECT_EQ(-7, previous);

    // A multiple wait with it is refused before waiting, and takes nothing.
    OrvEventObject ready(1, 0);
    OrvSyncObject* pair[2] = {&ready, &broken};
    EXPECT_EQ(-1, OrvSyncObject::lockMultiple(pair, 2, 0, 0));
    EXPECT_EQ(-1, OrvSyncObject::waitMultiple(pair, 2, 1, INFINITE));
    EXPECT_EQ(0, ready.lock(0));

    // A guard on it neither hangs nor holds anything.
    returnsSoon("a guard on an object without a kernel object", [&] {
        OrvGuard guard(broken);
        EXPECT_EQ(kFailed, guard.lock());
        EXPECT_EQ(releaseResult, guard.unlock());
        return 0;
    });
    // A condition tied to it: the release and the taking back both fail,
    // and the wait still keeps to its time-out.
    returnsSoon("a condition on an object without a kernel object", [&] {
        OrvCondition condition(broken);
        EXPECT_EQ(kTimeout, condition.wait(0));
        condition.signal();
        condition.signalAll();
        return 0;
    });
}

TEST(Faults, NamedMutexWhoseNameAnotherKindHolds) {
    for (bool semaphore : {false, true}) {
        SCOPED_TRACE(semaphore ? "semaphore" : "event");
        const std::string name = uniqueName(kNamePrefix, semaphore ? "held-by-semaphore" : "held-by-event");
        HANDLE holder = semaphore ? CreateSemaphoreA(nullptr, 1, 1, name.c_str())
                                  : CreateEventA(nullptr, TRUE, FALSE, name.c_str());
        ASSERT_NE(nullptr, holder);
        for (int owner : {0, 1}) {
            OrvNamedMutex mutex(owner, OrvString(name.c_str()));
            EXPECT_EQ(name, static_cast<const char*>(mutex.getName()));
            expectEveryWaitFails(mutex, 0);
        }
        // The holder is untouched, and once it is gone the name makes a mutex.
        if (semaphore) {
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(holder, 0));
            EXPECT_TRUE(ReleaseSemaphore(holder, 1, nullptr));
        } else {
            EXPECT_TRUE(SetEvent(holder));
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(holder, 0));
        }
        EXPECT_TRUE(CloseHandle(holder));
        OrvNamedMutex mutex(1, OrvString(name.c_str()));
        ASSERT_NE(nullptr, mutex.getHandle());
        EXPECT_EQ(0, mutex.lock(0));
        EXPECT_NE(0, mutex.unlock());
        EXPECT_NE(0, mutex.unlock());  // the initial ownership: this creation was the first
        EXPECT_EQ(0, mutex.unlock());
    }
    expectBystandersWork();
}

TEST(Faults, NamedMutexWhoseNameAnEventHoldsInAnotherProcess) {
    const std::string name = uniqueName(kNamePrefix, "held-elsewhere");
    {
        zarvo_test::ChildProcess child("named_event_holder", {name});
        ASSERT_TRUE(child.started());
        ASSERT_EQ("0", child.readLine());
        OrvNamedMutex mutex(OrvString(name.c_str()));
        expectEveryWaitFails(mutex, 0);
        child.writeLine("end");
        EXPECT_EQ(0, child.wait());
    }
    // The name went with the other process.
    OrvNamedMutex mutex(OrvString(name.c_str()));
    ASSERT_NE(nullptr, mutex.getHandle());
    EXPECT_EQ(0, mutex.lock(0));
    EXPECT_NE(0, mutex.unlock());
}

TEST(Faults, SemaphoresWithBadCounts) {
    // The plain bad counts are the semaphore suite's; these are the extremes.
    constexpr LONG kLeast = std::numeric_limits<LONG>::min();
    constexpr LONG kMost = std::numeric_limits<LONG>::max();
    const LONG cases[][2] = {{kLeast, 1}, {1, kLeast}, {kMost, kMost - 1}, {-1, kMost}, {kLeast, kLeast}};
    for (const auto& counts : cases) {
        SCOPED_TRACE(testing::Message() << counts[0] << ", " << counts[1]);
        OrvSemaphore semaphore(counts[0], counts[1], OrvString("broken"));
        expectEveryWaitFails(semaphore, 0);
        EXPECT_EQ(0, semaphore.getCount());
    }
    // The largest counts Windows takes are fine.
    OrvSemaphore widest(kMost, kMost);
    ASSERT_NE(nullptr, widest.getHandle());
    EXPECT_EQ(0, widest.lock(0));
    LONG previous = 0;
    EXPECT_NE(0, widest.unlock(1, &previous));
    EXPECT_EQ(kMost - 1, previous);
    EXPECT_EQ(0, widest.unlock());
    EXPECT_EQ(kMost, widest.getCount());
    expectBystandersWork();
}

// A thread that ends holding a mutex at depth three abandons it whole: the
// next owner holds it once, whatever depth its last owner had.
TEST(Faults, ThreadEndAbandonsEachMutexItHoldsWhateverItsDepth) {
    OrvMutex plain(OrvString("plain"));
    OrvNamedMutex named(OrvString(uniqueName(kNamePrefix, "thread-end").c_str()));
    OrvCriticalSection section;
    std::thread([&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(0, plain.lock(0));
            EXPECT_EQ(0, named.lock(0));
            section.enterSection();
        }
    }).join();
    for (OrvSyncObject* mutex : {static_cast<OrvSyncObject*>(&plain), static_cast<OrvSyncObject*>(&named)}) {
        EXPECT_EQ(kAbandoned, mutex->lock(0));
        EXPECT_NE(0, mutex->unlock());
        EXPECT_EQ(0, mutex->unlock());
    }
    // The section's lock hides the abandonment, but the next thread gets it.
    EXPECT_EQ(0, section.lock(INFINITE));
    EXPECT_EQ(1, section.unlock());
    // One leave freed it: it is not still held three times.
    EXPECT_EQ(0, std::async(std::launch::async, [&] {
                     int result = section.dispatchLock(0);
                     section.unlock();
                     return result;
                 }).get());
}

// A process that dies holding a named mutex abandons it to a thread of this
// process that is asleep in a wait for it.
TEST(Faults, ProcessKilledHoldingANamedMutexWakesItsWaiter) {
    const std::string name = uniqueName(kNamePrefix, "killed");
    OrvNamedMutex mutex(OrvString(name.c_str()));
    zarvo_test::ChildProcess child("named_mutex_holder", {"abandon", name});
    ASSERT_TRUE(child.started());
    ASSERT_EQ("0", child.readLine());
    zarvo_test::Sleepers waiting;
    auto waiter = std::async(std::launch::async, [&] {
        OrvNamedMutex other(OrvString(name.c_str()));
        waiting.arrive();
        int result = other.lock(60000);
        int again = other.lock(0);
        int first = other.unlock();
        int second = other.unlock();
        int third = other.unlock();
        return std::vector<int>{result, again, first != 0, second != 0, third != 0};
    });
    ASSERT_TRUE(waiting.allParked(1));
    child.kill();
    child.wait();
    EXPECT_EQ((std::vector<int>{kAbandoned, 0, 1, 1, 0}), waiter.get());
    EXPECT_EQ(0, mutex.lock(0));
    EXPECT_NE(0, mutex.unlock());
}

// The victim of the suspension torture: its body takes and releases kernel
// mutexes, makes and closes events and hands turns over to a partner
// through auto-reset events, all of which go through the platform's own
// locks. A turn that does not come back within the bound is a lost wake-up.
class Victim : public OrvThread {
public:
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<uint64_t> rounds{0};
    std::atomic<bool> stormOver{false};
    std::atomic<bool> finish{false};
    std::atomic<int> failure{0};

    ~Victim() override {
        CloseHandle(mutex);
        CloseHandle(ping);
        CloseHandle(pong);
    }

protected:
    int run() override {
        HANDLE both[2] = {mutex, ping};
        while (!finish) {
            if (waitThroughStorm([&] { return WaitForSingleObject(mutex, 30000); }) != WAIT_OBJECT_0) return fail(1);
            HANDLE scratch = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (!scratch || !SetEvent(scratch) || WaitForSingleObject(scratch, 0) != WAIT_OBJECT_0) return fail(2);
            CloseHandle(scratch);
            if (!ReleaseMutex(mutex)) return fail(3);
            if (!SetEvent(ping)) return fail(4);
            if (waitThroughStorm([&] { return WaitForSingleObject(pong, 30000); }) != WAIT_OBJECT_0) return fail(5);
            // The mutex and nothing else: the ping is the partner's.
            DWORD any = waitThroughStorm([&] { return WaitForMultipleObjects(1, both, FALSE, 30000); });
            if (any != WAIT_OBJECT_0 || !ReleaseMutex(mutex)) return fail(6);
            rounds++;
        }
        return 0;
    }

private:
    // A wait's time-out runs on while its thread is suspended, as on
    // Windows, so a wait begun during the storm may end in a time-out with
    // no wake-up lost (a loaded machine may leave the victim little time of
    // its own): it waits again. A wait begun after the storm must not time
    // out.
    template <typename Wait>
    DWORD waitThroughStorm(Wait wait) {
        for (;;) {
            const bool duringStorm = !stormOver;
            DWORD result = wait();
            if (result != WAIT_TIMEOUT || !duringStorm) return result;
        }
    }

    int fail(int step) {
        failure = step;
        return step;
    }
};

TEST(Faults, ThreadSuspendedAndResumedThousandsOfTimesInItsWaits) {
    Victim victim;
    ASSERT_NE(nullptr, victim.mutex);
    std::atomic<bool> partnerDone{false};
    std::atomic<uint64_t> answered{0};
    std::thread partner([&] {
        while (!partnerDone) {
            if (WaitForSingleObject(victim.ping, 50) != WAIT_OBJECT_0) continue;
            if (WaitForSingleObject(victim.mutex, 30000) == WAIT_OBJECT_0) ReleaseMutex(victim.mutex);
            SetEvent(victim.pong);
            answered++;
        }
    });
    ASSERT_EQ(1, victim.create(0));

    // The torture runs on its own thread, so that a stall shows here as a
    // lack of progress instead of a hung test.
    const int kCycles = 3000;
    std::atomic<int> cycles{0};
    std::atomic<int> badCounts{0};
    std::thread torturer([&] {
        for (int i = 0; i < kCycles && victim.failure == 0; ++i) {
            if (victim.suspend() != 0) badCounts++;
            if (i % 3 == 0) {
                // Nested, and the counts come back in order.
                if (victim.suspend() != 1 || victim.resume() != 2) badCounts++;
            }
            // The platform's locks are free while the victim is stopped:
            // other threads make, wait on and close objects, also the
            // victim's own mutex, which it may hold.
            HANDLE scratch = CreateEventA(nullptr, FALSE, TRUE, nullptr);
            WaitForSingleObject(scratch, 0);
            CloseHandle(scratch);
            if (WaitForSingleObject(victim.mutex, 0) == WAIT_OBJECT_0) ReleaseMutex(victim.mutex);
            if (victim.resume() != 1) badCounts++;
            if (i % 2 == 0) std::this_thread::yield();
            cycles++;
        }
    });
    int lastCycles = -1;
    auto lastChange = std::chrono::steady_clock::now();
    while (cycles < kCycles && victim.failure == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (cycles != lastCycles) {
            lastCycles = cycles;
            lastChange = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastChange > std::chrono::seconds(30)) {
            std::fprintf(stderr, "HANG: suspension cycle %d made no progress for 30 s (victim rounds %llu)\n",
                         cycles.load(), static_cast<unsigned long long>(victim.rounds.load()));
            std::fflush(stderr);
            std::_Exit(1);
        }
    }
    torturer.join();
    victim.stormOver = true;
    EXPECT_EQ(0, victim.failure.load()) << "the victim's step that failed";
    EXPECT_EQ(0, badCounts.load()) << "suspend counts out of order";

    // No wake-up was lost: the victim and its partner go on taking turns.
    const uint64_t before = victim.rounds;
    EXPECT_TRUE(zarvo_test::eventually([&] { return victim.rounds >= before + 50 || victim.failure != 0; }));
    victim.finish = true;
    EXPECT_EQ(0, victim.lock(60000));
    partnerDone = true;
    partner.join();
    DWORD exitCode = 1;
    EXPECT_TRUE(GetExitCodeThread(victim.getHandle(), &exitCode));
    EXPECT_EQ(0u, exitCode);
    EXPECT_GE(victim.rounds.load(), 50u);
    expectBystandersWork();
}

// Makes events and closes them, a batch at a time, until it is told to
// finish; 1 when an event could not be made. A batch is more than a thread's
// cache of freed blocks holds, so that the heap's own lock is taken often.
constexpr int kEventBatch = 128;

bool makeAndCloseEvents() {
    HANDLE events[kEventBatch];
    bool made = true;
    for (HANDLE& event : events) {
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        made = made && event;
    }
    for (HANDLE event : events)
        if (event) made = CloseHandle(event) && made;
    return made;
}

class EventMaker : public OrvThread {
public:
    std::atomic<uint64_t> batches{0};
    std::atomic<bool> finish{false};

protected:
    int run() override {
        while (!finish) {
            if (!makeAndCloseEvents()) return 1;
            batches++;
        }
        return 0;
    }
};

TEST(Faults, ThreadSuspendedWhileItMakesAndClosesEventsHoldsUpNoOtherMaking) {
    // On Windows objects are made in the kernel, so a thread stopped in
    // CreateEventA or CloseHandle holds nothing that another thread needs.
    // Where they are made in the heap, a thread stopped in the allocator
    // would keep the heap's lock; with one heap arena for every thread (as
    // AddressSanitizer's allocator has anyway), the suspender's own next
    // event would wait for it for good.
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 1);
#endif
    EventMaker maker;
    ASSERT_EQ(1, maker.create(0));
    ASSERT_TRUE(zarvo_test::eventually([&] { return maker.batches > 0; }));
    // Windows makes its objects in the kernel and has no heap lock to lose
    // here; a suspension costs Wine milliseconds, so a few cycles show that
    // the steps work there.
    const int kCycles = zarvo_test::windowsBackEnd() ? 100 : 5000;
    std::atomic<int> cycles{0};
    std::atomic<int> failedSteps{0};
    std::thread suspender([&] {
        for (int i = 0; i < kCycles; ++i) {
            if (maker.suspend() != 0) failedSteps++;
            if (!makeAndCloseEvents()) failedSteps++;
            if (maker.resume() != 1) failedSteps++;
            cycles++;
        }
    });
    // The suspender runs on its own thread, so that a making that waits for
    // good shows here as a lack of progress instead of a hung test.
    int lastCycles = -1;
    auto lastChange = std::chrono::steady_clock::now();
    while (cycles < kCycles) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (cycles != lastCycles) {
            lastCycles = cycles;
            lastChange = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastChange > std::chrono::seconds(10)) {
            std::fprintf(stderr,
                         "HANG: the suspender's CreateEventA or CloseHandle waited for 10 s while the event "
                         "maker was stopped (cycle %d, batches made %llu)\n",
                         cycles.load(), static_cast<unsigned long long>(maker.batches.load()));
            std::fflush(stderr);
            std::_Exit(1);
        }
    }
    suspender.join();
    EXPECT_EQ(0, failedSteps.load()) << "a suspension, resumption or event of the suspender failed";
    const uint64_t before = maker.batches;
    EXPECT_TRUE(zarvo_test::eventually([&] { return maker.batches > before; })) << "the maker runs on";
    maker.finish = true;
    EXPECT_EQ(0, maker.waitThread(60000));
    DWORD exitCode = 1;
    EXPECT_TRUE(GetExitCodeThread(maker.getHandle(), &exitCode));
    EXPECT_EQ(0u, exitCode) << "a CreateEventA of the maker failed";
}

}  // namespace
