// The thread operations of the platform, as the library relies on them:
// creation held at the start, the suspend count, the forced end of a thread
// that never ran, exit codes. The same expectations hold on Windows and on the
// Linux layer.
#include <zarvo/zarvo.h>

#include "support/parking.h"
#include "support/polling.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using zarvo_test::eventually;
using zarvo_test::letOthersRun;

constexpr DWORD kFailed = 0xFFFFFFFF;

struct Probe {
    std::atomic<int> stage{0};
    HANDLE event = nullptr;
};

unsigned __stdcall markAndReturn(void* argument) {
    static_cast<Probe*>(argument)->stage = 1;
    return 17;
}

// Waits for the probe's event, then marks the probe.
unsigned __stdcall waitThenMark(void* argument) {
    auto* probe = static_cast<Probe*>(argument);
    probe->stage = 1;
    WaitForSingleObject(probe->event, INFINITE);
    probe->stage = 2;
    return 0;
}

unsigned __stdcall suspendItself(void* argument) {
    auto* probe = static_cast<Probe*>(argument);
    probe->stage = 1;
    SuspendThread(GetCurrentThread());
    probe->stage = 2;
    return 0;
}

HANDLE start(unsigned (__stdcall* body)(void*), Probe& probe, unsigned flags, unsigned* threadId = nullptr) {
    unsigned id = 0;
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, &probe, flags, &id));
    EXPECT_NE(nullptr, thread);
    EXPECT_NE(0u, id);
    if (threadId) *threadId = id;
    return thread;
}

DWORD exitCode(HANDLE thread) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    return code;
}

TEST(ThreadLayer, CreatedSuspendedRunsOnlyWhenItsCountReachesZero) {
    Probe probe;
    HANDLE thread = start(markAndReturn, probe, CREATE_SUSPENDED);
    EXPECT_EQ(STILL_ACTIVE, exitCode(thread));
    EXPECT_EQ(1u, static_cast<unsigned>(SuspendThread(thread)));
    EXPECT_EQ(2u, static_cast<unsigned>(ResumeThread(thread)));
    Sleep(20);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread, 0));
    EXPECT_EQ(0, probe.stage.load());

    EXPECT_EQ(1u, static_cast<unsigned>(ResumeThread(thread)));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    EXPECT_EQ(1, probe.stage.load());
    EXPECT_EQ(17u, static_cast<unsigned>(exitCode(thread)));
    // An ended thread cannot be suspended; resuming it changes nothing.
    EXPECT_EQ(kFailed, SuspendThread(thread));
    EXPECT_EQ(0u, static_cast<unsigned>(ResumeThread(thread)));
    EXPECT_TRUE(CloseHandle(thread));
}

TEST(ThreadLayer, SuspendCountStopsAtItsLimit) {
    Probe probe;
    HANDLE thread = start(markAndReturn, probe, CREATE_SUSPENDED);
    for (DWORD count = 1; count < 127; ++count) ASSERT_EQ(count, SuspendThread(thread));
    EXPECT_EQ(kFailed, SuspendThread(thread));
    for (DWORD count = 127; count > 0; --count) ASSERT_EQ(count, ResumeThread(thread));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    EXPECT_EQ(1, probe.stage.load());
    CloseHandle(thread);
}

TEST(ThreadLayer, ThreadEndedBeforeItRanKeepsTheGivenExitCode) {
    Probe probe;
    HANDLE thread = start(markAndReturn, probe, CREATE_SUSPENDED);
    EXPECT_TRUE(TerminateThread(thread, 5));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    EXPECT_EQ(5u, static_cast<unsigned>(exitCode(thread)));
    EXPECT_EQ(0, probe.stage.load());
    CloseHandle(thread);
}

