// zarvo-locks, the viewer of the user's named objects on Linux: run beside
// this suite against processes that own a named mutex (recursively), died
// holding one, or hold a handle only, against files in the shared-memory
// folder that are not the library's or are another user's, against a page
// cut short and restored while it reads, against names outside UTF-8, and
// against what dead processes left, which --clear removes. Windows keeps
// names in its kernel and has no such tool: the suite skips there.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/child_process.h"
#include "support/named_pages.h"
#include "support/test_support.h"

namespace {

#ifndef _WIN32
// Keeps this suite's object names apart from those of the other suites.
const char kNamePrefix[] = "zarvo-locks";
using zarvo_test::uniqueName;


std::string toolPath() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self(path, length > 0 ? static_cast<size_t>(length) : 0);
    return self.substr(0, self.find_last_of('/') + 1) + "zarvo-locks";
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

ToolRun runTool(const std::string& arguments) {
    ToolRun run;
    char errorFile[] = "/tmp/zarvo-locks-test-XXXXXX";
    int errorFd = mkstemp(errorFile);
    if (errorFd < 0) return run;
    close(errorFd);
    const std::string command = "'" + toolPath() + "' " + arguments + " 2>'" + errorFile + "'";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t length; (length = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, length);
        int status = pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (FILE* errors = std::fopen(errorFile, "r")) {
        char buffer[4096];
        for (size_t length; (length = fread(buffer, 1, sizeof buffer, errors)) > 0;) run.err.append(buffer, length);
        std::fclose(errors);
    }
    unlink(errorFile);
    return run;
}

// The fields of the line that lists `name`, or none.
std::vector<std::string> lineOf(const std::string& out, const std::string& name) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        if (fields.size() == 8 && fields[7] == name) return fields;
    }
    return {};
}

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool validUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        uint32_t point = length == 1 ? c : c & (0x7fu >> length);
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 2) return false;
            point = (point << 6) | (next & 0x3fu);
        }
        const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < least[length] || point > 0x10ffff || (point >= 0xd800 && point < 0xe000)) return false;
        i += length;
    }
    return true;
}

#endif

TEST(ZarvoLocks, ShowsOwnersCountsAbandonmentsAndHoldersLineByLineAndAsJson) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    const std::string owned = uniqueName(kNamePrefix, "owned");
    const std::string dead = uniqueName(kNamePrefix, "dead");
    const std::string handle = uniqueName(kNamePrefix, "handle");
    const std::string event = uniqueName(kNamePrefix, "event");

    zarvo_test::ChildProcess owner("named_mutex_holder", {"count", owned, "3"});
    ASSERT_TRUE(owner.started());
    std::istringstream ids(owner.readLine());
    std::string ownerPid, ownerTid;
    ids >> ownerPid >> ownerTid;
    ASSERT_FALSE(ownerTid.empty());

    HANDLE deadHandle = CreateMutexA(nullptr, FALSE, dead.c_str());
    {
        zarvo_test::ChildProcess dying("named_mutex_holder", {"abandon", dead});
        ASSERT_TRUE(dying.started());
        ASSERT_EQ("0", dying.readLine());
        dying.kill();
        dying.wait();
    }
    zarvo_test::ChildProcess prober("named_mutex_holder", {"probe", handle});
    ASSERT_TRUE(prober.started());
    ASSERT_EQ("0", prober.readLine());
    HANDLE handleHandle = CreateMutexA(nullptr, FALSE, handle.c_str());
    HANDLE eventHandle = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
    ASSERT_TRUE(deadHandle && handleHandle && eventHandle);

    const std::string names = owned + " " + dead + " " + handle + " " + event;
    ToolRun listed = runTool(names);
    EXPECT_EQ(0, listed.status) << listed.err;
    EXPECT_EQ("", listed.err);
    using Fields = std::vector<std::string>;
    EXPECT_EQ((Fields{"mutex", "owned", ownerPid, ownerTid, "3", "no", "1", owned}), lineOf(listed.out, owned));
    EXPECT_EQ((Fields{"mutex", "free", "-", "-", "-", "yes", "1", dead}), lineOf(listed.out, dead));
    EXPECT_EQ((Fields{"mutex", "free", "-", "-", "-", "no", "2", handle}), lineOf(listed.out, handle));
    EXPECT_EQ((Fields{"event", "-", "-", "-", "-", "-", "1", event}), lineOf(listed.out, event));
    EXPECT_EQ(0u, listed.out.find("KIND "));

    // The whole folder lists the same lines (with whatever else the user
    // has open).
    ToolRun all = runTool("");
    EXPECT_EQ(0, all.status);
    EXPECT_EQ(lineOf(listed.out, owned), lineOf(all.out, owned));
    EXPECT_EQ(lineOf(listed.out, dead), lineOf(all.out, dead));

    ToolRun json = runTool("--json " + owned + " " + dead + " Global\\\\" + handle);
    EXPECT_EQ(0, json.status);
    EXPECT_EQ("[\n  {\"name\": \"" + owned + "\", \"kind\": \"mutex\", \"state\": \"owned\", \"ownerPid\": " +
                  ownerPid +
                  ", \"ownerTid\": " + ownerTid + ", \"count\": 3, \"abandoned\": false, \"holders\": 1},\n"
                  "  {\"name\": \"" + dead + "\", \"kind\": \"mutex\", \"state\": \"free\", \"ownerPid\": null, "
                  "\"ownerTid\": null, \"count\": null, \"abandoned\": true, \"holders\": 1}\n]\n",
              json.out);
    // "Global\" names another object, which does not exist.
    EXPECT_NE(std::string::npos, json.err.find("no object of that name: Global\\" + handle));

    // Reading took nothing: the owner still owns it, the abandonment is
    // still there for the next taker.
    HANDLE ownedHandle = CreateMutexA(nullptr, FALSE, owned.c_str());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(ownedHandle, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_ABANDONED), WaitForSingleObject(deadHandle, 0));
    EXPECT_TRUE(ReleaseMutex(deadHandle));
    owner.writeLine("end");
    EXPECT_EQ(0, owner.wait());
    prober.writeLine("end");
    EXPECT_EQ(0, prober.wait());
    for (HANDLE h : {ownedHandle, deadHandle, handleHandle, eventHandle}) CloseHandle(h);
