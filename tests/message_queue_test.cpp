// The thread message queue of the platform, as the message pump relies on
// it: posting, the quit, filters, what counts as new input for a wait, posts
// to other threads. The same expectations hold on Windows and on the Linux
// layer.
#include <zarvo/zarvo.h>

#include "support/test_support.h"
#include "support/wine_departure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr UINT kFirst = WM_USER + 1;
constexpr UINT kSecond = WM_USER + 2;
constexpr DWORD kInput = WAIT_OBJECT_0;  // a wait on the queue alone
constexpr DWORD kTimeout = static_cast<DWORD>(WAIT_TIMEOUT);

MSG emptyMessage() {
    MSG message;
    std::memset(&message, 0, sizeof message);
    return message;
}

std::vector<UINT> drain() {
    std::vector<UINT> taken;
    MSG message = emptyMessage();
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) taken.push_back(message.message);
    return taken;
}

DWORD waitForInput(DWORD mask) { return MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, mask); }

class MessageQueue : public ::testing::Test {
protected:
    void SetUp() override {
        self = GetCurrentThreadId();
        drain();
    }
    void TearDown() override { drain(); }
    DWORD self = 0;
};

TEST_F(MessageQueue, QuitComesAfterPostedMessagesWhateverTheFilter) {
    PostQuitMessage(7);
    ASSERT_TRUE(PostThreadMessageA(self, kFirst, 1, 0));
    ASSERT_TRUE(PostThreadMessageA(self, kSecond, 2, 0));
    MSG message = emptyMessage();
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(kFirst, message.message);
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(kSecond, message.message);
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(static_cast<UINT>(WM_QUIT), message.message);
    EXPECT_EQ(7u, static_cast<unsigned>(message.wParam));
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));

    // One quit at a time, with the latest code, through any filter.
    PostQuitMessage(9);
    PostQuitMessage(10);
    ASSERT_TRUE(PeekMessageA(&message, nullptr, kFirst, kFirst, PM_REMOVE));
    EXPECT_EQ(static_cast<UINT>(WM_QUIT), message.message);
    EXPECT_EQ(10u, static_cast<unsigned>(message.wParam));
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));

    PostQuitMessage(12);
    EXPECT_EQ(0, GetMessageA(&message, nullptr, 0, 0));
    EXPECT_EQ(12u, static_cast<unsigned>(message.wParam));
}

TEST_F(MessageQueue, LookingAtTheQuitLeavesItQueued) {
    PostQuitMessage(6);
    MSG message = emptyMessage();
    for (int look = 0; look < 2; ++look) {
        SCOPED_TRACE(look);
        ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
        EXPECT_EQ(static_cast<UINT>(WM_QUIT), message.message);
        EXPECT_EQ(6u, static_cast<unsigned>(message.wParam));
    }
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(static_cast<UINT>(WM_QUIT), message.message);
    EXPECT_EQ(6u, static_cast<unsigned>(message.wParam));
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
}

TEST_F(MessageQueue, FiltersAndLookingWithoutRemoving) {
    ASSERT_TRUE(PostThreadMessageA(self, kSecond, 0, 0));
    ASSERT_TRUE(PostThreadMessageA(self, kFirst, 0, 0));
    MSG message = emptyMessage();
    ASSERT_TRUE(PeekMessageA(&message, nullptr, kFirst, kFirst, PM_NOREMOVE));
    EXPECT_EQ(kFirst, message.message);
    EXPECT_EQ(nullptr, message.hwnd);
    ASSERT_TRUE(PeekMessageA(&message, nullptr, kFirst, kFirst, PM_REMOVE));
    EXPECT_EQ(kFirst, message.message);
    // A range whose start lies above its end matches nothing.
    EXPECT_FALSE(PeekMessageA(&message, nullptr, kSecond + 1, kSecond, PM_REMOVE));
    EXPECT_EQ(1, GetMessageA(&message, nullptr, 0, 0));
    EXPECT_EQ(kSecond, message.message);
    EXPECT_EQ(0, TranslateMessage(&message));
    EXPECT_EQ(0, DispatchMessageA(&message));
}

