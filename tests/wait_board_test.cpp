// The wait board: deadlocks made on purpose in child processes (which the
// tests kill), read through OrvSyncObject::getWaitReport in the process
// itself and, on Linux, through zarvo-locks --waits from outside; and the
// standing waits that are no deadlock.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/child_process.h"
#include "support/environment.h"
#include "support/polling.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using zarvo_test::ChildProcess;
using zarvo_test::eventually;

// A child of tests/children/deadlock_maker.cpp, started and ready.
struct Maker {
    explicit Maker(const std::vector<std::string>& arguments) : process("deadlock_maker", arguments) {
        const std::string ready = process.readLine();
        if (ready.compare(0, 6, "ready ") == 0) pid = ready.substr(6);
    }
    // The child's own report.
    std::string report() {
        process.writeLine("report");
        std::string text;
        for (std::string line = process.readLine(); line != "end" && !line.empty(); line = process.readLine())
            text += line + "\n";
        return text;
    }
    ChildProcess process;
    std::string pid;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The report's line that begins with `start`, or "".
std::string lineStarting(const std::string& text, const std::string& start) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, start.size(), start) == 0) return line;
    return "";
}

// The objects of a DEADLOCK line in order, from its lowest member.
std::vector<std::string> cycleObjects(const std::string& line) {
    std::vector<std::string> objects;
    const std::string marker = " waits for ";
    for (size_t at = line.find(marker); at != std::string::npos; at = line.find(marker, at + 1)) {
        const size_t start = at + marker.size();
        objects.push_back(line.substr(start, line.find(" -> ", start) - start));
    }
    return objects;
}

using ToolRun = zarvo_test::ProgramRun;

// zarvo-locks --waits with the arguments, which are words apart: its
// standard output, with its standard error after it when `errors`.
ToolRun waits(const std::string& arguments, bool errors = false) {
    std::vector<std::string> words{"--waits"};
    std::istringstream split(arguments);
    for (std::string word; split >> word;) words.push_back(word);
    return zarvo_test::runProgram("zarvo-locks", words, errors);
}

// Cycles among the threads of one process, each with the objects its
// members wait for, from the lowest thread id on.
struct InProcessCycle {
    const char* shape;
    std::vector<std::vector<std::string>> rotations;  // the cycle as it may start
};

TEST(WaitBoard, NamesEveryCycleAmongTheThreadsOfAProcess) {
    const InProcessCycle cases[] = {
        {"two", {{"board.second", "board.first"}, {"board.first", "board.second"}}},
        // The thread made first holds the critical section and waits for the
        // mutex; the read-write section's writer lock goes by the section's
        // name.
        {"three",
         {{"board.mutex", "board.table", "board.section"},
          {"board.table", "board.section", "board.mutex"},
          {"board.section", "board.mutex", "board.table"}}},
        // A thread that owns 17 objects lists the first 16 it took.
        {"owns17-2", {{"board.first", "board.own2"}, {"board.own2", "board.first"}}},
#ifndef _WIN32
        // The 17th, which it could not list, by the owner that its waiter saw.
        {"owns17-17", {{"board.first", "board.own17"}, {"board.own17", "board.first"}}},
#endif
        // Slots of threads that slept and ended are free for new ones.
        {"after-many", {{"board.second", "board.first"}, {"board.first", "board.second"}}},
    };
    for (const InProcessCycle& shape : cases) {
        SCOPED_TRACE(shape.shape);
        Maker maker({shape.shape});
        ASSERT_FALSE(maker.pid.empty());
        std::string report;
        ASSERT_TRUE(eventually([&] {
            report = maker.report();
            return contains(report, "DEADLOCK:");
        })) << report;
        const std::vector<std::string> objects = cycleObjects(lineStarting(report, "DEADLOCK:"));
        bool known = false;
        for (const std::vector<std::string>& rotation : shape.rotations) known = known || rotation == objects;
        EXPECT_TRUE(known) << report;
        EXPECT_TRUE(contains(lineStarting(report, "DEADLOCK:"), maker.pid + "/")) << report;
        const ToolRun run = waits(maker.pid);
        EXPECT_EQ(run.status, 3) << run.out;
        EXPECT_EQ(cycleObjects(lineStarting(run.out, "DEADLOCK:")), objects) << run.out;
        const ToolRun json = waits("--json " + maker.pid);
        EXPECT_EQ(json.status, 3);
        EXPECT_TRUE(contains(json.out, "\"cycles\": [\n  [{\"pid\": " + maker.pid)) << json.out;
        EXPECT_TRUE(contains(json.out, "\"wait\": \"one\"")) << json.out;
        // Each wait's site lies in the maker's code: by its function and line
        // where its debug information tells them, else by module and offset.
        if (std::string(shape.shape) == "two") {
            EXPECT_FALSE(contains(json.out, "\"site\": null")) << json.out;
            EXPECT_TRUE(contains(json.out, "deadlock_maker")) << json.out;
        }
    }
}

