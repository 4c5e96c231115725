#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT kProbe = WM_USER + 7;

long long millisecondsSince(Clock::time_point begin) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

// An object to wait on: a manual-reset event that the test sets by hand.
class TestEvent : public OrvSyncObject {
public:
    TestEvent() { handle = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    using OrvSyncObject::unlock;
    int unlock() override { return SetEvent(handle); }
};

// An object whose creation failed.
class NullObject : public OrvSyncObject {
public:
    using OrvSyncObject::unlock;
    int unlock() override { return 0; }
};

// What is left in the calling thread's queue, in order, taken out of it.
std::vector<MSG> takeQueue() {
    std::vector<MSG> left;
    MSG message;
    std::memset(&message, 0, sizeof message);
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) left.push_back(message);
    return left;
}

// Thread timers give the pump work that runs inside it: their procedures are
// called by DispatchMessageA on the pumping thread.
std::atomic<int> ticks{0};
HANDLE tickEvent = nullptr;
UINT_PTR slowTimer = 0;

void CALLBACK setEventOnThirdTick(HWND, UINT, UINT_PTR, DWORD) {
    if (++ticks == 3) SetEvent(tickEvent);
}

void CALLBACK slowTick(HWND, UINT, UINT_PTR, DWORD) {
    // Longer than the timer's interval, so the timer is due again at once.
    OrvThread::sleep(40);
    if (++ticks == 6) KillTimer(nullptr, slowTimer);
}

bool post(DWORD thread, UINT message, WPARAM wParam) { return PostThreadMessageA(thread, message, wParam, 0) != 0; }

// Every test starts and ends with the calling thread's queue made and empty.
class MessagePump : public ::testing::Test {
protected:
    void SetUp() override {
        self = GetCurrentThreadId();
        takeQueue();
    }
    void TearDown() override { takeQueue(); }
    DWORD self = 0;
};

// A thread that posts kProbe messages to `target` every millisecond or so
// until it is told to stop (or a generous cap runs out).
class Poster {
public:
    explicit Poster(DWORD target)
        : thread_([this, target] {
              const auto cap = Clock::now() + std::chrono::seconds(30);
              while (!stop_.load() && Clock::now() < cap) {
                  if (post(target, kProbe, static_cast<WPARAM>(posted_.load()))) ++posted_;
                  OrvThread::sleep(1);
              }
          }) {}
    ~Poster() { finish(); }
    int finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return posted_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> posted_{0};
    std::thread thread_;
};

TEST_F(MessagePump, DispatchMessagesWithoutBudgetEmptiesTheQueueOrStopsAtQuit) {
    EXPECT_EQ(0, OrvThread::dispatchMessages(0));

    ASSERT_TRUE(post(self, kProbe, 1));
    ASSERT_TRUE(post(self, kProbe, 2));
    EXPECT_EQ(0, OrvThread::dispatchMessages(0));
    EXPECT_TRUE(takeQueue().empty());

    // A posted WM_QUIT ends the pump; what was posted after it stays queued.
    ASSERT_TRUE(post(self, kProbe, 1));
    ASSERT_TRUE(post(self, WM_QUIT, 3));
    ASSERT_TRUE(post(self, kProbe, 2));
    EXPECT_EQ(1, OrvThread::dispatchMessages(0));
    std::vector<MSG> left = takeQueue();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(kProbe, left[0].message);
    EXPECT_EQ(2u, static_cast<unsigned>(left[0].wParam));

    // PostQuitMessage: the quit comes after the posted messages. A negative
    // budget behaves as 0.
    PostQuitMessage(4);
    ASSERT_TRUE(post(self, kProbe, 5));
    EXPECT_EQ(1, OrvThread::dispatchMessages(-20));
    EXPECT_TRUE(takeQueue().empty());
    EXPECT_EQ(0, OrvThread::dispatchMessages(-20));
}

// The idiom that the guide and the class pages give for a thread that waits on
// an object and receives its thread messages: MsgWaitForMultipleObjects on the
// object's handle, and a Peek loop that hands the messages without a window to
// the thread itself. Returns the wait's result; `received` counts kProbe.
DWORD waitReceivingThreadMessages(OrvSyncObject& object, int& received) {
    HANDLE handles[] = {object.getHandle()};
    for (;;) {
        const DWORD woke = MsgWaitForMultipleObjects(1, handles, FALSE, 5000, QS_ALLINPUT);
        if (woke != WAIT_OBJECT_0 + 1) return woke;
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.hwnd == nullptr && message.message == kProbe) {
                ++received;
            } else {
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
        }
    }
}

