// The watched waits run here with slices of milliseconds through the internal
// seam; the public path (ten-minute slices) is checked only for silence.
#include <zarvo/core/watchdog.h>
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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/environment.h"
#include "support/polling.h"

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

    // The one line of a complete report, with its line end: CR LF from the
    // Windows text stream, LF on Linux.
    static std::string linePattern(const std::string& name, const std::string& count) {
        const std::string lineEnd = zarvo_test::windowsBackEnd() ? "\r\n" : "\n";
        return "OrvSyncObject: " + name + " Count: " + count + " timed out at: [^\r\n]*[0-9][^\r\n]* \\(([0-9]{1,3})\\)" +
               lineEnd;
    }

    // Whether the file holds exactly one complete report for this name and
    // count (count is a pattern: "[0-9]+" for any).
    bool logHolds(const std::string& name, const std::string& count) const {
        std::smatch match;
        const std::string text = readLog();
        return std::regex_match(text, match, std::regex(linePattern(name, count))) && std::stoi(match[1].str()) <= 999;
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

constexpr int kTimeout = static_cast<int>(WAIT_TIMEOUT);
constexpr int kFailed = static_cast<int>(WAIT_FAILED);
constexpr int kAbandoned = static_cast<int>(WAIT_ABANDONED);

TEST_F(WatchdogTest, EachStalledSliceReplacesTheLogWithItsCountedLine) {
    std::vector<std::string> seen;
    ScriptedObject object("worker.monitor", {kTimeout, kTimeout, kTimeout, 0}, [&](int call) {
        if (call == 0) {
            EXPECT_FALSE(logExists());
        } else {
            EXPECT_TRUE(logHolds("worker\\.monitor", std::to_string(call - 1))) << readLog();
        }
    });
    EXPECT_EQ(OrvWatchdog::watchedDispatchLock(object, 25), 0);
    EXPECT_EQ(object.calls, 4);
    EXPECT_EQ(object.lastTimeout, 25u);
    EXPECT_TRUE(logHolds("worker\\.monitor", "2")) << readLog();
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
    EXPECT_TRUE(logHolds("late", "0")) << readLog();
}

TEST_F(WatchdogTest, ANameChangedBetweenReportsShowsInTheNextLine) {
    ScriptedObject* self = nullptr;
    ScriptedObject object("before", {kTimeout, kTimeout, 0}, [&](int call) {
        if (call == 1) {
            EXPECT_TRUE(logHolds("before", "0")) << readLog();
            self->setName("after");
        }
    });
    self = &object;
    EXPECT_EQ(OrvWatchdog::watchedDispatchLock(object, 1), 0);
    EXPECT_TRUE(logHolds("after", "1")) << readLog();
}

TEST_F(WatchdogTest, AStalledLockReportsUntilItIsSignalled) {
    OrvEventObject event(0, 0, "stalled.event");
    std::atomic<int> result{-2};
    std::thread waiter([&] { result = OrvWatchdog::watchedLock(event, 5); });
    // The count goes on rising while the object stays unsignalled.
    const bool reported = eventually([&] { return logHolds("stalled\\.event", "[1-9][0-9]*"); });
    event.unlock();
    waiter.join();
    EXPECT_TRUE(reported) << readLog();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(logHolds("stalled\\.event", "[0-9]+")) << readLog();
    EXPECT_EQ(event.lock(0), kTimeout);  // the wait consumed the setting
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
    const bool firstSeen = eventually([&] { return logHolds("first", "[0-9]+"); });
    const bool secondSeen = eventually([&] { return logHolds("second", "[0-9]+"); });
    first.unlock();
    firstWaiter.join();
    // From now on only the second reports, so its line is the last one.
    const bool secondLast = eventually([&] { return logHolds("second", "[0-9]+"); });
    second.unlock();
    secondWaiter.join();
    EXPECT_TRUE(firstSeen);
    EXPECT_TRUE(secondSeen);
    EXPECT_TRUE(secondLast);
    EXPECT_TRUE(logHolds("second", "[0-9]+")) << readLog();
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
    EXPECT_TRUE(logHolds("place", "0")) << readLog();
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
        EXPECT_TRUE(logHolds("place", "0")) << readLog();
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
    EXPECT_TRUE(logHolds("place", "0")) << readLog();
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