// Standing waits that are no deadlock: the report lists them, and a chain
// that ends in an event is called blocked.
struct NotADeadlock {
    const char* shape;
    const char* blockedLineEnd;  // the end of the BLOCKED line
    const char* ownedLinePart;   // a part of the held mutex's line, or ""
};

TEST(WaitBoard, CallsNoStandingWaitADeadlockThatIsNone) {
    const NotADeadlock cases[] = {
        {"event", "waits for board.never (event, nobody owns it)", " 1  board.held"},
        {"recursive", "waits for board.never (event, nobody owns it)", " 2  board.held"},
        // A reader who asks to write holds the writer lock and waits for the
        // readers to leave, which its own read keeps from happening: blocked
        // on itself.
        {"reader", "waits for board.table (read-write section, for its readers to leave)", ""},
    };
    for (const NotADeadlock& shape : cases) {
        SCOPED_TRACE(shape.shape);
        Maker maker({shape.shape});
        ASSERT_FALSE(maker.pid.empty());
        std::string report;
        ASSERT_TRUE(eventually([&] {
            report = maker.report();
            return contains(report, "BLOCKED:") && (!*shape.ownedLinePart || contains(report, shape.ownedLinePart));
        })) << report;
        EXPECT_FALSE(contains(report, "DEADLOCK")) << report;
        EXPECT_TRUE(contains(lineStarting(report, "BLOCKED:"), shape.blockedLineEnd)) << report;
        const ToolRun run = waits(maker.pid);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(contains(lineStarting(run.out, "BLOCKED:"), shape.blockedLineEnd)) << run.out;
        // An object nobody owns has no owner fields.
        const ToolRun json = waits("--json " + maker.pid);
        EXPECT_TRUE(contains(json.out, "\"ownerPid\": null, \"ownerTid\": null, \"count\": null,")) << json.out;
        EXPECT_TRUE(contains(json.out, "\"cycles\": [], \"blocked\": [\n  {\"threads\": [{\"pid\": " + maker.pid))
            << json.out;
        // No note, but for the one of other users' files named as boards,
        // which is shown whatever processes are asked for and which other
        // suites may plant meanwhile.
        static const std::regex noOwnNotes(
            R"(\], "notes": \[(\s*\{"pid": 0, "note": "foreign", "count": [0-9]+\}\s*)?\]\}\s*$)");
        EXPECT_TRUE(std::regex_search(json.out, noOwnNotes)) << json.out;
    }
}

#ifndef _WIN32
// The name files of the boards of process `pid`.
std::vector<fs::path> boardNames(const std::string& pid) {
    std::vector<fs::path> names;
    const std::string prefix = "zarvo-" + std::to_string(geteuid()) + "-waits-" + pid + "-";
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/dev/shm", error))
        if (entry.path().filename().string().compare(0, prefix.size(), prefix) == 0) names.push_back(entry.path());
    return names;
}

// A name of process `pid`'s board that is not the one its process made.
fs::path plantedName(const std::string& pid) {
    return fs::path("/dev/shm") / ("zarvo-" + std::to_string(geteuid()) + "-waits-" + pid + "-00000000deadbeef");
}

// Whether the text is valid UTF-8 and holds no byte below 0x20 inside a
// string: what a JSON reader needs of the tool's bytes.
bool cleanJsonText(const std::string& text) {
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' && (i == 0 || text[i - 1] != '\\')) inString = !inString;
        if (inString && c < 0x20) return false;
        if (c < 0x80) continue;
        size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
        i += length - 1;
    }
    return !inString;
}

// The path of the board that a name file says process `pid` has, or "".
std::string boardPathOf(const std::string& pid, const fs::path& name) {
    const int nameFile = open(name.c_str(), O_RDONLY);
    int32_t fields[4] = {};
    const bool read = nameFile >= 0 && pread(nameFile, fields, sizeof fields, 0) == sizeof fields;
    if (nameFile >= 0) close(nameFile);
    return read ? "/proc/" + pid + "/fd/" + std::to_string(fields[3]) : "";
}

