// The thread operations of the platform, as the library relies on them:
// creation held at the start, the suspend count, the forced end of a thread
// that never ran, exit codes. The same expectations hold on Windows and on the
// Linux layer.
#include <zarvo/zarvo.h>

#include "support/polling.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

namespace {

using zarvo_test::eventually;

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

HANDLE start(unsigned (__stdcall* body)(void*), Probe& probe, unsigned flags) {
    unsigned id = 0;
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, &probe, flags, &id));
    EXPECT_NE(nullptr, thread);
    EXPECT_NE(0u, id);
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
    HANDLE thread = start(waitThenMark, probe, 0);
    ASSERT_TRUE(eventually([&] { return probe.stage.load() == 1; }));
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
