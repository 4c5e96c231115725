// Misuse on both back ends: releases by threads that hold nothing, leaves
// without enters, handles closed behind an object's back, multiple waits
// over too many or missing objects, counts that would overflow, operations
// on threads that have ended. Each gives its documented failure and leaves
// the misused object, and every other, in a working state.
#include <zarvo/zarvo.h>
#include <zarvo/thread/synchronized_thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/parking.h"
#include "support/polling.h"
#include "support/test_support.h"

namespace {

using zarvo_test::onOtherThread;

constexpr int kFailed = -1;
using zarvo_test::kTimeout;

// Fresh objects of every kind after a misuse: each must behave.
void expectBystandersWork() {
    OrvMutex mutex;
    EXPECT_EQ(0, mutex.lock(0));
    EXPECT_NE(0, mutex.unlock());
    OrvManualEventObject event;
    event.unlock();
    EXPECT_EQ(0, event.lock(0));
    OrvSemaphore semaphore(0, 1);
    EXPECT_NE(0, semaphore.unlock());
    EXPECT_EQ(1, semaphore.getCount());
    OrvReadWriteSection section;
    {
        OrvGuard writing(section);
        EXPECT_EQ(kTimeout, onOtherThread([&] { return section.dispatchLock(0); }));
    }
    EXPECT_EQ(0, onOtherThread([&] {
                  int result = section.dispatchLock(0);
                  section.unlock();
                  return result;
              }));
}

// A release by a thread that holds nothing changes nothing: the holder still
// holds. `probe` looks from a third thread: WAIT_TIMEOUT while held.
struct HeldLock {
    const char* kind;
    std::function<std::unique_ptr<OrvSyncObject>()> make;
    int strangerRelease;  // what unlock() gives on a thread that holds nothing
};

TEST(Misuse, ReleaseByAThreadThatHoldsNothing) {
    static int counter = 0;
    const HeldLock cases[] = {
        {"mutex", [] { return std::unique_ptr<OrvSyncObject>(new OrvMutex()); }, 0},
        {"named mutex",
         [] {
             std::string name = "zarvo-misuse-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
             return std::unique_ptr<OrvSyncObject>(new OrvNamedMutex(OrvString(name.c_str())));
         },
         0},
        {"critical section", [] { return std::unique_ptr<OrvSyncObject>(new OrvCriticalSection()); }, 1},
        {"read-write section, writing", [] { return std::unique_ptr<OrvSyncObject>(new OrvReadWriteSection()); }, 1},
    };
    for (const HeldLock& entry : cases) {
        SCOPED_TRACE(entry.kind);
        std::unique_ptr<OrvSyncObject> lock = entry.make();
        ASSERT_NE(nullptr, lock->getHandle());
        auto probe = [&] {
            return onOtherThread([&] {
                int result = lock->dispatchLock(0);  // the mutex itself, whatever the class routes
                if (result == 0) lock->unlock();
                return result;
            });
        };
        // Nobody holds it yet.
        EXPECT_EQ(entry.strangerRelease, lock->unlock());
        EXPECT_EQ(0, probe());

        EXPECT_EQ(0, lock->lock(INFINITE));
        EXPECT_EQ(entry.strangerRelease, onOtherThread([&] { return lock->unlock(); }));
        LONG previous = 11;
        EXPECT_EQ(entry.strangerRelease, onOtherThread([&] { return lock->signal(4, &previous); }));
        EXPECT_EQ(11, previous);
        EXPECT_EQ(kTimeout, probe());  // still held by this thread
        EXPECT_NE(0, lock->unlock());
        EXPECT_EQ(0, probe());
    }
    // The layer names the fault as Windows does.
    OrvMutex mutex(1);
    SetLastError(0);
    EXPECT_EQ(0, onOtherThread([&] {
                  int result = mutex.unlock();
                  return result == 0 && GetLastError() == static_cast<DWORD>(ERROR_NOT_OWNER) ? 0 : 1;
              }));
    EXPECT_NE(0, mutex.unlock());
    expectBystandersWork();
}

TEST(Misuse, ReadLeavesWithoutEntersThroughGuards) {
    OrvReadWriteSection section;
    {
        OrvReadGuard guard(section);
        EXPECT_EQ(1, guard.unlock());
        EXPECT_EQ(1, guard.unlock());  // one leave too many: ignored
    }  // and the destructor's, another
    // A writer gets in at once: no reader is counted, and none below zero.
    EXPECT_EQ(0, onOtherThread([&] {
                  section.enterSectionWrite();
                  section.leaveSectionWrite();
                  return 0;
              }));
    // A read un-guard on a section that nobody reads: its leave is ignored,
    // and its end enters for reading, as documented; one leave frees it.
    { OrvReadUnGuard open(section); }
    std::atomic<bool> writerIn{false};
    zarvo_test::Sleepers started;
    std::thread writer([&] {
        started.arrive();
        section.enterSectionWrite();
        writerIn = true;
        section.leaveSectionWrite();
    });
    EXPECT_TRUE(started.allParked(1));
    EXPECT_FALSE(writerIn.load());
    section.leaveSectionRead();
    writer.join();
    EXPECT_TRUE(writerIn.load());
    expectBystandersWork();
}

TEST(Misuse, HandleClosedBehindTheObjectsBack) {
    // Nothing in between makes a handle, so on Windows the closed value is
    // not yet given to another object; the objects' own close then fails
    // harmlessly in their destructors.
    {
        OrvMutex mutex;
        OrvEventObject event(1, 1);
        OrvSemaphore semaphore(1, 1);
        ASSERT_TRUE(CloseHandle(mutex.getHandle()));
        ASSERT_TRUE(CloseHandle(event.getHandle()));
        ASSERT_TRUE(CloseHandle(semaphore.getHandle()));
        EXPECT_FALSE(CloseHandle(mutex.getHandle()));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

        EXPECT_EQ(kFailed, mutex.lock(0));
        EXPECT_EQ(kFailed, mutex.lock(INFINITE));
        EXPECT_EQ(0, mutex.unlock());
        EXPECT_EQ(kFailed, event.lock(0));
        EXPECT_EQ(1, event.unlock());  // the event's fixed result
        EXPECT_EQ(1, event.resetEvent());
        EXPECT_EQ(kFailed, semaphore.dispatchLock(10));
        EXPECT_EQ(0, semaphore.unlock());
        EXPECT_EQ(0, semaphore.getCount());
        OrvSyncObject* all[3] = {&mutex, &event, &semaphore};
        EXPECT_EQ(kFailed, OrvSyncObject::lockMultiple(all, 3, 0, 0));
    }
    expectBystandersWork();
}

TEST(Misuse, MultipleWaitsOverTooManyOrMissingObjects) {
    std::vector<std::unique_ptr<OrvEventObject>> events;
    std::vector<OrvSyncObject*> objects;
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS + 1; ++i) {
        events.push_back(std::make_unique<OrvEventObject>(1, 0));  // set, auto-reset
        objects.push_back(events.back().get());
    }
    // One too many is refused, and no event is taken.
    for (int waitAll : {0, 1}) {
        EXPECT_EQ(kFailed, OrvSyncObject::lockMultiple(objects.data(), MAXIMUM_WAIT_OBJECTS + 1, waitAll, 0));
        EXPECT_EQ(kFailed, OrvSyncObject::waitMultiple(objects.data(), MAXIMUM_WAIT_OBJECTS + 1, waitAll, INFINITE));
    }
    // Exactly the limit works: wait-all takes every one.
    EXPECT_EQ(0, OrvSyncObject::lockMultiple(objects.data(), MAXIMUM_WAIT_OBJECTS, 1, 0));
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) EXPECT_EQ(kTimeout, events[static_cast<size_t>(i)]->lock(0)) << i;
    EXPECT_EQ(0, events.back()->lock(0));  // the one left out was left alone

    // Missing entries, arrays and counts.
    OrvEventObject ready(1, 0);
    OrvSemaphore none(0, 0);
    OrvSyncObject* withNull[3] = {&ready, nullptr, &ready};
    OrvSyncObject* withNoHandle[2] = {&ready, &none};
    EXPECT_EQ(kFailed, OrvSyncObject::lockMultiple(withNull, 3, 0, 0));
    EXPECT_EQ(kFailed, OrvSyncObject::lockMultiple(withNoHandle, 2, 0, INFINITE));
    EXPECT_EQ(kFailed, OrvSyncObject::lockMultiple(nullptr, 2, 0, 0));
    EXPECT_EQ(kFailed, OrvSyncObject::lockMultiple(withNull, -1, 0, 0));
    EXPECT_EQ(0, OrvSyncObject::lockMultiple(nullptr, 0, 1, INFINITE));  // nothing to wait on
    EXPECT_EQ(0, ready.lock(0));  // still set after all of them

    // Threads: entries that cannot be waited for are left out; more than the
    // limit of live ones is refused like any other multiple wait.
    EXPECT_EQ(0, OrvThread::waitThreads(nullptr, 3, 1, INFINITE));
    EXPECT_EQ(0, OrvThread::waitThreads(nullptr, -5, 0, INFINITE));
    expectBystandersWork();
}