// The running maker's own name file (a name that an earlier process with
// its id left may lie beside it until a reading removes it).
fs::path liveName(const std::string& pid) {
    for (const fs::path& name : boardNames(pid)) {
        char target[256] = {};
        const std::string board = boardPathOf(pid, name);
        if (!board.empty() && readlink(board.c_str(), target, sizeof target - 1) > 0 &&
            std::strstr(target, "memfd:zarvo-waits"))
            return name;
    }
    return {};
}

// The maker's board itself, as another process of the user may open it.
int openBoardOf(const std::string& pid, int flags) {
    const fs::path name = liveName(pid);
    return name.empty() ? -1 : open(boardPathOf(pid, name).c_str(), flags);
}
#endif

TEST(WaitBoard, FollowsACycleThroughNamedMutexesOfTwoProcesses) {
    const std::string a = zarvo_test::uniqueName("board", "a");
    const std::string b = zarvo_test::uniqueName("board", "b");
    struct Shape {
        std::vector<std::string> first;
        size_t members;
    };
    // Two processes on two named mutexes; then one process's thread holding
    // named A and waiting for a local mutex whose owner waits for named B,
    // held by the other process, which waits for A.
    const Shape shapes[] = {{{"named", a, b}, 2}, {{"chain", a, b}, 3}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.first[0]);
        Maker first(shape.first);
        Maker second({"named", b, a});
        ASSERT_FALSE(first.pid.empty());
        ASSERT_FALSE(second.pid.empty());
        first.process.writeLine("go");
        second.process.writeLine("go");
        ToolRun run;
        ASSERT_TRUE(eventually([&] {
            run = waits(first.pid + " " + second.pid);
            return run.status == 3;
        })) << run.out;
        const std::string cycle = lineStarting(run.out, "DEADLOCK:");
        EXPECT_EQ(cycleObjects(cycle).size(), shape.members) << run.out;
        EXPECT_TRUE(contains(cycle, " " + first.pid + "/") && contains(cycle, " " + second.pid + "/")) << run.out;
        EXPECT_TRUE(contains(cycle, "waits for " + a) && contains(cycle, "waits for " + b)) << run.out;
        EXPECT_EQ(contains(cycle, "waits for board.local"), shape.members == 3) << run.out;
        // Without process ids, every process of the user is looked at.
        EXPECT_TRUE(contains(waits("").out, "DEADLOCK: " + cycle.substr(10, 12)));
        // One member's PID shows the whole cycle, the other process's wait
        // included; a PID outside it shows none of it.
        const ToolRun one = waits(second.pid);
        EXPECT_EQ(one.status, 3) << one.out;
        EXPECT_EQ(lineStarting(one.out, "DEADLOCK:"), cycle) << one.out;
        EXPECT_TRUE(contains(one.out, "\n" + first.pid + " ")) << one.out;
        const ToolRun outside = waits(std::to_string(getpid()));
        EXPECT_EQ(outside.status, 0) << outside.out;
        EXPECT_FALSE(contains(outside.out, "DEADLOCK")) << outside.out;
    }
}

TEST(WaitBoard, AnOwnerThatDiedIsNoDeadlockAndLeavesNoBoard) {
    const std::string name = zarvo_test::uniqueName("board", "dies");
    Maker holder({"hold", name});
    Maker waiter({"wait", name});
    ASSERT_FALSE(holder.pid.empty());
    ToolRun run;
    ASSERT_TRUE(eventually([&] {
        run = waits("--json " + waiter.pid);
        return contains(run.out, "\"ownerPid\": " + holder.pid);
    })) << run.out;
    EXPECT_EQ(run.status, 0);
    holder.process.kill();
    EXPECT_EQ(holder.process.wait(), -1);
    EXPECT_EQ(waiter.process.readLine(), "got 128");
    run = waits(holder.pid);
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(contains(run.out, holder.pid + " ")) << run.out;
#ifdef _WIN32
    // The kernel removed the section with the process's last handle.
    const std::string board = "Local\\zarvo-waits-" + holder.pid;
    HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, board.c_str());
    EXPECT_EQ(section, nullptr) << board;
    if (section) CloseHandle(section);
#else
    EXPECT_TRUE(boardNames(holder.pid).empty());
#endif
}

