#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "support/polling.h"

namespace {

using zarvo_test::eventually;

// A thread whose body is a function given by the test.
class FunctionThread : public OrvThread {
public:
    explicit FunctionThread(std::function<int(FunctionThread&)> body) : body_(std::move(body)) {}
    FunctionThread(const OrvString& name, std::function<int(FunctionThread&)> body)
        : OrvThread(name), body_(std::move(body)) {}
    int run() override { return body_(*this); }

    using OrvThread::setAboveNormalPriority;
    using OrvThread::setBelowNormalPriority;
    using OrvThread::setHighestPriority;
    using OrvThread::setIdlePriority;
    using OrvThread::setLowestPriority;
    using OrvThread::setNormalPriority;
    using OrvThread::setTimeCriticalPriority;

private:
    std::function<int(FunctionThread&)> body_;
};

// waitThread() may return as soon as run() is over; the exit code is there
// only once the handle is signalled.
// A thread that goes on reporting the id of its thread after the body.
class RememberingThread : public OrvThread {
public:
    DWORD getThreadId() const override { return remembered.load(); }
    int run() override {
        remembered = getCurrentThreadId();
        return 0;
    }

private:
    std::atomic<DWORD> remembered{0};
};

DWORD exitCodeOf(OrvThread& thread) {
    EXPECT_EQ(0, thread.lock(INFINITE));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread.getHandle(), &code));
    return code;
}

TEST(OrvThread, HeldThreadRunsNoneOfItsBodyBeforeResume) {
    std::atomic<int> entered{0};
    FunctionThread thread([&](FunctionThread&) {
        entered = 1;
        return 42;
    });
    ASSERT_EQ(1, thread.create(1));
    EXPECT_NE(0u, static_cast<unsigned>(thread.getThreadId()));
    EXPECT_NE(nullptr, thread.getHandle());
    // Give a faulty handshake every chance to let the body start.
    OrvThread::sleep(50);
    EXPECT_EQ(0, entered.load());
    EXPECT_EQ(static_cast<int>(WAIT_TIMEOUT), thread.waitThread(0));

    EXPECT_EQ(1u, static_cast<unsigned>(thread.resume()));
    EXPECT_EQ(0, thread.waitThread(INFINITE));
    EXPECT_EQ(1, entered.load());
    EXPECT_EQ(42u, static_cast<unsigned>(exitCodeOf(thread)));
}

TEST(OrvThread, FinishedBodyLeavesNoIdAndAnOpenHandle) {
    FunctionThread thread([](FunctionThread&) { return 7; });
    ASSERT_EQ(1, thread.create(0));
    // Through the base class: a wait on the handle until the thread has ended.
    ASSERT_EQ(0, thread.wait(INFINITE));
    EXPECT_EQ(0u, static_cast<unsigned>(thread.getThreadId()));
    EXPECT_EQ(0, thread.waitThread(INFINITE));
    ASSERT_NE(nullptr, thread.getHandle());
    EXPECT_EQ(0, thread.lock(0));
    EXPECT_EQ(7u, static_cast<unsigned>(exitCodeOf(thread)));

    // A thread releases nothing.
    LONG previous = 99;
    EXPECT_EQ(0, thread.signal());
    EXPECT_EQ(0, thread.signal(3, &previous));
    EXPECT_EQ(0, thread.unlock(3, &previous));
    EXPECT_EQ(99, previous);

    // The same object starts again; the finished thread's handle is replaced.
    ASSERT_EQ(1, thread.create(0));
    EXPECT_EQ(0, thread.waitThread(INFINITE));
    EXPECT_EQ(7u, static_cast<unsigned>(exitCodeOf(thread)));
}