TEST(ThreadLayer, SuspendedWaiterDoesNotGoOnUntilResumed) {
    Probe probe;
    probe.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    unsigned id = 0;
    HANDLE thread = start(waitThenMark, probe, 0, &id);
    ASSERT_TRUE(eventually([&] { return probe.stage.load() == 1; }));
    // Asleep in its wait before it is stopped: the mark comes just before
    // the wait, and a thread stopped on its way there is a running thread
    // stopped, whose stop Windows completes after SuspendThread returns.
    ASSERT_TRUE(zarvo_test::untilParked(zarvo_test::Waiter{id}));
    EXPECT_EQ(0u, static_cast<unsigned>(SuspendThread(thread)));
    SetEvent(probe.event);
    Sleep(50);
    EXPECT_EQ(1, probe.stage.load());
    EXPECT_EQ(1u, static_cast<unsigned>(ResumeThread(thread)));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    EXPECT_EQ(2, probe.stage.load());
    CloseHandle(thread);
    CloseHandle(probe.event);
}

TEST(ThreadLayer, ThreadSuspendsItselfUntilAnotherResumesIt) {
    Probe probe;
    HANDLE thread = start(suspendItself, probe, 0);
    // Once the thread has suspended itself, a further suspension finds the
    // count at 1.
    ASSERT_TRUE(eventually([&] {
        DWORD previous = SuspendThread(thread);
        ResumeThread(thread);
        return previous == 1;
    }));
    EXPECT_EQ(1, probe.stage.load());
    EXPECT_EQ(1u, static_cast<unsigned>(ResumeThread(thread)));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    EXPECT_EQ(2, probe.stage.load());
    CloseHandle(thread);
}

enum class WaitForm { Single, Any, All };

// A thread that waits on `object`: alone, in a wait-any behind an unset
// event, or in a wait-all with a set one.
struct Waiter {
    HANDLE object = nullptr;
    HANDLE unset = nullptr;
    HANDLE set = nullptr;
    WaitForm form = WaitForm::Single;
    bool releaseMutex = false;
    std::atomic<int> stage{0};
    DWORD result = 0;
};

unsigned __stdcall waitOnce(void* argument) {
    auto* waiter = static_cast<Waiter*>(argument);
    waiter->stage = 1;
    HANDLE any[2] = {waiter->unset, waiter->object};
    HANDLE all[2] = {waiter->set, waiter->object};
    switch (waiter->form) {
    case WaitForm::Single: waiter->result = WaitForSingleObject(waiter->object, INFINITE); break;
    case WaitForm::Any: waiter->result = WaitForMultipleObjects(2, any, FALSE, INFINITE); break;
    case WaitForm::All: waiter->result = WaitForMultipleObjects(2, all, TRUE, INFINITE); break;
    }
    if (waiter->releaseMutex) ReleaseMutex(waiter->object);
    waiter->stage = 2;
    return 0;
}