#ifndef _WIN32
// Damage that other processes of the user, or other users, do to a board
// or beside it: the tool notes it and lists nothing false, its JSON stays
// clean, and the board's process lives on and sleeps again.
TEST(WaitBoard, DamageIsNotedNeverListedAndKillsNoProcess) {
    struct Damage {
        const char* label;
        // Applied to the running maker; false when it cannot be done here.
        bool (*apply)(const std::string& pid);
        bool listed;       // the maker's waits are still listed
        const char* note;  // the note expected in the JSON, or ""
    };
    const Damage cases[] = {
        {"random bytes after the header",
         [](const std::string& pid) {
             const int fd = openBoardOf(pid, O_RDWR);
             std::vector<unsigned char> bytes(8192);
             std::mt19937 random(7);
             for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
             const bool done = fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), 32) == 8192;
             if (fd >= 0) close(fd);
             return done;
         },
         false, "damaged"},
        // The board cannot be cut short, by its own user either.
        {"truncation of the board",
         [](const std::string& pid) {
             const int fd = openBoardOf(pid, O_RDWR);
             const bool refused = fd >= 0 && ftruncate(fd, 4096) != 0 && ftruncate(fd, 0) != 0;
             if (!refused) std::printf("board %d: %s\n", fd, std::strerror(errno));
             if (fd >= 0) close(fd);
             return refused;
         },
         true, ""},
        {"truncation of its name",
         [](const std::string& pid) {
             const fs::path name = liveName(pid);
             return !name.empty() && truncate(name.c_str(), 7) == 0;
         },
         false, "skipped"},
        {"a link at a name",
         [](const std::string& pid) {
             const fs::path name = liveName(pid);
             return !name.empty() && symlink(name.c_str(), plantedName(pid).c_str()) == 0;
         },
         true, "skipped"},
        {"a FIFO at a name", [](const std::string& pid) { return mkfifo(plantedName(pid).c_str(), 0600) == 0; },
         true, "skipped"},
        {"a huge file at a name",
         [](const std::string& pid) {
             const int fd = open(plantedName(pid).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             const bool done = fd >= 0 && ftruncate(fd, off_t{1} << 40) == 0;
             if (fd >= 0) close(fd);
             return done;
         },
         true, "skipped"},
        {"another owner's copy of a name",
         [](const std::string& pid) {
             const fs::path name = liveName(pid);
             std::error_code error;
             return !name.empty() && fs::copy_file(name, plantedName(pid), error) &&
                    chown(plantedName(pid).c_str(), 4242, 4242) == 0;
         },
         true, "foreign"},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.label);
        // The maker's names as the damage left them go once the maker has
        // ended: a name cut short is of no size a reader opens or removes,
        // and would stay to be noted against the next process of its id.
        struct LeftNames {
            std::vector<fs::path> names;
            ~LeftNames() {
                std::error_code error;
                for (const fs::path& name : names) fs::remove(name, error);
            }
        } left;
        Maker maker({"event"});
        ASSERT_FALSE(maker.pid.empty());
        // Both of its threads asleep: nothing writes the board meanwhile.
        // (board.held shows among the first thread's owned objects before
        // the second thread waits for it.)
        ToolRun run;
        ASSERT_TRUE(eventually([&] {
            run = waits("--json " + maker.pid);
            return contains(run.out, "\"kind\": \"event\", \"object\": \"board.never\"") &&
                   contains(run.out, "\"kind\": \"mutex\", \"object\": \"board.held\"");
        })) << run.out;
        const bool applied = c.apply(maker.pid);
        left.names = boardNames(maker.pid);
        if (!applied) {
            std::error_code error;
            fs::remove(plantedName(maker.pid), error);
            if (std::string(c.label).find("owner") != std::string::npos) {
                std::printf("skipped %s: files cannot be given to another user here\n", c.label);
                continue;
            }
            ADD_FAILURE() << "the damage could not be done";
            continue;
        }
        run = waits("--json " + maker.pid);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(cleanJsonText(run.out)) << run.out;
        EXPECT_EQ(contains(run.out, "{\"pid\": " + maker.pid + ", \"tid\""), c.listed) << run.out;
        if (*c.note) {
            // Other users' files are noted apart from any process.
            const std::string pid = std::strcmp(c.note, "foreign") == 0 ? "0" : maker.pid;
            EXPECT_TRUE(contains(run.out, "{\"pid\": " + pid + ", \"note\": \"" + c.note + "\"")) << run.out;
        } else {
            EXPECT_FALSE(contains(run.out, "{\"pid\": " + maker.pid + ", \"note\"")) << run.out;
        }
        // The process itself lives: it reads its board and sleeps on it again.
        maker.process.writeLine("sleep");
        EXPECT_EQ(maker.process.readLine(), "slept");
        EXPECT_TRUE(contains(maker.report(), "PID")) << c.label;
        std::error_code error;
        fs::remove(plantedName(maker.pid), error);
    }
}

