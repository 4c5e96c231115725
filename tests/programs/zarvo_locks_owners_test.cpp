// zarvo-locks's listing of named mutexes against processes that hold one,
// that ended holding one, and (Windows) whose board says it was made by a
// process that started at another time than the one that runs under its
// id, as when ids are reused: the owner comes only from a board of the
// process that runs. Each case names its mutexes for itself, since other
// cases run beside it.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/environment.h"
#include "support/polling.h"
#include "support/test_support.h"

namespace {

using zarvo_test::ChildProcess;
using zarvo_test::eventually;
using zarvo_test::runProgram;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The thread id of the wait of process `pid` on the object `object`, as
// zarvo-locks --waits --json gives it; "" when there is none.
std::string waitingThread(const std::string& pid, const std::string& object) {
    const std::string out = runProgram("zarvo-locks", {"--waits", "--json", pid}).out;
    const std::string head = "{\"pid\": " + pid + ", \"tid\": ";
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        const size_t line = out.find('\n', at);
        if (!contains(out.substr(at, line - at), "\"object\": \"" + object + "\"")) continue;
        const size_t start = at + head.size();
        return out.substr(start, out.find(',', start) - start);
    }
    return "";
}

// A process of tests/children/deadlock_maker.cpp or another child that says
// "ready <pid>" once it holds what it holds; `said` is what it wrote before.
struct Ready {
    Ready(const std::string& child, const std::vector<std::string>& arguments, bool errors = false)
        : process(ChildProcess::Program{"zarvo_child_" + child, errors}, arguments) {
        for (std::string line = process.readLine(); !line.empty(); line = process.readLine()) {
            if (line.compare(0, 6, "ready ") == 0) {
                pid = line.substr(6);
                break;
            }
            said += line + "\n";
        }
    }
    std::string said;
    ChildProcess process;
    std::string pid;
};

TEST(ZarvoLocksOwners, ANamedMutexIsListedWithTheProcessAndThreadThatHoldIt) {
    const std::string name = zarvo_test::uniqueName("owners", "held");
    Ready holder("deadlock_maker", {"hold", name});
    ASSERT_FALSE(holder.pid.empty());
    // The holding thread then sleeps on an event, where --waits names it.
    std::string tid;
    ASSERT_TRUE(eventually([&] {
        tid = waitingThread(holder.pid, "board.never");
        return !tid.empty();
    }));
    const zarvo_test::ProgramRun run = runProgram("zarvo-locks", {"--json", name});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, "{\"name\": \"" + name + "\", \"kind\": \"mutex\", \"state\": \"owned\", \"ownerPid\": " +
                                      holder.pid + ", \"ownerTid\": " + tid + ", \"count\": 1, \"abandoned\": false"))
        << run.out;
    const zarvo_test::ProgramRun text = runProgram("zarvo-locks", {name});
    EXPECT_TRUE(contains(text.out, " " + holder.pid + " ") && contains(text.out, " " + tid + " ")) << text.out;
}

TEST(ZarvoLocksOwners, AMutexWhoseOwnerEndedHoldingItIsListedAbandoned) {
    const std::string name = zarvo_test::uniqueName("owners", "abandoned");
    // A handle of this process's keeps the mutex after its owner's end.
    OrvNamedMutex kept{OrvString(name.c_str())};
    ChildProcess owner("named_mutex_holder", {"abandon", name});
    ASSERT_EQ(owner.readLine(), "0");
    owner.writeLine("end");
    EXPECT_EQ(owner.wait(), 0);
    const zarvo_test::ProgramRun run = runProgram("zarvo-locks", {"--json", name});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, "\"state\": \"free\", \"ownerPid\": null, \"ownerTid\": null, \"count\": null, "
                                  "\"abandoned\": true"))
        << run.out;
}

TEST(ZarvoLocksOwners, ABoardOfAnotherStartTimeThanItsProcessIsNotTakenForTheHolder) {
    if (!zarvo_test::windowsBackEnd()) GTEST_SKIP() << "Windows boards record the start time this case changes";
    const std::string name = zarvo_test::uniqueName("owners", "reused");
    Ready holder("board_seams_internal", {"stale", name});
    ASSERT_FALSE(holder.pid.empty());
    const zarvo_test::ProgramRun run = runProgram("zarvo-locks", {"--json", name});
    EXPECT_TRUE(contains(run.out, "\"state\": \"owned\", \"ownerPid\": null, \"ownerTid\": null, \"count\": 1"))
        << run.out;
    const zarvo_test::ProgramRun waits = runProgram("zarvo-locks", {"--waits", holder.pid});
    EXPECT_EQ(waits.status, 0);
    EXPECT_FALSE(contains(waits.out, "\n" + holder.pid + " ")) << waits.out;
}

// A board whose name another process took first: the process says so once,
// on standard error, keeps a private board that its own report reads, and
// the boards of the session show nothing false of it.
TEST(ZarvoLocksOwners, AProcessWhoseBoardNameIsTakenSaysSoAndKeepsAPrivateBoard) {
    if (!zarvo_test::windowsBackEnd()) GTEST_SKIP() << "Linux boards have no name to take";
    const std::string name = zarvo_test::uniqueName("owners", "taken");
    Ready holder("board_seams_internal", {"taken", name}, true);
    ASSERT_FALSE(holder.pid.empty()) << holder.said;
    EXPECT_EQ(holder.said, "zarvo: this process's wait board is private (the name is taken: Local\\zarvo-waits-" +
                               holder.pid +
                               "); other processes do not see its waits or the mutexes it holds\n");
    std::string report;
    EXPECT_TRUE(eventually([&] {
        holder.process.writeLine("report");
        report.clear();
        for (std::string line = holder.process.readLine(); line != "end" && !line.empty();
             line = holder.process.readLine())
            report += line + "\n";
        return contains(report, "seams.never");
    })) << report;
    EXPECT_FALSE(contains(report, "zarvo:")) << report;
    const zarvo_test::ProgramRun waits = runProgram("zarvo-locks", {"--waits", holder.pid});
    EXPECT_FALSE(contains(waits.out, "seams.never")) << waits.out;
}

}  // namespace