class Parked : public OrvThread {
public:
    std::atomic<bool> ran{false};

protected:
    int run() override {
        ran = true;
        return 3;
    }
};

TEST(Misuse, ThreadsBeyondTheLimitOfAMultipleWait) {
    std::vector<std::unique_ptr<Parked>> threads;
    std::vector<OrvThread*> list;
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS + 1; ++i) {
        threads.push_back(std::make_unique<Parked>());
        ASSERT_EQ(1, threads.back()->create(1));  // held before its body, so it keeps its id
        list.push_back(threads.back().get());
    }
    EXPECT_EQ(kFailed, OrvThread::waitThreads(list.data(), MAXIMUM_WAIT_OBJECTS + 1, 1, 0));
    EXPECT_EQ(kTimeout, OrvThread::waitThreads(list.data(), MAXIMUM_WAIT_OBJECTS, 0, 0));
    for (auto& thread : threads) {
        EXPECT_EQ(1u, thread->resume());
        EXPECT_EQ(0, thread->waitThread(INFINITE));
        EXPECT_EQ(0, thread->lock(30000));
        EXPECT_TRUE(thread->ran.load());
    }
}

TEST(Misuse, OperationsOnAThreadThatHasEnded) {
    Parked thread;
    ASSERT_EQ(1, thread.create(0));
    ASSERT_EQ(0, thread.lock(30000));  // the thread itself is gone
    EXPECT_EQ(0xFFFFFFFFu, thread.suspend());
    // Resuming an ended thread that was never suspended: its count was 0.
    EXPECT_EQ(0u, thread.resume());
    EXPECT_EQ(0, thread.waitThread(0));
    EXPECT_EQ(0, thread.signal());
    DWORD exitCode = 0;
    EXPECT_TRUE(GetExitCodeThread(thread.getHandle(), &exitCode));
    EXPECT_EQ(3u, exitCode);
    // A running thread that nobody suspended: resume changes nothing.
    Parked running;
    ASSERT_EQ(1, running.create(1));
    EXPECT_EQ(1u, running.resume());
    EXPECT_EQ(0u, running.resume());
    EXPECT_EQ(0, running.lock(30000));
    EXPECT_TRUE(running.ran.load());
}

