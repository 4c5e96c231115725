// Every constructor of the library when the platform cannot allocate a
// handle: the Linux layer's fault switch refuses one chosen allocation of
// the calling thread, in turn each one that a constructor (or a thread's
// start) makes. The object is then built without that kernel object and
// gives the documented results, at once and without fault; what a failed
// creation began is undone (a name is left free, no thread runs); and other
// objects go on working. Windows has no such switch: the suite skips there.
#include <zarvo/zarvo.h>
#include <zarvo/thread/synchronized_thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/allocation_faults.h"
#include "support/polling.h"
#include "support/test_support.h"

namespace {

using zarvo_test::failHandleAllocations;

constexpr int kFailed = -1;
using zarvo_test::kTimeout;

#define SKIP_WITHOUT_SWITCH()                                                        \
    if (!zarvo_test::canFailHandleAllocations()) GTEST_SKIP() << "no allocation switch on this back end"

// A call that must return at once whatever is missing; a hang ends the
// program with a message instead of stalling the run.
template <typename Body>
auto returnsSoon(const char* what, Body body) -> decltype(body()) {
    auto result = std::async(std::launch::async, body);
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "HANG: %s did not return\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    return result.get();
}

// Builds with the allocation at `refused` (counted from 0) refused, and
// checks that the build did make that many allocations at least.
template <typename Build>
auto buildRefusing(unsigned refused, Build build) -> decltype(build()) {
    failHandleAllocations(refused, 1);
    auto object = build();
    EXPECT_EQ(0u, failHandleAllocations(0, 0)) << "the build made fewer than " << refused + 1 << " allocations";
    return object;
}

// How many handle allocations a build makes.
template <typename Build>
unsigned allocationsOf(Build build) {
    for (unsigned made = 0; made < 16; ++made) {
        failHandleAllocations(made, 1);
        auto object = build();
        (void)object;
        if (failHandleAllocations(0, 0) == 1) return made;
    }
    ADD_FAILURE() << "the build makes too many allocations";
    return 0;
}

// Keeps this suite's object names apart from those of the other suites.
const char kNamePrefix[] = "zarvo-alloc";
using zarvo_test::uniqueName;

void expectBystandersWork() {
    OrvMutex mutex;
    EXPECT_EQ(0, mutex.lock(0));
    EXPECT_NE(0, mutex.unlock());
    OrvEventObject event(1, 0);
    EXPECT_EQ(0, event.lock(0));
    OrvSemaphore semaphore(1, 1);
    EXPECT_EQ(1, semaphore.getCount());
}

struct Simple {
    const char* name;
    std::function<OrvSyncObject*()> make;
    int lockResult;    // lock(0) and lock(INFINITE) without the kernel object
    int unlockResult;  // unlock() without it
};

TEST(AllocationFaults, EveryConstructorOfTheSingleObjectClasses) {
    SKIP_WITHOUT_SWITCH();
    const OrvString name("faulty");
    const std::string shared = uniqueName(kNamePrefix, "simple");
    const Simple cases[] = {
        {"OrvMutex()", [] { return new OrvMutex(); }, kFailed, 0},
        {"OrvMutex(int)", [] { return new OrvMutex(1); }, kFailed, 0},
        {"OrvMutex(name)", [&] { return new OrvMutex(name); }, kFailed, 0},
        {"OrvMutex(int, name)", [&] { return new OrvMutex(1, name); }, kFailed, 0},
        {"OrvNamedMutex(name)", [&] { return new OrvNamedMutex(OrvString(shared.c_str())); }, kFailed, 0},
        {"OrvNamedMutex(int, name)", [&] { return new OrvNamedMutex(1, OrvString(shared.c_str())); }, kFailed, 0},
        // A critical section's lock ignores the wait's result.
        {"OrvCriticalSection()", [] { return new OrvCriticalSection(); }, 0, 1},
        {"OrvCriticalSection(name)", [&] { return new OrvCriticalSection(name); }, 0, 1},
        {"OrvEventObject()", [] { return new OrvEventObject(); }, kFailed, 1},
        {"OrvEventObject(name)", [&] { return new OrvEventObject(name); }, kFailed, 1},
        {"OrvEventObject(int, int)", [] { return new OrvEventObject(1, 1); }, kFailed, 1},
        {"OrvEventObject(int, int, name)", [&] { return new OrvEventObject(1, 0, name); }, kFailed, 1},
        {"OrvManualEventObject()", [] { return new OrvManualEventObject(); }, kFailed, 1},
        {"OrvManualEventObject(name)", [&] { return new OrvManualEventObject(name); }, kFailed, 1},
        {"OrvManualEventObject(int)", [] { return new OrvManualEventObject(1); }, kFailed, 1},
        {"OrvManualEventObject(int, name)", [&] { return new OrvManualEventObject(1, name); }, kFailed, 1},
    };
    for (const Simple& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto build = [&] { return std::unique_ptr<OrvSyncObject>(entry.make()); };
        EXPECT_EQ(1u, allocationsOf(build));
        std::unique_ptr<OrvSyncObject> object = buildRefusing(0, build);
        ASSERT_EQ(nullptr, object->getHandle());
        EXPECT_EQ(entry.lockResult, object->lock(0));
        EXPECT_EQ(entry.lockResult, returnsSoon("lock(INFINITE)", [&] { return object->lock(INFINITE); }));
        EXPECT_EQ(kFailed, object->dispatchLock(0));
        EXPECT_EQ(kFailed, returnsSoon("dispatchLock(INFINITE)", [&] { return object->dispatchLock(INFINITE); }));
        EXPECT_EQ(entry.unlockResult, object->unlock());
        OrvSyncObject* pair[1] = {object.get()};
        EXPECT_EQ(kFailed, OrvSyncObject::lockMultiple(pair, 1, 0, 0));
    }
    expectBystandersWork();
}

TEST(AllocationFaults, ARefusedNamedMutexLeavesItsNameAsItFoundIt) {
    SKIP_WITHOUT_SWITCH();
    const std::string name = uniqueName(kNamePrefix, "named");
    {
        // A new name: nothing of it stays, so the next creation is the
        // first again and its initial owner takes effect.
        auto refused = buildRefusing(0, [&] { return std::make_unique<OrvNamedMutex>(1, OrvString(name.c_str())); });
        EXPECT_EQ(nullptr, refused->getHandle());
    }
    OrvNamedMutex first(1, OrvString(name.c_str()));
    ASSERT_NE(nullptr, first.getHandle());
    EXPECT_EQ(kTimeout, std::async(std::launch::async, [&] { return first.lock(0); }).get());
    {
        // A name open already: the refusal touches the open mutex not.
        auto refused = buildRefusing(0, [&] { return std::make_unique<OrvNamedMutex>(OrvString(name.c_str())); });
        EXPECT_EQ(nullptr, refused->getHandle());
    }
    OrvNamedMutex second(OrvString(name.c_str()));
    EXPECT_EQ(kTimeout, std::async(std::launch::async, [&] { return second.lock(0); }).get());
    EXPECT_NE(0, first.unlock());
    EXPECT_EQ(0, std::async(std::launch::async, [&] {
                  int result = second.lock(0);
                  second.unlock();
                  return result;
              }).get());
}

TEST(AllocationFaults, SemaphoreWithoutItsCountMutexOrWithoutItself) {
    SKIP_WITHOUT_SWITCH();
    auto build = [] { return std::make_unique<OrvSemaphore>(2, 3, OrvString("pool")); };
    ASSERT_EQ(2u, allocationsOf(build));
    {
        // The count mutex comes first: without it the semaphore works, and
        // getCount goes on unserialised.
        auto semaphore = buildRefusing(0, build);
        ASSERT_NE(nullptr, semaphore->getHandle());
        EXPECT_EQ(2, returnsSoon("getCount", [&] { return semaphore->getCount(); }));
        EXPECT_EQ(0, semaphore->lock(0));
        EXPECT_EQ(1, semaphore->getCount());
        EXPECT_NE(0, semaphore->unlock(2, nullptr));
        EXPECT_EQ(3, semaphore->getCount());
    }
    {
        auto semaphore = buildRefusing(1, build);
        EXPECT_EQ(nullptr, semaphore->getHandle());
        EXPECT_EQ(kFailed, returnsSoon("lock(INFINITE)", [&] { return semaphore->lock(INFINITE); }));
        EXPECT_EQ(0, semaphore->unlock());
        EXPECT_EQ(0, semaphore->getCount());
    }
    expectBystandersWork();
}

TEST(AllocationFaults, ReadWriteSectionWithoutEachOfItsObjects) {
    SKIP_WITHOUT_SWITCH();
    auto build = [] { return std::make_unique<OrvReadWriteSection>(OrvString("rw")); };
    const unsigned made = allocationsOf(build);
    EXPECT_EQ(3u, made);
    for (unsigned refused = 0; refused < made; ++refused) {
        SCOPED_TRACE(refused);
        auto section = buildRefusing(refused, build);
        // Whatever is missing, no operation blocks for it.
        returnsSoon("the section's operations", [&] {
            {
                OrvReadGuard reading(*section);
                OrvReadGuard again(*section);
            }
            {
                OrvGuard writing(*section);
                section->enterSectionRead();
                section->leaveSectionRead();
            }
            section->enterSectionWrite();
            section->leaveSectionWrite();
            EXPECT_EQ(0, section->lock(0));
            EXPECT_EQ(1, section->unlock());
            return 0;
        });
    }
    expectBystandersWork();
}

TEST(AllocationFaults, ConditionWithoutEachOfItsObjects) {
    SKIP_WITHOUT_SWITCH();
    OrvMutex tied(OrvString("tied"));
    auto build = [&] { return std::make_unique<OrvCondition>(tied, 1); };
    const unsigned made = allocationsOf(build);
    EXPECT_GE(made, 3u);
    for (unsigned refused = 0; refused < made; ++refused) {
        SCOPED_TRACE(refused);
        auto condition = buildRefusing(refused, build);
        returnsSoon("the condition's operations", [&] {
            EXPECT_EQ(0, tied.lock(0));
            int result = condition->wait(0);
            EXPECT_TRUE(result == kTimeout || result == kFailed) << result;
            condition->signal();  // kept, there being no waiter
            result = condition->wait(20);
            EXPECT_TRUE(result == 0 || result == kTimeout || result == kFailed) << result;
            condition->signalAll();
            // The tied mutex is held again after each wait, once.
            EXPECT_NE(0, tied.unlock());
            EXPECT_EQ(0, tied.unlock());
            return 0;
        });
    }
    expectBystandersWork();
}

class Body : public OrvThread {
public:
    std::atomic<int> runs{0};

protected:
    int run() override {
        runs++;
        return 5;
    }
};

TEST(AllocationFaults, ThreadStartWithoutEachOfItsObjects) {
    SKIP_WITHOUT_SWITCH();
    for (int timed : {0, 1}) {
        SCOPED_TRACE(timed ? "create(startTimeout, suspended)" : "create(suspended)");
        auto start = [timed](Body& body) { return timed ? body.create(30000, 0) : body.create(0); };
        unsigned made = 0;
        {
            Body probe;
            made = allocationsOf([&] {
                int started = start(probe);
                if (started) probe.waitThread(INFINITE);
                return started;
            });
            EXPECT_EQ(3u, made);  // the two events of the handshake and the thread
        }
        for (unsigned refused = 0; refused < made; ++refused) {
            SCOPED_TRACE(refused);
            Body body;
            EXPECT_EQ(0, buildRefusing(refused, [&] { return start(body); }));
            EXPECT_EQ(nullptr, body.getHandle());
            EXPECT_EQ(0u, body.getThreadId());
            EXPECT_EQ(0, body.waitThread(INFINITE));
            zarvo_test::letOthersRun();
            EXPECT_EQ(0, body.runs.load()) << "a body ran after its start failed";
            // The object starts normally afterwards.
            ASSERT_EQ(1, start(body));
            EXPECT_EQ(0, body.waitThread(INFINITE));
            EXPECT_EQ(0, body.lock(30000));
            EXPECT_EQ(1, body.runs.load());
            DWORD exitCode = 0;
            EXPECT_TRUE(GetExitCodeThread(body.getHandle(), &exitCode));
            EXPECT_EQ(5u, exitCode);
        }
    }
    expectBystandersWork();
}

class Stepper : public OrvSynchronizedThread {
public:
    std::atomic<int> steps{0};
    ~Stepper() override {
        stop();
        waitThread(INFINITE);
    }

protected:
    int runBody() override {
        OrvGuard guard(monitor);
        steps++;
        std::this_thread::yield();
        return 1;
    }
};

TEST(AllocationFaults, WorkerWithoutItsMonitorOrItsThread) {
    SKIP_WITHOUT_SWITCH();
    {
        // Without its monitor the worker runs unguarded, and stops.
        auto worker = buildRefusing(0, [] { return std::make_unique<Stepper>(); });
        EXPECT_EQ(0, worker->start());
        EXPECT_TRUE(zarvo_test::eventually([&] { return worker->steps > 2; }));
        returnsSoon("stopping a worker without a monitor", [&] {
            worker->stop();
            return worker->waitThread(INFINITE);
        });
    }
    for (unsigned refused = 0; refused < 3; ++refused) {
        SCOPED_TRACE(refused);
        Stepper worker;
        EXPECT_EQ(-1, buildRefusing(refused, [&] { return worker.start(); }));
        EXPECT_EQ(0u, worker.getThreadId());
        zarvo_test::letOthersRun();
        EXPECT_EQ(0, worker.steps.load());
        // Left not started: a later start runs it.
        EXPECT_EQ(0, worker.start());
        EXPECT_TRUE(zarvo_test::eventually([&] { return worker.steps > 0; }));
    }
    expectBystandersWork();
}

}  // namespace
