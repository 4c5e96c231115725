// The watched waits run here with slices of milliseconds through the internal
// seam; the public path (ten-minute slices) is checked only for silence.
#include <zarvo/core/internal/watchdog.h>
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/environment.h"
#include "support/polling.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using zarvo_test::eventually;

const char* const kWindowsLog = "c:/deadlock.out";

fs::path uniqueTemporaryDirectory() {
    std::random_device random;
    for (;;) {
        fs::path candidate = fs::temp_directory_path() / ("zarvo-watchdog-" + std::to_string(random()));
        std::error_code error;
        if (fs::create_directory(candidate, error)) return candidate;
    }
}

// Points the deadlock log at a place of the test's own for the length of a
// test: on Linux a fresh state directory through XDG_STATE_HOME; on Windows
// the fixed file, whose earlier content is put back afterwards.
class WatchdogTest : public testing::Test {
protected:
    void SetUp() override {
        if (zarvo_test::windowsBackEnd()) {
            logPath_ = kWindowsLog;
            std::error_code error;
            if (fs::exists(logPath_, error)) {
                saved_ = std::make_unique<std::string>(readLog());
                fs::remove(logPath_, error);
            }
        } else {
            stateHome_ = uniqueTemporaryDirectory();
            const std::string stateHome = stateHome_.string();
            environment_ = std::make_unique<zarvo_test::ScopedEnvironment>("XDG_STATE_HOME", stateHome.c_str());
            logPath_ = stateHome_ / "zarvo" / "deadlock.out";
        }
    }

    void TearDown() override {
        std::error_code error;
        if (zarvo_test::windowsBackEnd()) {
            fs::remove(logPath_, error);
            if (saved_) std::ofstream(logPath_, std::ios::binary) << *saved_;
        } else {
            environment_.reset();
            fs::remove_all(stateHome_, error);
        }
    }

    bool logExists() const {
        std::error_code error;
        return fs::exists(logPath_, error);
    }