// A suspended waiter takes nothing: what is signalled while it is suspended
// goes to a running waiter behind it, and once resumed it goes on waiting
// and takes the next signal.
TEST(ThreadLayer, SuspendedWaiterTakesNothing) {
    struct Kind {
        const char* label;
        bool mutex;
        std::function<HANDLE()> create;  // unsignalled
        std::function<BOOL(HANDLE)> give;
    };
    const Kind kinds[] = {
        {"auto-reset event", false, [] { return CreateEventA(nullptr, FALSE, FALSE, nullptr); },
         [](HANDLE h) { return SetEvent(h); }},
        {"semaphore", false, [] { return CreateSemaphoreA(nullptr, 0, 4, nullptr); },
         [](HANDLE h) { return ReleaseSemaphore(h, 1, nullptr); }},
        // Owned by this thread until it gives it.
        {"mutex", true, [] { return CreateMutexA(nullptr, TRUE, nullptr); },
         [](HANDLE h) { return ReleaseMutex(h); }},
    };
    for (const Kind& kind : kinds) {
        for (WaitForm form : {WaitForm::Single, WaitForm::Any, WaitForm::All}) {
            static const char* const formNames[] = {", single wait", ", wait-any", ", wait-all"};
            SCOPED_TRACE(std::string(kind.label) + formNames[static_cast<int>(form)]);
            Waiter waiter;
            waiter.object = kind.create();
            waiter.unset = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            waiter.set = CreateEventA(nullptr, TRUE, TRUE, nullptr);
            waiter.form = form;
            waiter.releaseMutex = kind.mutex;
            ASSERT_NE(nullptr, waiter.object);
            unsigned id = 0;
            HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, waitOnce, &waiter, 0, &id));
            ASSERT_NE(nullptr, thread);
            // Asleep in its wait, first in line.
            ASSERT_TRUE(zarvo_test::untilParked(zarvo_test::Waiter{id}));
            EXPECT_EQ(0u, static_cast<unsigned>(SuspendThread(thread)));

            // With no other waiter, what is given stays for the taking: this
            // thread takes it back at once (the mutex, as its owner again).
            EXPECT_TRUE(kind.give(waiter.object));
            if (WaitForSingleObject(waiter.object, 0) != WAIT_OBJECT_0) {
                ADD_FAILURE() << "the suspended waiter took what was given";
                // It has what it waited for: let it end, and end the case.
                ResumeThread(thread);
                EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 30000));
                CloseHandle(thread);
                CloseHandle(waiter.unset);
                CloseHandle(waiter.set);
                CloseHandle(waiter.object);
                return;
            }

            DWORD running = 0;
            zarvo_test::Sleepers behindIt;
            std::thread behind([&] {
                behindIt.arrive();
                running = WaitForSingleObject(waiter.object, 30000);
                if (kind.mutex && running == WAIT_OBJECT_0) ReleaseMutex(waiter.object);
            });
            EXPECT_TRUE(behindIt.allParked(1));  // asleep behind the suspended one
            EXPECT_TRUE(kind.give(waiter.object));
            behind.join();
            EXPECT_EQ(WAIT_OBJECT_0, running);
            EXPECT_EQ(1, waiter.stage.load());

            EXPECT_EQ(1u, static_cast<unsigned>(ResumeThread(thread)));
            if (!kind.mutex) {
                // Nothing is left for it: it waits on.
                letOthersRun();
                EXPECT_EQ(1, waiter.stage.load());
                EXPECT_TRUE(kind.give(waiter.object));
            }
            // A resumed wait that never looks again would hang here.
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 30000));
            EXPECT_EQ(WAIT_OBJECT_0 + (form == WaitForm::Any ? 1u : 0u), waiter.result);
            CloseHandle(thread);
            CloseHandle(waiter.unset);
            CloseHandle(waiter.set);
            CloseHandle(waiter.object);
        }
    }
}

// The wait for a thread to park in its wait, which many cases rest on: a
// thread that runs never counts as parked, and the same thread asleep in a
// wait does.
TEST(ThreadLayer, OnlyAThreadAsleepInAWaitCountsAsParked) {
    if (!zarvo_test::parkingIsVisible()) GTEST_SKIP() << "the system tells no thread state here";
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    std::atomic<bool> spin{true};
    zarvo_test::Sleepers arrived;
    std::thread runner([&] {
        arrived.arrive();
        while (spin) {
        }
        WaitForSingleObject(event, INFINITE);
    });
    EXPECT_FALSE(arrived.allParked(1, std::chrono::seconds(1)));
    spin = false;
    EXPECT_TRUE(arrived.allParked(1));
    SetEvent(event);
    runner.join();
    CloseHandle(event);
}

TEST(ThreadLayer, RefusesWhatIsNoThread) {
    DWORD code = 0;
    EXPECT_EQ(kFailed, SuspendThread(nullptr));
    EXPECT_EQ(kFailed, ResumeThread(nullptr));
    EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
    EXPECT_FALSE(SetThreadPriority(nullptr, THREAD_PRIORITY_NORMAL));
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(kFailed, SuspendThread(event));
    CloseHandle(event);

    Probe probe;
    HANDLE thread = start(markAndReturn, probe, CREATE_SUSPENDED);
    EXPECT_FALSE(SetThreadPriority(thread, -7));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    ResumeThread(thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

}  // namespace
