// The Linux layer's wait engine through its internal seams. A wait-all over
// events first tries to take them without their locks: it claims the
// auto-reset events and reads each manual-reset event twice, and takes
// nothing unless every manual-reset event read the same both times. The seam
// between the two reads changes an event there, as another thread could.
// Windows has no such seam: the suite skips there.
// Over set events the wait also refuses one object twice without taking
// anything, however many objects it waits for.
#include <gtest/gtest.h>

#include <zarvo/platform/platform.h>

#include <atomic>
#include <vector>

#ifndef _WIN32
extern "C" void zarvo_posix_between_wait_all_reads(void (*seam)());
#endif

namespace {

#ifndef _WIN32
// The event that the seam resets, and how often the seam ran.
HANDLE resetBetweenReads = nullptr;
std::atomic<int> seamRuns{0};

struct ResetBetweenReads {
    explicit ResetBetweenReads(HANDLE event) {
        resetBetweenReads = event;
        seamRuns = 0;
        zarvo_posix_between_wait_all_reads([] {
            if (seamRuns++ == 0) ResetEvent(resetBetweenReads);
        });
    }
    ~ResetBetweenReads() { zarvo_posix_between_wait_all_reads(nullptr); }
};
#endif

TEST(WaitAllWithoutLocks, AManualResetEventResetBetweenItsReadsMakesTheWaitWait) {
#ifdef _WIN32
    GTEST_SKIP() << "the seam is the Linux layer's";
#else
    // The first event is of either reset mode; the second, manual-reset, is
    // reset between the reads. The wait-all must then wait, and its time-out
    // must leave the first event as it was: an auto-reset event's claim
    // given back, not taken.
    for (const BOOL firstManual : {TRUE, FALSE}) {
        SCOPED_TRACE(firstManual ? "manual-reset and manual-reset" : "auto-reset and manual-reset");
        HANDLE events[2] = {CreateEventA(nullptr, firstManual, TRUE, nullptr),
                            CreateEventA(nullptr, TRUE, TRUE, nullptr)};
        ASSERT_NE(events[0], nullptr);
        ASSERT_NE(events[1], nullptr);
        // Taken a few times first, so that the handles are at hand in the
        // thread's handle cache, as they are in a wait that repeats (the
        // thread's first wait makes the cache).
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), DWORD(WAIT_OBJECT_0));
            SetEvent(events[0]);
        }
        {
            ResetBetweenReads seam(events[1]);
            EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 100), DWORD(WAIT_TIMEOUT));
            EXPECT_EQ(seamRuns.load(), 1) << "the wait went past the seam";
        }
        EXPECT_EQ(WaitForSingleObject(events[0], 0), DWORD(WAIT_OBJECT_0));
        EXPECT_EQ(WaitForSingleObject(events[1], 0), DWORD(WAIT_TIMEOUT));
        // Set again, the pair is taken at once.
        SetEvent(events[0]);
        SetEvent(events[1]);
        EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), DWORD(WAIT_OBJECT_0));
        EXPECT_EQ(WaitForSingleObject(events[0], 0), firstManual ? DWORD(WAIT_OBJECT_0) : DWORD(WAIT_TIMEOUT));
        CloseHandle(events[0]);
        CloseHandle(events[1]);
    }
#endif
}

TEST(WaitAllWithoutLocks, AnEventClosedBetweenTheReadsStaysAliveForTheWait) {
#ifdef _WIN32
    GTEST_SKIP() << "the seam is the Linux layer's";
#else
    // A wait that repeats over two set manual-reset events; then the first
    // one's place in the thread's handle cache goes to another event (the
    // cache's place of a handle is its value above the two low bits, mod
    // 64), and the seam closes the first one between the reads. The wait
    // must still hold it (the address sanitizer's build sees a read of it
    // freed) and counts as made before the close.
    HANDLE pair[2] = {CreateEventA(nullptr, TRUE, TRUE, nullptr), CreateEventA(nullptr, TRUE, TRUE, nullptr)};
    ASSERT_NE(pair[0], nullptr);
    ASSERT_NE(pair[1], nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 0), DWORD(WAIT_OBJECT_0));
    auto place = [](HANDLE handle) { return (reinterpret_cast<uintptr_t>(handle) >> 2) % 64; };
    std::vector<HANDLE> others;
    while (others.size() < 1000 && (others.empty() || place(others.back()) != place(pair[0])))
        others.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_EQ(place(others.back()), place(pair[0]));
    EXPECT_EQ(WaitForSingleObject(others.back(), 0), DWORD(WAIT_TIMEOUT));
    static HANDLE toClose;
    toClose = pair[0];
    zarvo_posix_between_wait_all_reads([] {
        if (toClose) CloseHandle(toClose);
        toClose = nullptr;
    });
    EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 0), DWORD(WAIT_OBJECT_0));
    zarvo_posix_between_wait_all_reads(nullptr);
    EXPECT_EQ(toClose, nullptr) << "the wait went past the seam";
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 0), DWORD(WAIT_FAILED));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(pair[1]);
    for (HANDLE handle : others) CloseHandle(handle);
#endif
}

TEST(WaitAllWithoutLocks, OneEventTwiceIsRefusedAtAnyCount) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine takes a duplicate in a wait-all";
#else
    // Set events, so that the wait would be taken without locks; one of them
    // comes twice, at the ends or side by side.
    // The wait is refused and takes nothing: an auto-reset event among
    // them stays set. Without one, all of them manual-reset and used once
    // before, the wait is decided by their words alone.
    struct Case {
        DWORD count;
        DWORD first;
        DWORD second;
        bool oneAutoReset;
    };
    const Case cases[] = {{2, 0, 1, true},    {8, 0, 7, true},    {9, 0, 8, true},    {9, 5, 4, true},
                          {64, 0, 63, true},  {64, 31, 32, true}, {64, 63, 0, true},  {2, 0, 1, false},
                          {8, 3, 4, false},   {64, 0, 63, false}, {64, 40, 9, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " handles, " << c.first << " and " << c.second
                                        << (c.oneAutoReset ? ", one auto-reset" : ", all manual-reset"));
        const DWORD autoReset = c.oneAutoReset ? c.count / 2 : c.count;
        std::vector<HANDLE> handles(c.count);
        for (DWORD i = 0; i < c.count; ++i) handles[i] = CreateEventA(nullptr, i != autoReset, TRUE, nullptr);
        for (int i = 0; i < 3 && !c.oneAutoReset; ++i)
            EXPECT_EQ(WaitForMultipleObjects(c.count, handles.data(), TRUE, 0), DWORD(WAIT_OBJECT_0));
        const HANDLE kept = handles[c.second];
        handles[c.second] = handles[c.first];
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, handles.data(), TRUE, 0), DWORD(WAIT_FAILED));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        handles[c.second] = kept;
        if (c.oneAutoReset) {
            EXPECT_EQ(WaitForSingleObject(handles[autoReset], 0), DWORD(WAIT_OBJECT_0)) << "the auto-reset event";
            SetEvent(handles[autoReset]);
        }
        // Without the duplicate the same wait is taken.
        EXPECT_EQ(WaitForMultipleObjects(c.count, handles.data(), TRUE, 0), DWORD(WAIT_OBJECT_0));
        if (c.oneAutoReset) {
            EXPECT_EQ(WaitForSingleObject(handles[autoReset], 0), DWORD(WAIT_TIMEOUT));
        }
        for (HANDLE handle : handles) CloseHandle(handle);
    }
#endif
}

}  // namespace