#endif
}

TEST(ZarvoLocks, SkipsWhatIsNotTheUsersOwnWithANote) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    const std::string foreign = uniqueName(kNamePrefix, "foreign");
    const std::string foreignFile = zarvo_test::pageOf(foreign);
    zarvo_test::plantFile(foreignFile, std::string(4096, 'x'));
    const std::string stray = std::string(zarvo_posix::kSharedMemoryFolder) + "/zarvo-" +
                              std::to_string(geteuid()) + "-" + uniqueName(kNamePrefix, "stray");
    zarvo_test::plantFile(stray, "stray");

    const std::string other = uniqueName(kNamePrefix, "other");
    HANDLE otherHandle = CreateMutexA(nullptr, FALSE, other.c_str());
    ASSERT_NE(nullptr, otherHandle);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, chown(zarvo_test::pageOf(other).c_str(), 65534, 65534));
    }

    ToolRun all = runTool("");
    EXPECT_EQ(0, all.status);
    EXPECT_NE(std::string::npos, all.err.find("skipped " + foreignFile + ": not a segment of this version"))
        << all.err;
    EXPECT_NE(std::string::npos, all.err.find("skipped " + stray + ": not a segment of the library")) << all.err;
    EXPECT_TRUE(lineOf(all.out, foreign).empty());
    if (root) {
        const std::string otherFile = zarvo_test::pageOf(other);
        EXPECT_NE(std::string::npos, all.err.find("skipped " + otherFile + ": it belongs to another user"))
            << all.err;
        EXPECT_TRUE(lineOf(all.out, other).empty());
        EXPECT_EQ(0, chown(zarvo_test::pageOf(other).c_str(), 0, 0));
    }
    EXPECT_EQ(1u, lineOf(runTool(other).out, other).size() / 8);
    CloseHandle(otherHandle);
    unlink(foreignFile.c_str());
    unlink(stray.c_str());

    EXPECT_EQ(2, runTool("--no-such-option").status);
    EXPECT_EQ(2, runTool(std::string(300, 'n')).status);
    ToolRun help = runTool("--help");
    EXPECT_EQ(0, help.status);
    EXPECT_NE(std::string::npos, help.out.find("Exit status: 0 when it listed, 1 when"));
#endif
}

TEST(ZarvoLocks, APageCutShortWhileItReadsIsSkippedNotFatal) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    const std::string name = uniqueName(kNamePrefix, "cut");
    // Held by a child that does not touch its page while it waits.
    zarvo_test::ChildProcess holder("named_mutex_holder", {"probe", name});
    ASSERT_EQ("0", holder.readLine());
    const std::string file = zarvo_test::pageOf(name);
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::atomic<bool> done{false};
    std::thread cutter([&] {
        while (!done.load()) {
            EXPECT_EQ(0, ftruncate(fd, 0));
            EXPECT_EQ(0, ftruncate(fd, 4096));
        }
    });
    for (int run = 0; run < 20; ++run) {
        ToolRun listed = runTool(name);
        EXPECT_EQ(0, listed.status) << "run " << run << ": " << listed.err;
    }
    done.store(true);
    cutter.join();
    close(fd);
    holder.kill();
    holder.wait();
    unlink(file.c_str());