TEST(OrvThread, ThreadThatWaitsForItselfIsRefused) {
    int finite = 0, unbounded = 0;
    DWORD idSeen = 0, currentSeen = 0;
    FunctionThread thread([&](FunctionThread& self) {
        idSeen = self.getThreadId();
        currentSeen = OrvThread::getCurrentThreadId();
        finite = self.waitThread(0);
        unbounded = self.waitThread(INFINITE);
        return 0;
    });
    ASSERT_EQ(1, thread.create(0));
    ASSERT_EQ(0, thread.waitThread(INFINITE));
    EXPECT_EQ(-1, finite);
    EXPECT_EQ(-1, unbounded);
    EXPECT_EQ(currentSeen, idSeen);
    EXPECT_NE(OrvThread::getCurrentThreadId(), idSeen);
}

TEST(OrvThread, ObjectWithoutThread) {
    FunctionThread never(OrvString("never"), [](FunctionThread&) { return 0; });
    EXPECT_STREQ("never", static_cast<const char*>(never.getName()));
    EXPECT_EQ(nullptr, never.getHandle());
    EXPECT_EQ(0u, static_cast<unsigned>(never.getThreadId()));
    EXPECT_EQ(0, never.waitThread(INFINITE));
    EXPECT_EQ(0xFFFFFFFFu, static_cast<unsigned>(never.resume()));
    EXPECT_EQ(0xFFFFFFFFu, static_cast<unsigned>(never.suspend()));
    EXPECT_EQ(static_cast<int>(WAIT_FAILED), never.lock(0));
    never.setIdlePriority();
    never.setTimeCriticalPriority();
}

TEST(OrvThread, WaitThreadsLeavesOutNullSelfAndFinishedEntries) {
    FunctionThread finished([](FunctionThread&) { return 0; });
    ASSERT_EQ(1, finished.create(0));
    ASSERT_EQ(0, finished.waitThread(INFINITE));
    FunctionThread neverStarted([](FunctionThread&) { return 0; });

    int fromInside = -2;
    FunctionThread self([&](FunctionThread& me) {
        OrvThread* entries[] = {nullptr, &me, &finished, &neverStarted};
        fromInside = OrvThread::waitThreads(entries, 4, 1, INFINITE);
        return 0;
    });
    ASSERT_EQ(1, self.create(0));
    ASSERT_EQ(0, self.waitThread(INFINITE));
    EXPECT_EQ(0, fromInside);

    OrvThread* none[] = {nullptr, nullptr};
    EXPECT_EQ(0, OrvThread::waitThreads(none, 2, 0, INFINITE));
    EXPECT_EQ(0, OrvThread::waitThreads(none, 0, 0, INFINITE));

    // The index of the result counts the entries that were kept. The ended
    // thread keeps reporting its id, so that it is kept and its handle ends
    // the wait.
    FunctionThread held([](FunctionThread&) { return 0; });
    RememberingThread ended;
    ASSERT_EQ(1, held.create(1));
    ASSERT_EQ(1, ended.create(0));
    ASSERT_EQ(0, ended.lock(INFINITE));
    OrvThread* entries[] = {nullptr, &held, nullptr, &ended};
    EXPECT_EQ(1, OrvThread::waitThreads(entries, 4, 0, INFINITE));
    EXPECT_EQ(static_cast<int>(WAIT_TIMEOUT), OrvThread::waitThreads(entries, 4, 1, 0));
    held.resume();
    EXPECT_EQ(0, OrvThread::waitThreads(entries, 4, 1, INFINITE));
}

TEST(OrvThread, StartTimeOutOfZeroNeverLetsALateThreadIntoItsBody) {
    std::atomic<int> bodies{0};
    int started = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        FunctionThread thread([&](FunctionThread&) {
            ++bodies;
            return 5;
        });
        int before = bodies.load();
        if (thread.create(0, 0) == 1) {
            ++started;
            ASSERT_EQ(0, thread.waitThread(INFINITE));
            EXPECT_EQ(before + 1, bodies.load());
            EXPECT_EQ(5u, static_cast<unsigned>(exitCodeOf(thread)));
        } else {
            // The late thread has been ended before create() returned.
            EXPECT_EQ(nullptr, thread.getHandle());
            EXPECT_EQ(0u, static_cast<unsigned>(thread.getThreadId()));
            EXPECT_EQ(before, bodies.load());
            EXPECT_EQ(0, thread.waitThread(INFINITE));
        }
    }
    EXPECT_EQ(started, bodies.load());

    // Forced ends leave the process able to start threads as before.
    FunctionThread after([](FunctionThread&) { return 3; });
    ASSERT_EQ(1, after.create(10000, 0));
    ASSERT_EQ(0, after.waitThread(INFINITE));
    EXPECT_EQ(3u, static_cast<unsigned>(exitCodeOf(after)));
}