    // The file's bytes as they are, line ends included.
    std::string readLog() const {
        std::ifstream in(logPath_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The count of the report that the file holds, if it holds exactly one
    // complete, well-formed line for this name; -1 otherwise. The line ends
    // in CR LF from the Windows text stream, in LF on Linux.
    int reportedCount(const std::string& name) const {
        const std::string lineEnd = zarvo_test::windowsBackEnd() ? "\r\n" : "\n";
        std::string text = readLog();
        if (text.size() < lineEnd.size() || text.compare(text.size() - lineEnd.size(), lineEnd.size(), lineEnd) != 0)
            return -1;
        text.resize(text.size() - lineEnd.size());
        if (text.find_first_of("\r\n") != std::string::npos) return -1;
        const std::string head = "OrvSyncObject: " + name + " Count: ";
        const std::string middle = " timed out at: ";
        if (text.compare(0, head.size(), head) != 0) return -1;
        const size_t countEnd = text.find(middle, head.size());
        const std::string count = text.substr(head.size(), countEnd - head.size());
        // The time text: the short date, a space, the time of day, then the
        // milliseconds in parentheses.
        const size_t timeStart = countEnd == std::string::npos ? countEnd : countEnd + middle.size();
        const size_t millisStart = text.rfind(" (");
        if (!isNumber(count, 10) || timeStart == std::string::npos || millisStart == std::string::npos ||
            millisStart <= timeStart || text.back() != ')')
            return -1;
        const std::string time = text.substr(timeStart, millisStart - timeStart);
        const std::string millis = text.substr(millisStart + 2, text.size() - millisStart - 3);
        if (time.find(' ') == std::string::npos || time.find_first_of("0123456789") == std::string::npos ||
            !isNumber(millis, 3))
            return -1;
        return std::stoi(count);
    }

    bool logHolds(const std::string& name, int count) const { return reportedCount(name) == count; }

    static bool isNumber(const std::string& digits, size_t maxLength) {
        return !digits.empty() && digits.size() <= maxLength &&
               digits.find_first_not_of("0123456789") == std::string::npos;
    }

    fs::path logPath_;
    fs::path stateHome_;
    std::unique_ptr<zarvo_test::ScopedEnvironment> environment_;
    std::unique_ptr<std::string> saved_;
};

// Replays scripted slice results through the dispatch form of the watched
// wait, and lets the test look at the log before each slice.
class ScriptedObject : public OrvSyncObject {
public:
    ScriptedObject(const char* name, std::vector<int> results, std::function<void(int)> beforeSlice)
        : OrvSyncObject(name), results_(std::move(results)), beforeSlice_(std::move(beforeSlice)) {}

    using OrvSyncObject::unlock;
    int unlock() override { return 1; }
    int dispatchLock(DWORD timeout) override {
        lastTimeout = timeout;
        beforeSlice_(calls);
        return results_.at(static_cast<size_t>(calls++));
    }

    int calls = 0;
    DWORD lastTimeout = 0;

private:
    std::vector<int> results_;
    std::function<void(int)> beforeSlice_;
};

using zarvo_test::kTimeout;
constexpr int kFailed = static_cast<int>(WAIT_FAILED);
constexpr int kAbandoned = static_cast<int>(WAIT_ABANDONED);

TEST_F(WatchdogTest, EachStalledSliceReplacesTheLogWithItsCountedLine) {
    std::vector<std::string> seen;
    ScriptedObject object("worker.monitor", {kTimeout, kTimeout, kTimeout, 0}, [&](int call) {
        if (call == 0) {
            EXPECT_FALSE(logExists());
        } else {
            EXPECT_TRUE(logHolds("worker.monitor", call - 1)) << readLog();
        }
    });
    EXPECT_EQ(OrvWatchdog::watchedDispatchLock(object, 25), 0);
    EXPECT_EQ(object.calls, 4);
    EXPECT_EQ(object.lastTimeout, 25u);
    EXPECT_TRUE(logHolds("worker.monitor", 2)) << readLog();
}

TEST_F(WatchdogTest, FailedAndAbandonedSlicesEndTheWaitWithoutAReport) {
    for (int result : {kFailed, kAbandoned, 0}) {
        SCOPED_TRACE(result);
        ScriptedObject object("quiet", {result}, [](int) {});
        EXPECT_EQ(OrvWatchdog::watchedDispatchLock(object, 1), result);
        EXPECT_FALSE(logExists());
    }
    ScriptedObject object("late", {kTimeout, kFailed}, [](int) {});
    EXPECT_EQ(OrvWatchdog::watchedDispatchLock(object, 1), kFailed);
    EXPECT_TRUE(logHolds("late", 0)) << readLog();
}

TEST_F(WatchdogTest, ANameChangedBetweenReportsShowsInTheNextLine) {
    ScriptedObject* self = nullptr;
    ScriptedObject object("before", {kTimeout, kTimeout, 0}, [&](int call) {
        if (call == 1) {
            EXPECT_TRUE(logHolds("before", 0)) << readLog();
            self->setName("after");
        }
    });
    self = &object;
    EXPECT_EQ(OrvWatchdog::watchedDispatchLock(object, 1), 0);
    EXPECT_TRUE(logHolds("after", 1)) << readLog();
}

TEST_F(WatchdogTest, AStalledWaitReportsUntilItIsSignalled) {
    using WatchedWait = int (*)(OrvSyncObject&, DWORD);
    const std::pair<const char*, WatchedWait> forms[] = {
        {"lock", &OrvWatchdog::watchedLock},
        {"dispatchLock", &OrvWatchdog::watchedDispatchLock},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.first);
        std::error_code error;
        fs::remove(logPath_, error);
        OrvEventObject event(0, 0, "stalled.event");
        std::atomic<int> result{-2};
        std::thread waiter([&] { result = form.second(event, 5); });
        // The count goes on rising while the object stays unsignalled.
        const bool reported = eventually([&] { return reportedCount("stalled.event") >= 1; });
        event.unlock();
        waiter.join();
        EXPECT_TRUE(reported) << readLog();
        EXPECT_EQ(result.load(), 0);
        EXPECT_TRUE(reportedCount("stalled.event") >= 1) << readLog();
        EXPECT_EQ(event.lock(0), kTimeout);  // the wait consumed the setting
    }
}

TEST_F(WatchdogTest, NoReportWhenTheObjectIsSignalledWithinTheSlice) {
    OrvEventObject event(0, 0, "prompt");
    std::atomic<int> result{-2};
    std::thread waiter([&] { result = OrvWatchdog::watchedLock(event, 60000); });
    zarvo_test::letOthersRun();
    event.unlock();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(logExists());
}

TEST_F(WatchdogTest, FailedAndAbandonedWaitsReturnAtOnceWithoutAReport) {
    OrvSemaphore broken(0, 0, "broken");
    EXPECT_EQ(OrvWatchdog::watchedLock(broken, 1), kFailed);
    EXPECT_EQ(broken.lock(INFINITE), kFailed);

    OrvMutex mutex("orphan");
    std::thread([&] { mutex.lock(0); }).join();
    EXPECT_EQ(OrvWatchdog::watchedLock(mutex, 1), kAbandoned);
    EXPECT_NE(mutex.unlock(), 0);
    EXPECT_FALSE(logExists());
}

TEST_F(WatchdogTest, TwoStalledObjectsLeaveTheLineOfTheLastReport) {
    OrvManualEventObject first(0, "first");
    OrvManualEventObject second(0, "second");
    std::thread firstWaiter([&] { OrvWatchdog::watchedLock(first, 2); });
    std::thread secondWaiter([&] { OrvWatchdog::watchedLock(second, 3); });
    // Both report into the one file, each line whole.
    const bool firstSeen = eventually([&] { return reportedCount("first") >= 0; });
    const bool secondSeen = eventually([&] { return reportedCount("second") >= 0; });
    first.unlock();
    firstWaiter.join();
    // From now on only the second reports, so its line is the last one.
    const bool secondLast = eventually([&] { return reportedCount("second") >= 0; });
    second.unlock();
    secondWaiter.join();
    EXPECT_TRUE(firstSeen);
    EXPECT_TRUE(secondSeen);
    EXPECT_TRUE(secondLast);
    EXPECT_TRUE(reportedCount("second") >= 0) << readLog();
}

TEST_F(WatchdogTest, PublicUnboundedLocksThatEndInTimeWriteNothing) {
    OrvEventObject event(0, 0, "public");
    OrvCriticalSection section("public.section");
    std::atomic<int> result{-2};
    std::thread waiter([&] {
        result = event.lock(INFINITE);
        OrvGuard guard(section);
    });
    zarvo_test::letOthersRun();
    event.unlock();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(logExists());
}

// The Linux log's place: the XDG state directory, created private, and never
// written through a link or inside a directory that others can write.
class PosixLogPlaceTest : public WatchdogTest {
protected:
    void SetUp() override {
        if (zarvo_test::windowsBackEnd()) GTEST_SKIP() << "the Windows log has a fixed place";
        WatchdogTest::SetUp();
    }
    static void report() {
        ScriptedObject object("place", {kTimeout, 0}, [](int) {});
        OrvWatchdog::watchedDispatchLock(object, 1);
    }
};

TEST_F(PosixLogPlaceTest, CreatesAPrivateDirectoryUnderTheStateHome) {
    report();
    EXPECT_TRUE(logHolds("place", 0)) << readLog();
    const auto perms = fs::status(logPath_.parent_path()).permissions();
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(logPath_).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST_F(PosixLogPlaceTest, FallsBackToTheHomeWhenTheStateHomeIsNotAbsolute) {
    const fs::path home = stateHome_ / "home";
    fs::create_directory(home);
    for (const char* stateHome : {"relative/state", "", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(stateHome ? stateHome : "(unset)");
        zarvo_test::ScopedEnvironment state("XDG_STATE_HOME", stateHome);
        zarvo_test::ScopedEnvironment homeVariable("HOME", home.string().c_str());
        std::error_code error;
        fs::remove_all(home / ".local", error);
        report();
        logPath_ = home / ".local" / "state" / "zarvo" / "deadlock.out";
        EXPECT_TRUE(logHolds("place", 0)) << readLog();
    }
    EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(PosixLogPlaceTest, RefusesADirectoryThatOthersCanWrite) {
    fs::create_directory(logPath_.parent_path());
    fs::permissions(logPath_.parent_path(), fs::perms::owner_all | fs::perms::group_write);
    report();
    EXPECT_FALSE(logExists());
    fs::permissions(logPath_.parent_path(), fs::perms::owner_all);
    report();
    EXPECT_TRUE(logHolds("place", 0)) << readLog();
}

TEST_F(PosixLogPlaceTest, NeverWritesThroughALink) {
    const fs::path victim = stateHome_ / "victim";
    std::ofstream(victim) << "keep me\n";
    fs::create_directory(logPath_.parent_path());
    fs::permissions(logPath_.parent_path(), fs::perms::owner_all);
    fs::create_symlink(victim, logPath_);
    report();
    std::ifstream in(victim);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");

    // A linked log directory is refused as well.
    fs::remove(logPath_);
    fs::remove(logPath_.parent_path());
    const fs::path elsewhere = stateHome_ / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    fs::create_directory_symlink(elsewhere, logPath_.parent_path());
    report();
    EXPECT_FALSE(fs::exists(elsewhere / "deadlock.out"));
}

}  // namespace