#endif
}

TEST(ZarvoLocks, JsonIsValidUtf8WhateverTheBytesOfANameAre) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    const struct {
        std::string stem;  // the name's bytes after the suite's prefix
        std::string json;  // as --json writes them
    } cases[] = {
        {"caf\xe9", "caf\\u00e9"},              // CP-1252
        {"caf\xc3\xa9", "caf\xc3\xa9"},         // UTF-8, as it is
        {"x\xc3(\x80\xed\xa0\x80", "x\\u00c3(\\u0080\\u00ed\\u00a0\\u0080"},  // broken, a surrogate
        {"q\"\x7f", "q\\\"\\u007f"},  // a backslash would be a path
    };
    for (const auto& entry : cases) {
        const std::string name = uniqueName(kNamePrefix, "bytes-") + entry.stem;
        const std::string shown = uniqueName(kNamePrefix, "bytes-") + entry.json;
        HANDLE handle = CreateMutexA(nullptr, FALSE, name.c_str());
        ASSERT_NE(nullptr, handle);
        // The name goes through the shell as one quoted word.
        std::string quoted = "'";
        for (char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        ToolRun json = runTool("--json " + quoted + "'");
        EXPECT_EQ(0, json.status);
        EXPECT_NE(std::string::npos, json.out.find("\"name\": \"" + shown + "\"")) << json.out;
        EXPECT_TRUE(validUtf8(json.out)) << json.out;
        CloseHandle(handle);
    }
#endif
}

TEST(ZarvoLocks, NoNameForgesALineOfTheListing) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    const std::string stem = uniqueName(kNamePrefix, "forge-");
    const std::string name = stem + "\nDEADLOCK: 1/1 waits for x -> 1/1";
    HANDLE handle = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(nullptr, handle);
    ToolRun listed = runTool("'" + name + "'");
    EXPECT_EQ(0, listed.status) << listed.err;
    EXPECT_NE(std::string::npos, listed.out.find(stem + "\\x0aDEADLOCK: ")) << listed.out;
    EXPECT_EQ(std::string::npos, listed.out.find("\nDEADLOCK")) << listed.out;
    CloseHandle(handle);
#endif
}

TEST(ZarvoLocks, ReportsWhatDeadProcessesLeftAndClearsItOnlyWhenAsked) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    const std::string foreign = zarvo_test::pageOf(uniqueName(kNamePrefix, "left-foreign"));
    zarvo_test::plantFile(foreign, std::string(4096, 'x'));
    const std::string kept = uniqueName(kNamePrefix, "left-kept");
    HANDLE keptHandle = CreateMutexA(nullptr, FALSE, kept.c_str());
    ASSERT_NE(nullptr, keptHandle);
    struct stat status {};
    // A leftover may go with the sweep of another process before the tool
    // sees it or clears it: then a new one is made. Other suites sweep as
    // often as they like (one sweeps without pause until its own leftovers
    // are gone, which takes long in a folder of many names), so new ones are
    // made until one was seen through or far more time passed than any run
    // of sweeps takes.
    bool found = false, cleared = false;
    const auto attemptsEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int attempt = 0; !(found && cleared) && std::chrono::steady_clock::now() < attemptsEnd; ++attempt) {
        const std::string name = uniqueName(kNamePrefix, "left-" + std::to_string(attempt));
        {
            zarvo_test::ChildProcess child("named_mutex_holder", {"abandon", name});
            ASSERT_EQ("0", child.readLine());
            child.kill();
            child.wait();
        }
        const std::string file = zarvo_test::pageOf(name);
        ToolRun look = runTool(name);
        EXPECT_EQ(0, look.status);
        const bool noted = look.err.find("found " + file + ": left by processes that ended") != std::string::npos;
        const bool stays = stat(file.c_str(), &status) == 0;
        // Noted, and left where it was; or swept by another process first.
        EXPECT_TRUE(noted || !stays) << look.err;
        if (!noted || !stays) continue;
        found = true;
        ToolRun clear = runTool("--clear");
        EXPECT_EQ(0, clear.status);
        const bool removed = clear.err.find("removed " + file + ": left by processes that ended") != std::string::npos;
        EXPECT_NE(0, stat(file.c_str(), &status));
        cleared = removed;
    }
    EXPECT_TRUE(found && cleared);
    // What is not a leftover stays.
    EXPECT_EQ(0, stat(foreign.c_str(), &status));
    EXPECT_EQ(0, stat(zarvo_test::pageOf(kept).c_str(), &status));
    EXPECT_EQ(1u, lineOf(runTool(kept).out, kept).size() / 8);
    unlink(foreign.c_str());
    CloseHandle(keptHandle);
#endif
}

}  // namespace