// A name left by a process that ended, whatever it holds (zeroes, or a name
// cut short, which no reader opens), is removed by the next reading; one of
// a running process is left alone.
TEST(WaitBoard, ANameOfAnEndedProcessIsRemoved) {
    for (const size_t size : {size_t{32}, size_t{7}}) {
        SCOPED_TRACE(size);
        const pid_t child = fork();
        if (child == 0) _exit(0);
        ASSERT_GT(child, 0);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        const std::string pid = std::to_string(child);
        {
            std::ofstream zeroes(plantedName(pid), std::ios::binary);
            zeroes << std::string(size, '\0');
        }
        fs::permissions(plantedName(pid), fs::perms::owner_read | fs::perms::owner_write);
        waits("");
        EXPECT_FALSE(fs::exists(plantedName(pid)));
    }
}
#endif

// A deadlocked process killed: its board is read no more, at once.
TEST(WaitBoard, AKilledProcessShowsNoCycle) {
    Maker maker({"two"});
    ASSERT_FALSE(maker.pid.empty());
    ToolRun run;
    ASSERT_TRUE(eventually([&] {
        run = waits(maker.pid);
        return run.status == 3;
    })) << run.out;
    maker.process.kill();
    run = waits(maker.pid);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_FALSE(contains(run.out, "DEADLOCK")) << run.out;
    maker.process.wait();
}

TEST(WaitBoard, RefusesWhatIsNoProcessIdAndClearing) {
    for (const char* argument : {"-- x", "-- -1", "-- 0", "-- 12ab", "--clear"}) {
        SCOPED_TRACE(argument);
        EXPECT_EQ(waits(argument).status, 2);
    }
    // A process without a board is listed empty, and said to have none.
    const ToolRun run = waits("2147483646", true);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "zarvo-locks: process 2147483646 has no wait board")) << run.out;
}

// Mutexes taken with a finite time-out or through lockMultiple are owned
// all the same: the cycle through them is found.
TEST(WaitBoard, FindsACycleThroughMutexesTakenWithATimeOutOrThroughLockMultiple) {
    for (const char* shape : {"two-timed", "two-multiple"}) {
        SCOPED_TRACE(shape);
        Maker maker({shape});
        ASSERT_FALSE(maker.pid.empty());
        ToolRun run;
        ASSERT_TRUE(eventually([&] {
            run = waits(maker.pid);
            return run.status == 3;
        })) << run.out;
        const std::vector<std::string> objects = cycleObjects(lineStarting(run.out, "DEADLOCK:"));
        EXPECT_TRUE(objects == std::vector<std::string>({"board.first", "board.second"}) ||
                    objects == std::vector<std::string>({"board.second", "board.first"}))
            << run.out;
    }
}

// An OrvThread's name is its thread's name, which the tool shows.
TEST(WaitBoard, ShowsTheNameOfAnOrvThread) {
    Maker maker({"named-thread"});
    ASSERT_FALSE(maker.pid.empty());
    ToolRun run;
    EXPECT_TRUE(eventually([&] {
        run = waits("--json " + maker.pid);
        return contains(run.out, "\"thread\": \"board.worker\", \"kind\": \"event\", \"object\": \"board.never\"");
    })) << run.out;
}

// Two objects of one process on one name are one mutex, and one node of
// the graph: a thread holds it through the first and waits for a local
// mutex whose owner waits for it through the second.
TEST(WaitBoard, ANameOpenedTwiceInOneProcessIsOneNode) {
    const std::string name = zarvo_test::uniqueName("board", "twice");
    Maker maker({"twice", name});
    ASSERT_FALSE(maker.pid.empty());
    ToolRun run;
    ASSERT_TRUE(eventually([&] {
        run = waits(maker.pid);
        return run.status == 3;
    })) << run.out;
    const std::vector<std::string> objects = cycleObjects(lineStarting(run.out, "DEADLOCK:"));
    ASSERT_EQ(objects.size(), 2u) << run.out;
    EXPECT_TRUE(std::count(objects.begin(), objects.end(), name) == 1 &&
                std::count(objects.begin(), objects.end(), "board.local") == 1)
        << run.out;
}