TEST_F(MessagePump, DispatchWaitDropsThreadMessagesWhichThePeekIdiomReceives) {
    constexpr int kPosted = 20;
    OrvEventObject done;
    // The pump dispatches thread messages to no window: they are gone.
    for (int i = 0; i < kPosted; ++i) ASSERT_TRUE(post(self, kProbe, static_cast<WPARAM>(i)));
    EXPECT_EQ(zarvo::WaitResult::Timeout, done.dispatchWait(0));
    EXPECT_TRUE(takeQueue().empty());

    // The idiom takes every one of them, then ends with the event.
    int received = 0;
    std::thread poster([&, target = self] {
        for (int i = 0; i < kPosted; ++i) post(target, kProbe, static_cast<WPARAM>(i));
        done.signal();
    });
    const DWORD result = waitReceivingThreadMessages(done, received);
    poster.join();
    // The event may end the wait before the last messages are taken.
    for (MSG& message : takeQueue()) received += message.message == kProbe ? 1 : 0;
    EXPECT_EQ(WAIT_OBJECT_0, result);
    EXPECT_EQ(kPosted, received);
}

TEST_F(MessagePump, DispatchMessagesKeepsToItsBudgetOnAQuietQueue) {
    const auto begin = Clock::now();
    EXPECT_EQ(0, OrvThread::dispatchMessages(60));
    // The budget runs on the system clock, whose steps may be coarse.
    EXPECT_GE(millisecondsSince(begin), 40);
}

TEST_F(MessagePump, DispatchMessagesGoesOnPastItsBudgetWhileInputKeepsComing) {
    ticks = 0;
    slowTimer = SetTimer(nullptr, 0, 10, slowTick);
    ASSERT_NE(0u, static_cast<unsigned>(slowTimer));
    EXPECT_EQ(0, OrvThread::dispatchMessages(50));
    // The budget is looked at only when the queue is empty, which it was not
    // until the timer was killed.
    EXPECT_EQ(6, ticks.load());
}

TEST_F(MessagePump, DispatchMessagesReturnsAtQuitPostedWhileItWaits) {
    std::thread quitter([this] {
        OrvThread::sleep(30);
        post(self, WM_QUIT, 0);
    });
    EXPECT_EQ(1, OrvThread::dispatchMessages(60000));
    quitter.join();
}

TEST_F(MessagePump, DispatchLockWithZeroTimeOut) {
    TestEvent event;
    EXPECT_EQ(static_cast<int>(WAIT_TIMEOUT), event.dispatchLock(0));
    EXPECT_EQ(static_cast<int>(WAIT_TIMEOUT), event.dispatchWait(0));

    // Input that waits is pumped once; then the object is looked at again.
    ASSERT_TRUE(post(self, kProbe, 1));
    EXPECT_EQ(static_cast<int>(WAIT_TIMEOUT), event.dispatchLock(0));
    EXPECT_TRUE(takeQueue().empty());

    event.signal();
    EXPECT_EQ(0, event.dispatchLock(0));
    EXPECT_EQ(0, event.dispatchWait(0));
    EXPECT_EQ(0, event.dispatchLock(INFINITE));

    NullObject broken;
    EXPECT_EQ(static_cast<int>(WAIT_FAILED), broken.dispatchLock(0));
    EXPECT_EQ(static_cast<int>(WAIT_FAILED), broken.dispatchLock(100));
    EXPECT_EQ(static_cast<int>(WAIT_FAILED), broken.dispatchLock(INFINITE));
}

TEST_F(MessagePump, DispatchLockKeepsItsTimeOutWhileMessagesKeepArriving) {
    TestEvent event;
    Poster poster(self);
    const auto begin = Clock::now();
    EXPECT_EQ(static_cast<int>(WAIT_TIMEOUT), event.dispatchLock(500));
    const long long elapsed = millisecondsSince(begin);
    const int posted = poster.finish();
    EXPECT_GE(elapsed, 480);
    // Far below the poster's cap: the messages did not stretch the wait.
    EXPECT_LT(elapsed, 15000);
    // They were dispatched during the wait: what is left is what came after
    // the last pump.
    const size_t left = takeQueue().size();
    EXPECT_GT(posted, 0);
    EXPECT_LT(left, static_cast<size_t>(posted));
}