TEST(OrvThread, StartTimeOutWithHeldThread) {
    std::atomic<int> entered{0};
    FunctionThread thread([&](FunctionThread&) {
        entered = 1;
        return 0;
    });
    ASSERT_EQ(1, thread.create(INFINITE - 1, 1));
    OrvThread::sleep(20);
    EXPECT_EQ(0, entered.load());
    EXPECT_EQ(1u, static_cast<unsigned>(thread.resume()));
    EXPECT_EQ(0, thread.waitThread(INFINITE));
    EXPECT_EQ(1, entered.load());
}

TEST(OrvThread, SuspendStopsABusyThreadAndResumeRestartsIt) {
    std::atomic<long> progress{0};
    std::atomic<bool> quit{false};
    FunctionThread busy([&](FunctionThread&) {
        while (!quit.load()) ++progress;
        return 0;
    });
    ASSERT_EQ(1, busy.create(0));
    ASSERT_TRUE(eventually([&] { return progress.load() > 1000; }));

    EXPECT_EQ(0u, static_cast<unsigned>(busy.suspend()));
    EXPECT_EQ(1u, static_cast<unsigned>(busy.suspend()));
    // A suspension may take effect a little after the call: wait until the
    // count stands still, then check that it keeps standing.
    long seen = -1;
    ASSERT_TRUE(eventually([&] {
        long now = progress.load();
        OrvThread::sleep(20);
        seen = progress.load();
        return now == seen;
    }));
    OrvThread::sleep(100);
    EXPECT_EQ(seen, progress.load());

    EXPECT_EQ(2u, static_cast<unsigned>(busy.resume()));
    OrvThread::sleep(50);
    EXPECT_EQ(seen, progress.load());  // still suspended once
    EXPECT_EQ(1u, static_cast<unsigned>(busy.resume()));
    EXPECT_TRUE(eventually([&] { return progress.load() > seen; }));
    EXPECT_EQ(0u, static_cast<unsigned>(busy.resume()));

    quit = true;
    EXPECT_EQ(0, busy.waitThread(INFINITE));
}

TEST(OrvThread, PrioritySettersReachTheThread) {
    FunctionThread thread([](FunctionThread&) { return 0; });
    ASSERT_EQ(1, thread.create(1));
    const struct {
        void (FunctionThread::*setter)();
        int priority;
    } cases[] = {
        {&FunctionThread::setBelowNormalPriority, THREAD_PRIORITY_BELOW_NORMAL},
        {&FunctionThread::setLowestPriority, THREAD_PRIORITY_LOWEST},
        {&FunctionThread::setIdlePriority, THREAD_PRIORITY_IDLE},
        {&FunctionThread::setNormalPriority, THREAD_PRIORITY_NORMAL},
        {&FunctionThread::setAboveNormalPriority, THREAD_PRIORITY_ABOVE_NORMAL},
        {&FunctionThread::setHighestPriority, THREAD_PRIORITY_HIGHEST},
        {&FunctionThread::setTimeCriticalPriority, THREAD_PRIORITY_TIME_CRITICAL},
    };
    for (const auto& c : cases) {
        (thread.*c.setter)();
        EXPECT_EQ(c.priority, GetThreadPriority(thread.getHandle()));
    }
    thread.resume();
    EXPECT_EQ(0, thread.waitThread(INFINITE));
}

}  // namespace