// The graph file beside the deadlock log, in a state folder of the test's
// own on Linux (the fixed files on Windows), removed before and after.
class GraphFile {
    // The log's path rule refuses a folder below one that others may write
    // (a clone under /tmp, say): the working folder when it passes, else the
    // home folder.
    static fs::path trustedBase() {
        std::error_code error;
        const fs::path here = fs::current_path(error);
        for (fs::path step = here; !step.empty(); step = step.parent_path()) {
            const fs::perms perms = fs::status(step, error).permissions();
            if (error || (perms & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none)
                return zarvo_test::environmentValue("HOME");
            if (step == step.parent_path()) break;
        }
        return here;
    }

public:
    GraphFile() {
        std::error_code error;
        if (zarvo_test::windowsBackEnd()) {
            folder_ = "c:/";
        } else {
            home_ = trustedBase() / zarvo_test::uniqueName("board", "state");
            fs::create_directories(home_ / "zarvo", error);
            fs::permissions(home_, fs::perms::owner_all, error);
            fs::permissions(home_ / "zarvo", fs::perms::owner_all, error);
            state_ = std::make_unique<zarvo_test::ScopedEnvironment>("XDG_STATE_HOME", home_.string().c_str());
            folder_ = home_ / "zarvo";
        }
        fs::remove(graph(), error);
    }
    ~GraphFile() {
        std::error_code error;
        fs::remove(graph(), error);
        if (!home_.empty()) fs::remove_all(home_, error);
    }
    fs::path graph() const { return folder_ / "deadlock.graph"; }
    fs::path log() const { return folder_ / "deadlock.out"; }
    static std::string read(const fs::path& file) {
        std::ifstream in(file);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    fs::path home_;
    fs::path folder_;
    std::unique_ptr<zarvo_test::ScopedEnvironment> state_;
};

// With the eager check, a cycle is written to the graph file beside the
// deadlock log within moments, before any slice of the watchdog runs out.
TEST(WaitBoard, TheEagerCheckWritesTheGraphOfACycleAtOnce) {
    GraphFile files;
    zarvo_test::ScopedEnvironment check("ZARVO_DEADLOCK_CHECK", "1");
    Maker maker({"two"});
    ASSERT_FALSE(maker.pid.empty());
    std::string text;
    ASSERT_TRUE(eventually([&] {
        text = GraphFile::read(files.graph());
        return contains(text, "DEADLOCK");
    })) << files.graph();
    EXPECT_TRUE(contains(text, "process " + maker.pid + " thread ")) << text;
    EXPECT_TRUE(contains(text, "waits for board.first, owned by process " + maker.pid)) << text;
    EXPECT_TRUE(contains(text, "waits for board.second, owned by process " + maker.pid)) << text;
    maker.process.kill();
    maker.process.wait();
}

// A cycle that a timed wait forms and breaks again and again is never
// confirmed: the waits of two readings differ, and no graph is written.
TEST(WaitBoard, TheEagerCheckWritesNoGraphOfACycleThatKeepsBreaking) {
    GraphFile files;
    zarvo_test::ScopedEnvironment check("ZARVO_DEADLOCK_CHECK", "1");
    Maker maker({"retry"});
    ASSERT_FALSE(maker.pid.empty());
    EXPECT_EQ(maker.process.readLine(), "retried");
    EXPECT_EQ(maker.process.wait(), 0);
    EXPECT_FALSE(fs::exists(files.graph())) << GraphFile::read(files.graph());
}

// Without it, the graph comes when a slice of a watched wait runs out (here
// slices of 50 ms, through the watchdog's own loop), beside the slice's line.
TEST(WaitBoard, ASliceThatRunsOutInACycleWritesTheGraph) {
    GraphFile files;
    zarvo_test::ScopedEnvironment check("ZARVO_DEADLOCK_CHECK", nullptr);
    ChildProcess child("slice_deadlock_internal", {});
    const std::string ready = child.readLine();
    ASSERT_EQ(ready.compare(0, 6, "ready "), 0) << ready;
    const std::string pid = ready.substr(6);
    std::string text;
    ASSERT_TRUE(eventually([&] {
        text = GraphFile::read(files.graph());
        return contains(text, "DEADLOCK");
    })) << files.graph();
    EXPECT_TRUE(contains(text, "waits for slices.first, owned by process " + pid)) << text;
    EXPECT_TRUE(contains(text, "waits for slices.second, owned by process " + pid)) << text;
    EXPECT_TRUE(contains(GraphFile::read(files.log()), " Count: ")) << GraphFile::read(files.log());
    child.kill();
    child.wait();
}

}  // namespace