TEST_F(MessagePump, DispatchLockDispatchesDuringAnUnboundedWait) {
    TestEvent event;
    ticks = 0;
    tickEvent = event.getHandle();
    UINT_PTR timer = SetTimer(nullptr, 0, 10, setEventOnThirdTick);
    ASSERT_NE(0u, static_cast<unsigned>(timer));
    // Only a procedure called from inside the wait can end it, and only on
    // its third call: the wait went on after the first two.
    EXPECT_EQ(0, event.dispatchLock(INFINITE));
    EXPECT_GE(ticks.load(), 3);
    KillTimer(nullptr, timer);
}

TEST_F(MessagePump, DispatchLockWaitsOnTheSectionsMutexItself) {
    OrvCriticalSection section;
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        section.lock(INFINITE);
        SetEvent(held);
        WaitForSingleObject(release, INFINITE);
        OrvThread::sleep(200);
        section.unlock();
    });
    ASSERT_EQ(0u, static_cast<unsigned>(WaitForSingleObject(held, INFINITE)));
    const auto begin = Clock::now();
    EXPECT_EQ(static_cast<int>(WAIT_TIMEOUT), section.dispatchLock(100));
    EXPECT_GE(millisecondsSince(begin), 90);
    // The section's own lock ignores its time-out and waits for the holder.
    SetEvent(release);
    EXPECT_EQ(0, section.lock(100));
    section.unlock();
    holder.join();
    CloseHandle(held);
    CloseHandle(release);
}

TEST_F(MessagePump, DispatchLockStopsPumpingAtAQuitAndPostsItAgain) {
    TestEvent event;
    ASSERT_TRUE(post(self, kProbe, 1));
    ASSERT_TRUE(post(self, WM_QUIT, 9));
    ASSERT_TRUE(post(self, kProbe, 2));
    EXPECT_EQ(static_cast<int>(WAIT_TIMEOUT), event.dispatchLock(0));
    std::vector<MSG> left = takeQueue();
    ASSERT_EQ(2u, left.size());
    EXPECT_EQ(kProbe, left[0].message);
    EXPECT_EQ(2u, static_cast<unsigned>(left[0].wParam));
    EXPECT_EQ(static_cast<UINT>(WM_QUIT), left[1].message);
    EXPECT_EQ(9u, static_cast<unsigned>(left[1].wParam));
}

// The quit alone left in the queue, with its code.
void expectOnlyTheQuitLeft(unsigned code) {
    const std::vector<MSG> left = takeQueue();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(static_cast<UINT>(WM_QUIT), left[0].message);
    EXPECT_EQ(code, static_cast<unsigned>(left[0].wParam));
}

TEST_F(MessagePump, DispatchLockPostsATakenQuitAgainWhateverItsCode) {
    // 0 is the usual code, and must not read as "no quit taken".
    for (bool fromPostQuitMessage : {true, false}) {
        for (int code : {0, 9}) {
            SCOPED_TRACE(std::string(fromPostQuitMessage ? "PostQuitMessage " : "posted WM_QUIT ") +
                         std::to_string(code));
            const auto queueQuit = [&] {
                if (fromPostQuitMessage) {
                    PostQuitMessage(code);
                } else {
                    ASSERT_TRUE(post(self, WM_QUIT, static_cast<WPARAM>(code)));
                }
            };
            TestEvent event;
            // A bounded wait, which has a message to pump before the quit.
            ASSERT_TRUE(post(self, kProbe, 1));
            queueQuit();
            EXPECT_EQ(static_cast<int>(WAIT_TIMEOUT), event.dispatchLock(0));
            expectOnlyTheQuitLeft(static_cast<unsigned>(code));

            // An unbounded wait: the quit is there again once it ends.
            queueQuit();
            std::thread setter([&] {
                OrvThread::sleep(50);
                event.signal();
            });
            EXPECT_EQ(0, event.dispatchLock(INFINITE));
            setter.join();
            expectOnlyTheQuitLeft(static_cast<unsigned>(code));
        }
    }
}

TEST_F(MessagePump, DispatchLockCarriesTimeOutsBeyondTheSignedRange) {
    TestEvent event;
    // Input that waits makes the first pass pump; the time left is then
    // measured, and must not come out negative.
    ASSERT_TRUE(post(self, kProbe, 1));
    std::thread setter([&] {
        OrvThread::sleep(100);
        event.signal();
    });
    EXPECT_EQ(0, event.dispatchLock(0x80000000u));
    setter.join();
    EXPECT_TRUE(takeQueue().empty());
}

}  // namespace
