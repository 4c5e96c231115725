// The watched waits run here with slices of milliseconds through the internal
// seam; the public path (ten-minute slices) is checked only for silence.
#include <zarvo/core/internal/watchdog.h>
#include <zarvo/platform/internal/deadlock_log.h>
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
#include "support/parking.h"
#include "support/polling.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

extern "C" void zarvo_posix_between_log_resolution_and_walk(void (*hook)(const char* directory));
#else
extern "C" void zarvo_windows_refuse_fixed_deadlock_log(int refuse);
#endif

namespace {

namespace fs = std::filesystem;
using zarvo_test::eventually;

const char* const kWindowsLog = "c:/deadlock.out";

fs::path uniqueDirectoryIn(const fs::path& base) {
    std::random_device random;
    for (;;) {
        fs::path candidate = base / ("zarvo-watchdog-" + std::to_string(random()));
        std::error_code error;
        if (fs::create_directory(candidate, error)) {
            fs::permissions(candidate, fs::perms::owner_all, error);
            return candidate;
        }
    }
}

// True when every directory from the root down to `path`, links resolved,
// belongs to root or to this user and no one else may write it: where the
// Linux log may lie.
bool onTrustedPath(const fs::path& path) {
#ifdef _WIN32
    (void)path;
    return false;
#else
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    if (error) return false;
    fs::path walked;
    for (const fs::path& part : real) {
        walked /= part;
        struct stat info {};
        if (stat(walked.c_str(), &info) != 0) return false;
        if ((info.st_uid != 0 && info.st_uid != geteuid()) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    }
    return true;
#endif
}

// The folder for the tests' state homes: not the system temporary folder,
// which others may write, but the working directory (the build tree), else
// the home; empty when neither is on a trusted path.
fs::path stateHomeBase() {
    std::error_code error;
    const fs::path candidates[] = {fs::current_path(error), zarvo_test::environmentValue("HOME")};
    for (const fs::path& candidate : candidates) {
        if (!candidate.empty() && candidate.is_absolute() && onTrustedPath(candidate)) return candidate;
    }
    return fs::path();
}

// Hands a directory to a user other than this one and root; false when this
// process may not (it is not root, or not on Linux).
bool giveToAnotherUser(const fs::path& path) {
#ifdef _WIN32
    (void)path;
    return false;
#else
    const uid_t nobody = 65534;
    return geteuid() == 0 && chown(path.c_str(), nobody, nobody) == 0;
#endif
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
            const fs::path base = stateHomeBase();
            if (base.empty()) GTEST_SKIP() << "no folder on a path that only root and this user may write";
            stateHome_ = uniqueDirectoryIn(base);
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
        } else if (!stateHome_.empty()) {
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
    int reportedCount(const std::string& name) const { return reportedCountIn(readLog(), name); }

    // The log's text once it holds a whole line that names `name`; "" when
    // none came. A report is then judged at once: a malformed line fails its
    // check instead of being waited for until the bound.
    std::string awaitLineNaming(const std::string& name) const {
        std::string text;
        const bool seen = eventually([&] {
            text = readLog();
            return endsInLineEnd(text) && text.find(name) != std::string::npos;
        });
        return seen ? text : std::string();
    }

    static const std::string& lineEnd() {
        static const std::string end = zarvo_test::windowsBackEnd() ? "\r\n" : "\n";
        return end;
    }

    static bool endsInLineEnd(const std::string& text) {
        return text.size() >= lineEnd().size() &&
               text.compare(text.size() - lineEnd().size(), lineEnd().size(), lineEnd()) == 0;
    }

    // reportedCount for a text read before.
    static int reportedCountIn(std::string text, const std::string& name) {
        if (!endsInLineEnd(text)) return -1;
        const std::string& lineEnd = WatchdogTest::lineEnd();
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
        const std::string first = awaitLineNaming("stalled.event");
        const bool wellFormed = reportedCountIn(first, "stalled.event") >= 0;
        EXPECT_TRUE(wellFormed) << first;
        // The count goes on rising while the object stays unsignalled.
        const bool reported = wellFormed && eventually([&] { return reportedCount("stalled.event") >= 1; });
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
    zarvo_test::Sleepers started;
    std::thread waiter([&] {
        started.arrive();
        result = OrvWatchdog::watchedLock(event, 60000);
    });
    EXPECT_TRUE(started.allParked(1));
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
    const std::string firstLine = awaitLineNaming("first");
    const std::string secondLine = awaitLineNaming("second");
    first.unlock();
    firstWaiter.join();
    // From now on only the second reports, so its line is the last one.
    const bool secondLast = eventually([&] {
        const std::string text = readLog();
        return endsInLineEnd(text) && text.find("first") == std::string::npos;
    });
    second.unlock();
    secondWaiter.join();
    EXPECT_GE(reportedCountIn(firstLine, "first"), 0) << firstLine;
    EXPECT_GE(reportedCountIn(secondLine, "second"), 0) << secondLine;
    EXPECT_TRUE(secondLast);
    EXPECT_GE(reportedCount("second"), 0) << readLog();
}

TEST_F(WatchdogTest, PublicUnboundedLocksThatEndInTimeWriteNothing) {
    OrvEventObject event(0, 0, "public");
    OrvCriticalSection section("public.section");
    std::atomic<int> result{-2};
    zarvo_test::Sleepers started;
    std::thread waiter([&] {
        started.arrive();
        result = event.lock(INFINITE);
        OrvGuard guard(section);
    });
    EXPECT_TRUE(started.allParked(1));
    event.unlock();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(logExists());
}

// The Linux log's place: the XDG state directory, created private, written
// only when every directory on its resolved path belongs to root or the user
// and no one else may write it, and never through a link in the file's place.
class PosixLogPlaceTest : public WatchdogTest {
protected:
    void SetUp() override {
        if (zarvo_test::windowsBackEnd()) GTEST_SKIP() << "the Windows log has a fixed place";
        WatchdogTest::SetUp();
    }
    // The line of a first slice that ran out, as the watched wait writes it.
    // Written directly: the wait would then also read the wait board of
    // every process of the user, and pause whenever any of them stands in a
    // cycle, which on a machine busy with other suites (deadlocked on
    // purpose) made these cases take over a minute.
    static void report() { OrvWatchdog::report(OrvString("place Count: 0")); }
};

TEST_F(PosixLogPlaceTest, CreatesAPrivateDirectoryUnderTheStateHome) {
    report();
    EXPECT_TRUE(logHolds("place", 0)) << readLog();
    const auto perms = fs::status(logPath_.parent_path()).permissions();
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(logPath_).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST_F(PosixLogPlaceTest, AWrittenLogAndGraphSayNothing) {
    zarvo_internal::forgetDeadlockLogNotice();
    testing::internal::CaptureStderr();
    report();
    const std::string graph = zarvo_internal::writeDeadlockGraph("DEADLOCK\n");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logHolds("place", 0)) << readLog();
    std::error_code error;
    EXPECT_TRUE(fs::equivalent(graph, logPath_.parent_path() / "deadlock.graph", error)) << graph;
    EXPECT_EQ(said, "");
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

TEST_F(PosixLogPlaceTest, SaysOnceOnStandardErrorWhyTheLogIsNotWritten) {
    // A state home under a folder that others may write, as the system
    // temporary folder is: the first refused report says which folder and
    // the rule, the next ones say nothing.
    const fs::path open = stateHome_ / "open";
    fs::create_directories(open / "state");
    fs::permissions(open / "state", fs::perms::owner_all);
    fs::permissions(open, fs::perms::all | fs::perms::sticky_bit);
    zarvo_test::ScopedEnvironment state("XDG_STATE_HOME", (open / "state").string().c_str());
    zarvo_internal::forgetDeadlockLogNotice();
    testing::internal::CaptureStderr();
    report();
    report();
    const std::string said = testing::internal::GetCapturedStderr();
    fs::permissions(open, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(open / "state" / "zarvo" / "deadlock.out"));
    const std::string expected = "zarvo: the deadlock log is not written: " + fs::canonical(open).string() +
                                 " may be written by other users (every directory on the log's resolved path "
                                 "must belong to root or to the user and be writable by no one else)\n";
    EXPECT_EQ(said, expected);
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
}

TEST_F(PosixLogPlaceTest, FollowsLinksIntoTheUsersOwnPrivateTree) {
    // The log directory, and the state home above it, may each be a link to
    // a private folder of the user's.
    const fs::path elsewhere = stateHome_ / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    fs::create_directory_symlink(elsewhere, logPath_.parent_path());
    report();
    logPath_ = elsewhere / "deadlock.out";
    EXPECT_TRUE(logHolds("place", 0)) << readLog();

    const fs::path linkedHome = stateHome_ / "linked-state";
    fs::create_directory_symlink(stateHome_ / "real-state", linkedHome);
    fs::create_directory(stateHome_ / "real-state");
    fs::permissions(stateHome_ / "real-state", fs::perms::owner_all);
    zarvo_test::ScopedEnvironment state("XDG_STATE_HOME", linkedHome.string().c_str());
    report();
    logPath_ = stateHome_ / "real-state" / "zarvo" / "deadlock.out";
    EXPECT_TRUE(logHolds("place", 0)) << readLog();
}

TEST_F(PosixLogPlaceTest, RefusesAPathThroughAFolderThatOthersMayWrite) {
    // Every directory on the way counts, whether the state home lies below
    // the folder or leads there through a link of the user's.
    struct Case {
        const char* name;
        fs::perms open;
    } cases[] = {
        {"group-writable", fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec},
        {"world-writable", fs::perms::all},
        {"sticky", fs::perms::all | fs::perms::sticky_bit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = stateHome_ / c.name;
        fs::create_directories(folder / "state");
        fs::permissions(folder / "state", fs::perms::owner_all);
        fs::permissions(folder, c.open);
        const fs::path link = stateHome_ / (std::string(c.name) + "-link");
        fs::create_directory_symlink(folder / "state", link);
        for (const fs::path& stateHome : {folder / "state", link}) {
            zarvo_test::ScopedEnvironment state("XDG_STATE_HOME", stateHome.string().c_str());
            report();
            EXPECT_FALSE(fs::exists(folder / "state" / "zarvo" / "deadlock.out")) << stateHome;
        }
        // The same place once the folder is closed to others.
        fs::permissions(folder, fs::perms::owner_all);
        zarvo_test::ScopedEnvironment state("XDG_STATE_HOME", link.string().c_str());
        report();
        logPath_ = folder / "state" / "zarvo" / "deadlock.out";
        EXPECT_TRUE(logHolds("place", 0)) << readLog();
    }
}

TEST_F(PosixLogPlaceTest, RefusesTheSystemTemporaryFolder) {
    std::error_code error;
    const fs::path temporary = fs::canonical(fs::temp_directory_path(error), error);
    if (error || onTrustedPath(temporary)) GTEST_SKIP() << "the temporary folder here is private";
    const fs::path stateHome = uniqueDirectoryIn(temporary);
    {
        zarvo_test::ScopedEnvironment state("XDG_STATE_HOME", stateHome.string().c_str());
        report();
    }
    const bool written = fs::exists(stateHome / "zarvo" / "deadlock.out");
    fs::remove_all(stateHome, error);
    EXPECT_FALSE(written);
}

#ifndef _WIN32
// The log's directory swapped for a link after the path was resolved and
// checked: the walk that opens it must not follow the link to where the file
// would then land.
TEST_F(PosixLogPlaceTest, RefusesAFolderSwappedForALinkAfterTheResolution) {
    static fs::path swapTo;
    swapTo = stateHome_ / "elsewhere";
    fs::create_directory(swapTo);
    fs::permissions(swapTo, fs::perms::owner_all);
    struct Seam {
        Seam() {
            zarvo_posix_between_log_resolution_and_walk([](const char* directory) {
                std::error_code error;
                fs::rename(directory, std::string(directory) + "-moved", error);
                fs::create_directory_symlink(swapTo, directory, error);
            });
        }
        ~Seam() { zarvo_posix_between_log_resolution_and_walk(nullptr); }
    };
    {
        Seam seam;
        report();
    }
    EXPECT_TRUE(fs::is_symlink(logPath_.parent_path()));  // the swap was made
    EXPECT_FALSE(fs::exists(swapTo / "deadlock.out"));
    EXPECT_FALSE(fs::exists(stateHome_ / "zarvo-moved" / "deadlock.out"));
}
#endif

TEST_F(PosixLogPlaceTest, RefusesAnotherUsersFolder) {
    const fs::path theirs = stateHome_ / "theirs";
    fs::create_directories(theirs / "state");
    fs::permissions(theirs / "state", fs::perms::owner_all);
    fs::permissions(theirs, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    if (!giveToAnotherUser(theirs)) GTEST_SKIP() << "only root can hand a folder to another user";
    const fs::path link = stateHome_ / "theirs-link";
    fs::create_directory_symlink(theirs / "state", link);
    for (const fs::path& stateHome : {theirs / "state", link}) {
        zarvo_test::ScopedEnvironment state("XDG_STATE_HOME", stateHome.string().c_str());
        report();
        EXPECT_FALSE(fs::exists(theirs / "state" / "zarvo" / "deadlock.out")) << stateHome;
    }
}


#ifdef _WIN32
// The Windows log where the root of C: takes no file, as for a standard
// user: the user's local application data folder, said once.
class WindowsLogPlaceTest : public WatchdogTest {
protected:
    void SetUp() override {
        WatchdogTest::SetUp();
        appData_ = uniqueDirectoryIn(fs::temp_directory_path());
        localAppData_ = std::make_unique<zarvo_test::ScopedEnvironment>("LOCALAPPDATA", appData_.string().c_str());
        zarvo_windows_refuse_fixed_deadlock_log(1);
        zarvo_internal::forgetDeadlockLogNotice();
    }
    void TearDown() override {
        zarvo_windows_refuse_fixed_deadlock_log(0);
        zarvo_internal::forgetDeadlockLogNotice();
        localAppData_.reset();
        std::error_code error;
        fs::remove_all(appData_, error);
        WatchdogTest::TearDown();
    }
    static void report() {
        ScriptedObject object("place", {kTimeout, 0}, [](int) {});
        OrvWatchdog::watchedDispatchLock(object, 1);
    }
    static std::string contentOf(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::path appData_;
    std::unique_ptr<zarvo_test::ScopedEnvironment> localAppData_;
};

TEST_F(WindowsLogPlaceTest, GoesToTheLocalApplicationDataFolderAndSaysSoOnce) {
    testing::internal::CaptureStderr();
    report();
    report();
    const std::string graphWritten = zarvo_internal::writeDeadlockGraph("DEADLOCK\n");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(logExists());
    const fs::path folder = appData_ / "zarvo";
    logPath_ = folder / "deadlock.out";
    EXPECT_TRUE(logHolds("place", 0)) << readLog();
    EXPECT_EQ(graphWritten, (folder / "deadlock.graph").string());
    EXPECT_EQ(contentOf(folder / "deadlock.graph"), "DEADLOCK\r\n");
    const std::string where = folder.string() + "\\deadlock.out";
    EXPECT_EQ(said.find("zarvo: c:/deadlock.out cannot be written"), 0u) << said;
    EXPECT_NE(said.find(where), std::string::npos) << said;
    EXPECT_EQ(said.find("zarvo:", 1), std::string::npos) << said;
}

TEST_F(WindowsLogPlaceTest, AGraphThatNoPlaceTakesIsNotClaimed) {
    // A file where the folder would be made.
    std::ofstream(appData_ / "zarvo") << "not a folder\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(zarvo_internal::writeDeadlockGraph("DEADLOCK\n"), "");
    report();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("zarvo: the deadlock graph is not written"), 0u) << said;
    EXPECT_FALSE(logExists());
}
#endif

}  // namespace
