#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "support/polling.h"

namespace {

using zarvo_test::eventually;

constexpr int kNotStarted = 0;
constexpr int kRunning = 1;
constexpr int kStopped = 3;

// A worker whose step is a function given by the test. Its step uses members
// of its own, so it stops and waits for the thread itself.
class Worker : public OrvSynchronizedThread {
public:
    Worker() = default;
    explicit Worker(const OrvString& name) : OrvSynchronizedThread(name) {}
    ~Worker() override {
        stop();
        waitThread(INFINITE);
    }

    void setStep(std::function<int(Worker&)> step) { step_ = std::move(step); }
    int state() const { return getRunState(); }
    int steps() const { return steps_.load(); }
    using OrvSynchronizedThread::monitor;

protected:
    int runBody() override {
        ++steps_;
        return step_ ? step_(*this) : 0;
    }

private:
    std::function<int(Worker&)> step_;
    std::atomic<int> steps_{0};
};

// Fails the thread creation that start() asks for.
class Unstartable : public Worker {
public:
    int create(int) override { return 0; }
    using OrvThread::create;
};

DWORD exitCodeOf(OrvThread& thread) {
    EXPECT_EQ(0, thread.lock(INFINITE));
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeThread(thread.getHandle(), &code));
    return code;
}

TEST(OrvSynchronizedThread, NamesItselfAndItsMonitor) {
    Worker plain;
    EXPECT_STREQ("", static_cast<const char*>(plain.getName()));
    EXPECT_STREQ("OrvSynchronizedThread.monitor", static_cast<const char*>(plain.monitor.getName()));
    Worker named(OrvString("worker"));
    EXPECT_STREQ("worker", static_cast<const char*>(named.getName()));
    EXPECT_STREQ("worker.monitor", static_cast<const char*>(named.monitor.getName()));
    EXPECT_EQ(kNotStarted, named.state());
}

TEST(OrvSynchronizedThread, StartsOnceAndStopsAfterTheCurrentStep) {
    Worker worker;
    worker.setStep([](Worker&) {
        OrvThread::sleep(1);
        return 1;
    });
    ASSERT_EQ(0, worker.start());
    EXPECT_EQ(kRunning, worker.state());
    const DWORD id = worker.getThreadId();
    EXPECT_NE(0u, static_cast<unsigned>(id));
    EXPECT_EQ(-1, worker.start());
    EXPECT_EQ(id, worker.getThreadId());
    ASSERT_TRUE(eventually([&] { return worker.steps() > 3; }));

    worker.stop();
    EXPECT_EQ(0u, static_cast<unsigned>(exitCodeOf(worker)));
    EXPECT_EQ(kStopped, worker.state());
    // No step runs once the loop has ended.
    const int steps = worker.steps();
    worker.stop();
    EXPECT_EQ(kStopped, worker.state());
    EXPECT_EQ(-1, worker.start());
    EXPECT_EQ(steps, worker.steps());
}

TEST(OrvSynchronizedThread, StopBeforeStartForbidsEveryStart) {
    Worker worker;
    worker.setStep([](Worker&) { return 1; });
    worker.stop();
    EXPECT_EQ(kStopped, worker.state());
    EXPECT_EQ(-1, worker.start());
    EXPECT_EQ(nullptr, worker.getHandle());
    EXPECT_EQ(0, worker.steps());
}

TEST(OrvSynchronizedThread, StepReturningZeroEndsTheLoop) {
    Worker worker;
    worker.setStep([](Worker& self) { return self.steps() < 3 ? 1 : 0; });
    ASSERT_EQ(0, worker.start());
    EXPECT_EQ(0u, static_cast<unsigned>(exitCodeOf(worker)));
    EXPECT_EQ(3, worker.steps());
    EXPECT_EQ(kStopped, worker.state());
    worker.stop();
    EXPECT_EQ(kStopped, worker.state());
    EXPECT_EQ(-1, worker.start());
}

TEST(OrvSynchronizedThread, ThreadMadeThroughCreateRunsNoStep) {
    Worker worker;
    worker.setStep([](Worker&) { return 1; });
    ASSERT_EQ(1, worker.create(0));
    EXPECT_EQ(0u, static_cast<unsigned>(exitCodeOf(worker)));
    EXPECT_EQ(0, worker.steps());
    EXPECT_EQ(kStopped, worker.state());
}

TEST(OrvSynchronizedThread, StartThatMakesNoThreadReportsFailure) {
    Unstartable worker;
    EXPECT_EQ(-1, worker.start());
    EXPECT_EQ(kNotStarted, worker.state());
    EXPECT_EQ(0u, static_cast<unsigned>(worker.getThreadId()));
    // The destructor has nothing to wait for.
}

TEST(OrvSynchronizedThread, SuspendWaitsForAWorkerThatHoldsTheMonitor) {
    HANDLE holding = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<long> progress{0};
    Worker worker;
    // The first step holds the monitor until told to let go; later steps
    // make progress without it.
    worker.setStep([&](Worker& self) {
        if (self.steps() == 1) {
            OrvGuard guard(self.monitor);
            SetEvent(holding);
            WaitForSingleObject(release, INFINITE);
        } else {
            ++progress;
        }
        return 1;
    });
    ASSERT_EQ(0, worker.start());
    ASSERT_EQ(0u, static_cast<unsigned>(WaitForSingleObject(holding, INFINITE)));

    std::atomic<bool> suspended{false};
    DWORD previous = 99;
    std::thread suspender([&] {
        previous = worker.suspend();
        suspended = true;
    });
    // Give a suspend() that does not wait for the monitor every chance to
    // return early.
    OrvThread::sleep(50);
    EXPECT_FALSE(suspended.load());
    SetEvent(release);
    suspender.join();
    EXPECT_EQ(0u, static_cast<unsigned>(previous));

    // Suspended outside the monitor: the monitor is free, and the progress
    // stands still once the suspension has taken effect.
    EXPECT_EQ(0u, static_cast<unsigned>(WaitForSingleObject(worker.monitor.getHandle(), 0)));
    worker.monitor.unlock();
    long seen = -1;
    ASSERT_TRUE(eventually([&] {
        long now = progress.load();
        OrvThread::sleep(20);
        seen = progress.load();
        return now == seen;
    }));
    OrvThread::sleep(50);
    EXPECT_EQ(seen, progress.load());

    EXPECT_EQ(1u, static_cast<unsigned>(worker.resume()));
    EXPECT_TRUE(eventually([&] { return progress.load() > seen; }));
    worker.stop();
    EXPECT_EQ(0, worker.waitThread(INFINITE));
    CloseHandle(holding);
    CloseHandle(release);
}

TEST(OrvSynchronizedThread, DestructorStopsTheLoopAndWaitsForTheThread) {
    // The plain class with its default step: it holds no members of a
    // derived class, so its own destructor may stop it. Were the thread
    // still running after the destructor, it would touch freed memory.
    auto worker = std::make_unique<OrvSynchronizedThread>(OrvString("plain"));
    ASSERT_EQ(0, worker->start());
    ASSERT_NE(0u, static_cast<unsigned>(worker->getThreadId()));
    OrvThread::sleep(150);
    worker.reset();

    // A stopped worker's thread ends with exit code 0.
    OrvSynchronizedThread stopped;
    ASSERT_EQ(0, stopped.start());
    stopped.stop();
    EXPECT_EQ(0u, static_cast<unsigned>(exitCodeOf(stopped)));
}

}  // namespace