class IdleWorker : public OrvSynchronizedThread {
public:
    ~IdleWorker() override {
        stop();
        waitThread(INFINITE);
    }
};

TEST(Misuse, WorkerOperationsOutOfOrder) {
    IdleWorker worker;
    // Nothing to suspend or resume before a start; neither waits for anything.
    EXPECT_EQ(0xFFFFFFFFu, worker.suspend());
    EXPECT_EQ(0xFFFFFFFFu, worker.resume());
    worker.stop();
    worker.stop();
    EXPECT_EQ(-1, worker.start());
    EXPECT_EQ(0, worker.waitThread(INFINITE));
    EXPECT_EQ(0u, worker.getThreadId());
}

TEST(Misuse, SemaphoreReleasesThatWouldOverflow) {
    constexpr LONG kMost = std::numeric_limits<LONG>::max();
    OrvSemaphore semaphore(1, kMost);
    LONG previous = -3;
    // 1 + kMost passes the maximum (and the range of LONG): refused whole.
    EXPECT_EQ(0, semaphore.unlock(kMost, &previous));
    EXPECT_EQ(-3, previous);
    EXPECT_EQ(0, semaphore.unlock(-1, &previous));
    EXPECT_EQ(0, semaphore.unlock(std::numeric_limits<LONG>::min(), &previous));
    EXPECT_EQ(-3, previous);
    EXPECT_EQ(1, semaphore.getCount());
    EXPECT_NE(0, semaphore.unlock(kMost - 1, &previous));
    EXPECT_EQ(1, previous);
    EXPECT_EQ(kMost, semaphore.getCount());
    EXPECT_EQ(0, semaphore.unlock(1, &previous));
    EXPECT_EQ(0, semaphore.lock(0));
    EXPECT_EQ(kMost - 1, semaphore.getCount());
    expectBystandersWork();
}

TEST(Misuse, NamedMutexWithAnEmptyName) {
    // An empty name names nothing: each object is a mutex of its own.
    OrvNamedMutex first{OrvString("")};
    OrvNamedMutex second{OrvString("")};
    ASSERT_NE(nullptr, first.getHandle());
    ASSERT_NE(nullptr, second.getHandle());
    EXPECT_EQ(0, first.lock(0));
    EXPECT_EQ(0, onOtherThread([&] {
                  int result = second.lock(0);
                  second.unlock();
                  return result;
              }));
    EXPECT_NE(0, first.unlock());
}

}  // namespace