TEST_F(MessageQueue, OnlyInputThatArrivedSinceTheLastLookWakesAWait) {
    ASSERT_TRUE(PostThreadMessageA(self, kFirst, 0, 0));
    EXPECT_EQ(kInput, waitForInput(QS_ALLINPUT));
    EXPECT_EQ(kInput, waitForInput(QS_POSTMESSAGE));  // a wait does not use it up
    EXPECT_EQ(kTimeout, waitForInput(QS_KEY | QS_MOUSE));

    // Any look at the queue makes what waits there old, filtered out or not.
    MSG message = emptyMessage();
    EXPECT_FALSE(PeekMessageA(&message, nullptr, kSecond, kSecond, PM_NOREMOVE));
    EXPECT_EQ(kTimeout, waitForInput(QS_ALLINPUT));

    ASSERT_TRUE(PostThreadMessageA(self, kSecond, 0, 0));
    EXPECT_EQ(kInput, waitForInput(QS_ALLINPUT));
    EXPECT_EQ((std::vector<UINT>{kFirst, kSecond}), drain());

    PostQuitMessage(0);
    EXPECT_EQ(kInput, waitForInput(QS_POSTMESSAGE));
}

TEST_F(MessageQueue, WaitOnHandlesAndInput) {
    HANDLE set = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE unset = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(PostThreadMessageA(self, kFirst, 0, 0));
    EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjects(1, &set, FALSE, 0, QS_ALLINPUT));
    EXPECT_EQ(WAIT_OBJECT_0 + 1, MsgWaitForMultipleObjects(1, &unset, FALSE, 0, QS_ALLINPUT));
    drain();
    EXPECT_EQ(kTimeout, MsgWaitForMultipleObjects(1, &unset, FALSE, 10, QS_ALLINPUT));

    // A post from another thread ends a wait that is under way.
    std::thread poster([this] {
        Sleep(30);
        PostThreadMessageA(self, kSecond, 0, 0);
    });
    EXPECT_EQ(WAIT_OBJECT_0 + 1, MsgWaitForMultipleObjects(1, &unset, FALSE, INFINITE, QS_ALLINPUT));
    poster.join();
    drain();

    HANDLE none = nullptr;
    EXPECT_EQ(WAIT_FAILED, MsgWaitForMultipleObjects(1, &none, FALSE, 0, QS_ALLINPUT));
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS, unset);
    EXPECT_EQ(WAIT_FAILED, MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0, QS_ALLINPUT));
    EXPECT_EQ(kTimeout, MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS - 1, many.data(), FALSE, 0, QS_ALLINPUT));
    CloseHandle(set);
    CloseHandle(unset);
}

TEST_F(MessageQueue, PostsToAnotherThreadNeedItsQueue) {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD worker = 0;
    std::vector<UINT> received;
    unsigned quitCode = 0;
    std::thread thread([&] {
        worker = GetCurrentThreadId();
        MSG message = emptyMessage();
        PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
        SetEvent(ready);
        while (GetMessageA(&message, nullptr, 0, 0) > 0) received.push_back(message.message);
        quitCode = static_cast<unsigned>(message.wParam);
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, INFINITE));
    ASSERT_TRUE(PostThreadMessageA(worker, kFirst, 0, 0));
    ASSERT_TRUE(PostThreadMessageA(worker, kSecond, 0, 0));
    ASSERT_TRUE(PostThreadMessageA(worker, WM_QUIT, 3, 0));
    thread.join();
    EXPECT_EQ((std::vector<UINT>{kFirst, kSecond}), received);
    EXPECT_EQ(3u, quitCode);

    // A thread that never made a queue takes no posts.
    DWORD quiet = 0;
    std::thread silent([&] { quiet = GetCurrentThreadId(); });
    silent.join();
    EXPECT_FALSE(PostThreadMessageA(quiet, kFirst, 0, 0));
    zarvo_test::wineDeparture("it sets no error",
                              [] { EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_THREAD_ID), GetLastError()); });
    CloseHandle(ready);
}

TEST_F(MessageQueue, PostedMessagesHaveALimit) {
    zarvo_test::wineDeparture("its queues take posts without limit", [&] {
        int posted = 0;
        while (posted < 20000 && PostThreadMessageA(self, kFirst, 0, 0)) ++posted;
        EXPECT_EQ(10000, posted);
        EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA), GetLastError());
    });
}

TEST_F(MessageQueue, ThreadTimerPostsTimerMessagesUntilKilled) {
    UINT_PTR timer = SetTimer(nullptr, 0, 10, nullptr);
    ASSERT_NE(0u, static_cast<unsigned>(timer));
    MSG message = emptyMessage();
    ASSERT_EQ(1, GetMessageA(&message, nullptr, 0, 0));
    EXPECT_EQ(static_cast<UINT>(WM_TIMER), message.message);
    EXPECT_EQ(timer, message.wParam);
    EXPECT_EQ(nullptr, message.hwnd);
    EXPECT_TRUE(KillTimer(nullptr, timer));
    EXPECT_FALSE(KillTimer(nullptr, timer));
    EXPECT_EQ(kTimeout, MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_TIMER));
}

}  // namespace
