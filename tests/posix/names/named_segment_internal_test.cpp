// The shared-memory pages behind names on Linux: what a process refuses to
// trust (another user's file, one that others may open, a link, a folder, a
// file that is not the library's, a page of another layout, kind or name),
// that it leaves such files as they are, and that a page goes with its last
// holder, or is made afresh when its holders all died; that dead holders never
// cost an open, however many die, that thousands of processes hold one name
// with exclusion and abandonment, that a holder is told by an identity that a
// reused process id does not share and a zombie holder counts as ended, that
// a creation never depends on a file name that another can take, and that
// what dead processes leave is swept. Windows keeps names in its kernel: the
// suite skips there.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;
#endif

#include "support/child_process.h"
#include "support/named_pages.h"
#include "support/test_support.h"

#ifndef _WIN32
extern "C" void zarvo_posix_between_named_close_and_keep(void (*hook)());
#endif

namespace {

#ifndef _WIN32
// Keeps this suite's object names apart from those of the other suites.
const char kNamePrefix[] = "zarvo-segment";
using zarvo_test::uniqueName;


bool exists(const std::string& file) {
    struct stat status {};
    return lstat(file.c_str(), &status) == 0;
}

std::string contents(const std::string& file) {
    std::string text;
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return "(none)";
    char buffer[4096];
    for (ssize_t length; (length = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(length));
    close(fd);
    return text;
}


// The bytes of the page that `name` has while this process alone holds it.
std::string pageBytesOf(const std::string& name) {
    HANDLE handle = CreateMutexA(nullptr, FALSE, name.c_str());
    EXPECT_NE(nullptr, handle);
    const std::string bytes = contents(zarvo_test::pageOf(name));
    CloseHandle(handle);
    return bytes;
}

// Another name's page whose table lock says that its owner died: taking
// that lock would change it.
std::string anotherNamesPage() {
    std::string bytes = pageBytesOf(uniqueName(kNamePrefix, "another-name"));
    const uint32_t ownerDied = 0x40000000;
    bytes.replace(offsetof(zarvo_posix::SharedSegment, tableLock), sizeof ownerDied,
                  reinterpret_cast<const char*>(&ownerDied), sizeof ownerDied);
    return bytes;
}

// A page as an older library wrote it: the magic and layout 1 in the first
// words, and shorter than a page.
std::string olderLayout() {
    std::string text(336, '\0');
    const uint32_t words[2] = {zarvo_posix::kSegmentMagic, 1};
    text.replace(0, sizeof words, reinterpret_cast<const char*>(words), sizeof words);
    return text;
}
#endif

TEST(NamedSegment, WhatIsNotTheLibrarysOwnPageIsRefusedAndLeftAlone) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    const DWORD accessDenied = static_cast<DWORD>(ERROR_ACCESS_DENIED);
    const DWORD invalidHandle = static_cast<DWORD>(ERROR_INVALID_HANDLE);
    // A link leads to a private file of the user's that holds what the
    // name's own page would, with no holder left: a process that followed it
    // would take that file as the name's page and write its slot into it.
    const std::string linkTarget =
        std::string(zarvo_posix::kSharedMemoryFolder) + "/" + uniqueName(kNamePrefix, "link-target");
    struct Case {
        const char* what;
        std::function<void(const std::string& name, const std::string& file)> plant;
        DWORD error;
        // The file whose bytes must stay as they were: the planted one, or
        // what it leads to.
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"open to others",
         [](const std::string&, const std::string& file) {
             zarvo_test::plantFile(file, std::string(4096, '\0'), 0644);
         },
         accessDenied, ""},
        {"a link to a device",
         [](const std::string&, const std::string& file) { EXPECT_EQ(0, symlink("/dev/null", file.c_str())); },
         accessDenied, ""},
        {"a link to a page-like file of the user's",
         [&linkTarget](const std::string& name, const std::string& file) {
             std::string page = pageBytesOf(name);
             const int32_t nobody = 0;
             page.replace(offsetof(zarvo_posix::SharedSegment, nameHolders), sizeof nobody,
                          reinterpret_cast<const char*>(&nobody), sizeof nobody);
             zarvo_test::plantFile(linkTarget, page);
             EXPECT_EQ(0, symlink(linkTarget.c_str(), file.c_str()));
         },
         accessDenied, linkTarget},
        {"not the library's",
         [](const std::string&, const std::string& file) { zarvo_test::plantFile(file, std::string(4096, 'x')); },
         invalidHandle, ""},
        {"an older layout",
         [](const std::string&, const std::string& file) { zarvo_test::plantFile(file, olderLayout()); },
         invalidHandle, ""},
        {"another name's page",
         [](const std::string&, const std::string& file) { zarvo_test::plantFile(file, anotherNamesPage()); },
         invalidHandle, ""},
        {"a folder", [](const std::string&, const std::string& file) { EXPECT_EQ(0, mkdir(file.c_str(), 0700)); },
         invalidHandle, ""},
        {"another user's",
         [](const std::string&, const std::string& file) {
             zarvo_test::plantFile(file, std::string(4096, '\0'));
             if (geteuid() == 0) {
                 EXPECT_EQ(0, lchown(file.c_str(), 65534, 65534));
             }
         },
         geteuid() == 0 ? accessDenied : invalidHandle, ""},
    };
    int index = 0;
    for (const Case& planted : cases) {
        SCOPED_TRACE(planted.what);
        const std::string name = uniqueName(kNamePrefix, "foreign-" + std::to_string(index++));
        const std::string file = zarvo_test::pageOf(name);
        planted.plant(name, file);
        const std::string kept = planted.kept.empty() ? file : planted.kept;
        const std::string before = contents(kept);
        for (int kind = 0; kind < 2; ++kind) {
            SetLastError(0);
            HANDLE handle = kind == 0 ? CreateMutexA(nullptr, FALSE, name.c_str())
                                      : CreateEventA(nullptr, TRUE, FALSE, name.c_str());
            EXPECT_EQ(nullptr, handle);
            EXPECT_EQ(planted.error, GetLastError());
            if (handle) CloseHandle(handle);
        }
        EXPECT_TRUE(exists(file));
        EXPECT_EQ(before, contents(kept));
        if (unlink(file.c_str()) != 0) rmdir(file.c_str());
    }
    unlink(linkTarget.c_str());
#endif
}

TEST(NamedSegment, APageGoesWithItsLastHolderOrIsMadeAfreshWhenAllDied) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    const std::string name = uniqueName(kNamePrefix, "holders");
    const std::string file = zarvo_test::pageOf(name);
    HANDLE first = CreateMutexA(nullptr, FALSE, name.c_str());
    HANDLE second = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(exists(file));
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(exists(file));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_FALSE(exists(file));

    // A child that takes the name and is killed leaves its page behind (until
    // the next use of the name or a sweep, which any creation elsewhere may
    // run meanwhile); the name is free all the same: new, and not abandoned,
    // as a name whose last handle went.
    {
        zarvo_test::ChildProcess child("named_mutex_holder", {"abandon", name});
        ASSERT_TRUE(child.started());
        ASSERT_EQ("0", child.readLine());
        child.kill();
        child.wait();
    }
    SetLastError(12345);
    HANDLE fresh = CreateMutexA(nullptr, FALSE, name.c_str());
    EXPECT_EQ(0u, GetLastError());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(fresh, 0));
    EXPECT_TRUE(ReleaseMutex(fresh));
    EXPECT_TRUE(CloseHandle(fresh));
    EXPECT_FALSE(exists(file));

    // A child that exits without closing (and owning) takes the page along.
    {
        zarvo_test::ChildProcess child("named_mutex_holder", {"count", name, "1"});
        ASSERT_TRUE(child.started());
        EXPECT_FALSE(child.readLine().empty());
        EXPECT_TRUE(exists(file));
        child.writeLine("end");
        EXPECT_EQ(0, child.wait());
    }
    EXPECT_FALSE(exists(file));

    // A remover that died between marking the page removed and unlinking it
    // left the page at its path: the name is free, and made afresh.
    {
        std::string page = pageBytesOf(name);
        const uint32_t removed = 1;
        page.replace(offsetof(zarvo_posix::SharedSegment, removed), sizeof removed,
                     reinterpret_cast<const char*>(&removed), sizeof removed);
        zarvo_test::plantFile(file, page);
        SetLastError(12345);
        HANDLE remade = CreateMutexA(nullptr, FALSE, name.c_str());
        EXPECT_EQ(0u, GetLastError());
        EXPECT_TRUE(CloseHandle(remade));
        EXPECT_FALSE(exists(file));
    }

    // Opened again while another process holds it, the page that this
    // process kept mapped since its close is the one the other uses; once
    // the other's end removed it and a third process made the name anew, an
    // open finds the new page.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the page kept mapped" : "the page made anew");
        zarvo_test::ChildProcess owner("named_mutex_holder", {"hold", name});
        ASSERT_TRUE(owner.started());
        ASSERT_EQ("0", owner.readLine());
        for (int open = 0; open < 2; ++open) {
            SetLastError(0);
            HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
            EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
            EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(mutex, 0));
            EXPECT_TRUE(CloseHandle(mutex));
        }
        owner.writeLine("unlock");
        EXPECT_EQ("1", owner.readLine());
        EXPECT_EQ(0, owner.wait());
        EXPECT_FALSE(exists(file));
    }

    // A name that another process holds as an event is not a mutex here.
    zarvo_test::ChildProcess holder("named_event_holder", {name});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ("0", holder.readLine());
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateMutexA(nullptr, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    holder.writeLine("end");
    EXPECT_EQ(0, holder.wait());
    EXPECT_FALSE(exists(file));
#endif
}

#ifndef _WIN32
// Many children of named_mutex_crowd on two shared pipes, so that thousands
// of them cost this process four descriptors.
class Crowd {
public:
    Crowd() {
        ok = pipe2(toChildren, O_CLOEXEC) == 0 && pipe2(fromChildren, O_CLOEXEC) == 0;
        char path[4096];
        ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        std::string self(path, length > 0 ? static_cast<size_t>(length) : 0);
        program = self.substr(0, self.find_last_of('/') + 1) + "zarvo_child_named_mutex_crowd";
    }
    ~Crowd() {
        for (pid_t pid : running) kill(pid, SIGKILL);
        endAll();
        for (pid_t pid : running) waitpid(pid, nullptr, 0);
        for (int fd : {toChildren[0], fromChildren[0], fromChildren[1]})
            if (fd >= 0) close(fd);
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    bool start(const std::string& mode, const std::string& name) {
        if (!ok) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChildren[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChildren[1], 1);
        std::vector<std::string> words{program, mode, name};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(&word[0]);
        argv.push_back(nullptr);
        pid_t pid = -1;
        const bool started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (started) running.insert(pid);
        return started;
    }
    // One record of some child: its kind, process id and value.
    struct Record {
        char kind = '?';
        pid_t pid = 0;
        unsigned long value = 0;
    };
    Record read() {
        char line[32];
        size_t got = 0;
        while (got < sizeof line) {
            ssize_t length = ::read(fromChildren[0], line + got, sizeof line - got);
            if (length <= 0) return Record();
            got += static_cast<size_t>(length);
        }
        Record record;
        std::istringstream fields(std::string(line, sizeof line));
        fields >> record.kind >> record.pid >> record.value;
        return record;
    }
    void command(char what) { EXPECT_EQ(1, write(toChildren[1], &what, 1)); }
    // Kills one child, as a crash would; it stays a zombie until reaped.
    void killOne(pid_t pid) { kill(pid, SIGKILL); }
    // Waits until the child has ended, without reaping it.
    static void awaitEnd(pid_t pid) {
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
    void reap(pid_t pid) {
        waitpid(pid, nullptr, 0);
        running.erase(pid);
    }
    // Ends the input: every child ends.
    void endAll() {
        if (toChildren[1] >= 0) close(toChildren[1]);
        toChildren[1] = -1;
    }
    void reapAll() {
        for (pid_t pid : running) waitpid(pid, nullptr, 0);
        running.clear();
    }

private:
    bool ok = false;
    int toChildren[2] = {-1, -1};
    int fromChildren[2] = {-1, -1};
    std::string program;
    std::set<pid_t> running;
};

// The holder slots of a page as the file holds them, for planting.
class MappedTable {
public:
    explicit MappedTable(const std::string& file) {
        int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW);
        struct stat status {};
        if (fd >= 0 && fstat(fd, &status) == 0) {
            size = static_cast<size_t>(status.st_size);
            void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            base = memory == MAP_FAILED ? nullptr : static_cast<char*>(memory);
        }
        if (fd >= 0) close(fd);
    }
    ~MappedTable() {
        if (base) munmap(base, size);
    }
    MappedTable(const MappedTable&) = delete;
    MappedTable& operator=(const MappedTable&) = delete;
    size_t slots() const {
        return size <= zarvo_posix::kSegmentSize
                   ? zarvo_posix::kPageNameHolders
                   : zarvo_posix::kPageNameHolders + (size - zarvo_posix::kSegmentSize) / sizeof(zarvo_posix::NameHolderSlot);
    }
    zarvo_posix::NameHolderSlot& slot(size_t index) {
        if (index < zarvo_posix::kPageNameHolders) return page()->nameHolders[index];
        return reinterpret_cast<zarvo_posix::NameHolderSlot*>(base + zarvo_posix::kSegmentSize)[index -
                                                                                            zarvo_posix::kPageNameHolders];
    }
    zarvo_posix::SharedSegment* page() { return reinterpret_cast<zarvo_posix::SharedSegment*>(base); }
    bool mapped() const { return base != nullptr; }

private:
    char* base = nullptr;
    size_t size = 0;
};

void plantHolder(zarvo_posix::NameHolderSlot& slot, pid_t pid, uint64_t identity) {
    slot.identity.store(identity);
    slot.pid.store(pid);
}

uint64_t identityOf(pid_t pid) {
    bool known = false;
    uint64_t identity = zarvo_posix::processIdentity(pid, known);
    EXPECT_TRUE(known && identity != 0) << pid;
    return identity;
}

// Whether opening the name here finds it held: ERROR_ALREADY_EXISTS rather
// than a new name. The handle stays open in `handle`.
bool heldElsewhere(const std::string& name, HANDLE& handle) {
    SetLastError(12345);
    handle = CreateMutexA(nullptr, FALSE, name.c_str());
    EXPECT_NE(nullptr, handle);
    return GetLastError() == static_cast<DWORD>(ERROR_ALREADY_EXISTS);
}

pid_t pidOfCountChild(zarvo_test::ChildProcess& child) {
    std::istringstream ids(child.readLine());
    long pid = 0;
    ids >> pid;
    return static_cast<pid_t>(pid);
}
#endif

TEST(NamedSegment, DeadHoldersNeverCostAnOpenWhileALiveProcessKeepsTheName) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    const std::string name = uniqueName(kNamePrefix, "dead-holders");
    HANDLE keeper = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(nullptr, keeper);
    // One after another, more than a page of holders, each killed.
    for (size_t i = 0; i < zarvo_posix::kPageNameHolders + 50; ++i) {
        zarvo_test::ChildProcess child("named_mutex_crowd", {"open", name});
        ASSERT_TRUE(child.started());
        ASSERT_EQ('R', child.readLine()[0]) << "open " << i;
        child.kill();
        child.wait();
    }
    // A storm: processes of two threads that take and give back the mutex,
    // killed and started again, while this one keeps the name.
    constexpr int kProcesses = 8;
    constexpr int kKills = 300;
    std::vector<std::unique_ptr<zarvo_test::ChildProcess>> storm;
    for (int i = 0; i < kProcesses; ++i) {
        storm.emplace_back(new zarvo_test::ChildProcess("named_mutex_crowd", {"churn", name}));
        ASSERT_EQ('R', storm.back()->readLine()[0]);
    }
    for (int kill = 0; kill < kKills; ++kill) {
        std::unique_ptr<zarvo_test::ChildProcess>& victim = storm[static_cast<size_t>(kill % kProcesses)];
        victim->kill();
        victim->wait();
        victim.reset(new zarvo_test::ChildProcess("named_mutex_crowd", {"churn", name}));
        ASSERT_EQ('R', victim->readLine()[0]) << "open after " << kill << " kills";
    }
    storm.clear();
    // Still one mutex, with exclusion: owned here, a new process is refused.
    const DWORD taken = WaitForSingleObject(keeper, 60000);
    EXPECT_TRUE(taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) << taken;
    zarvo_test::ChildProcess late("named_mutex_crowd", {"open", name});
    std::istringstream fields(late.readLine());
    char kind = '?';
    long pid = 0, result = 0;
    fields >> kind >> pid >> result;
    EXPECT_EQ('R', kind);
    EXPECT_EQ(static_cast<long>(WAIT_TIMEOUT), result);
    EXPECT_TRUE(ReleaseMutex(keeper));
    EXPECT_TRUE(CloseHandle(keeper));
#endif
}

TEST(NamedSegment, TwoThousandProcessesHoldOneNameWithExclusionAndAbandonment) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    // A child of a sanitizer build costs tens of megabytes where a plain one
    // costs a few hundred kilobytes: there, a crowd of a few table pages.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kHolders = 600;
#else
    constexpr int kHolders = 2000;
#endif
    const std::string name = uniqueName(kNamePrefix, "crowd");
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
    ASSERT_NE(nullptr, mutex);
    Crowd crowd;
    for (int i = 0; i < kHolders; ++i) ASSERT_TRUE(crowd.start("open", name)) << i;
    // All of them hold the name; none got the mutex, which this thread owns.
    int refused = 0;
    for (int i = 0; i < kHolders; ++i) {
        Crowd::Record record = crowd.read();
        ASSERT_EQ('R', record.kind) << "child " << i << " failed to open, error " << record.value;
        refused += record.value == WAIT_TIMEOUT ? 1 : 0;
    }
    EXPECT_EQ(kHolders, refused);
    zarvo_posix::SegmentSnapshot snapshot;
    ASSERT_EQ(zarvo_posix::SegmentLook::Read, zarvo_posix::lookAtSegment(zarvo_test::pageOf(name), snapshot));
    EXPECT_EQ(static_cast<uint32_t>(kHolders + 1), snapshot.nameHolders);
    // One of them waits, gets it at the release and is killed owning it: this
    // thread's next wait finds it abandoned.
    crowd.command('A');
    EXPECT_TRUE(ReleaseMutex(mutex));
    Crowd::Record owner = crowd.read();
    ASSERT_EQ('A', owner.kind);
    EXPECT_EQ(WAIT_OBJECT_0, owner.value);
    crowd.killOne(owner.pid);
    Crowd::awaitEnd(owner.pid);
    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(mutex, 60000));
    // The killed one, a zombie until reaped, no longer counts.
    ASSERT_EQ(zarvo_posix::SegmentLook::Read, zarvo_posix::lookAtSegment(zarvo_test::pageOf(name), snapshot));
    EXPECT_EQ(static_cast<uint32_t>(kHolders), snapshot.nameHolders);
    EXPECT_TRUE(snapshot.owned);
    crowd.reap(owner.pid);
    EXPECT_TRUE(ReleaseMutex(mutex));
    crowd.endAll();
    crowd.reapAll();
    // They all went; this process was the last holder.
    EXPECT_TRUE(CloseHandle(mutex));
    EXPECT_FALSE(exists(zarvo_test::pageOf(name)));
#endif
}

TEST(NamedSegment, EverySlotOfTheTableCountsUpToItsLast) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    const std::string name = uniqueName(kNamePrefix, "table-ends");
    const std::string file = zarvo_test::pageOf(name);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(nullptr, mutex);
    // The table full of a running process: the next holder grows it, from
    // one page to two and then to three (a growth that doubles the pages
    // after the first), each time by a file and a mapping of the new size.
    {
        zarvo_test::ChildProcess aside("named_mutex_holder", {"count", uniqueName(kNamePrefix, "aside"), "1"});
        const pid_t alive = pidOfCountChild(aside);
        const uint64_t identity = identityOf(alive);
        size_t planted = 1;
        for (size_t pages : {size_t{1}, size_t{2}}) {
            SCOPED_TRACE(pages);
            {
                MappedTable table(file);
                ASSERT_TRUE(table.mapped());
                for (; planted < table.slots(); ++planted) plantHolder(table.slot(planted), alive, identity);
            }
            zarvo_test::ChildProcess grower("named_mutex_holder", {"probe", name});
            ASSERT_EQ(std::to_string(ERROR_ALREADY_EXISTS), grower.readLine());
            MappedTable table(file);
            ASSERT_EQ(zarvo_posix::kPageNameHolders + pages * zarvo_posix::kSlotsPerPage, table.slots());
            grower.writeLine("end");
            EXPECT_EQ(0, grower.wait());
        }
        MappedTable table(file);
        for (size_t i = 1; i < table.slots(); ++i) table.slot(i).pid.store(0);
        // A holder in the last slot of the first page, in the first of each
        // page after it, and in the last of the table, each alone, keeps the
        // name.
        for (size_t index : {zarvo_posix::kPageNameHolders - 1, zarvo_posix::kPageNameHolders,
                             zarvo_posix::kPageNameHolders + zarvo_posix::kSlotsPerPage, table.slots() - 1}) {
            SCOPED_TRACE(index);
            plantHolder(table.slot(index), alive, identity);
            EXPECT_TRUE(CloseHandle(mutex));
            EXPECT_TRUE(heldElsewhere(name, mutex));
            table.slot(index).pid.store(0);
        }
        aside.writeLine("end");
        EXPECT_EQ(0, aside.wait());
    }
    EXPECT_TRUE(CloseHandle(mutex));
    EXPECT_FALSE(exists(file));
#endif
}

TEST(NamedSegment, AHolderIsToldByAnIdentityThatAReusedIdDoesNotShareAndAZombieHasEnded) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    // A process whose id a holder slot names, but which is not the process
    // that took the slot: the slot's identity is another's, one that began
    // in the same clock tick (as a process that reused the id at once
    // would), or one that began before it (the id's earlier process).
    const std::string name = uniqueName(kNamePrefix, "reused");
    const std::string file = zarvo_test::pageOf(name);
    const uint64_t older = identityOf(getpid());
    std::vector<std::unique_ptr<zarvo_test::ChildProcess>> pair;
    pid_t first = 0, second = 0;
    for (int attempt = 0; attempt < 50 && !second; ++attempt) {
        pair.clear();
        for (int i = 0; i < 2; ++i)
            pair.emplace_back(new zarvo_test::ChildProcess(
                "named_mutex_holder", {"count", uniqueName(kNamePrefix, "tick-" + std::to_string(i)), "1"}));
        first = pidOfCountChild(*pair[0]);
        pid_t other = pidOfCountChild(*pair[1]);
        bool known = false;
        if (zarvo_posix::processStartTime(first, known) == zarvo_posix::processStartTime(other, known))
            second = other;
    }
    ASSERT_NE(0, second) << "no two processes began in one clock tick";
    const struct {
        const char* what;
        uint64_t identity;
    } others[] = {{"began in the same tick", identityOf(second)}, {"began before it", older}};
    HANDLE mutex = nullptr;
    for (const auto& other : others) {
        SCOPED_TRACE(other.what);
        mutex = CreateMutexA(nullptr, FALSE, name.c_str());
        ASSERT_NE(nullptr, mutex);
        {
            MappedTable table(file);
            ASSERT_TRUE(table.mapped());
            plantHolder(table.slot(1), first, other.identity);
        }
        EXPECT_TRUE(CloseHandle(mutex));
        EXPECT_FALSE(exists(file));
    }
    // Its own identity keeps the name.
    mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    {
        MappedTable table(file);
        plantHolder(table.slot(1), first, identityOf(first));
    }
    EXPECT_TRUE(CloseHandle(mutex));
    EXPECT_TRUE(exists(file));
    EXPECT_TRUE(heldElsewhere(name, mutex));
    pair.clear();
    EXPECT_TRUE(CloseHandle(mutex));
    EXPECT_FALSE(exists(file));

    // Nor is a thread's id (of a running process) a holder's, and where
    // pidfs is missing the start time alone tells a reused id.
    {
        pid_t threadId = 0;
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        std::thread other([&] {
            std::unique_lock<std::mutex> hold(lock);
            threadId = static_cast<pid_t>(syscall(SYS_gettid));
            changed.notify_all();
            changed.wait(hold, [&] { return done; });
        });
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return threadId != 0; });
        }
        EXPECT_FALSE(zarvo_posix::processRuns(threadId, identityOf(getpid())));
        bool known = false;
        const uint64_t start = zarvo_posix::processStartTime(getpid(), known);
        EXPECT_TRUE(zarvo_posix::processRuns(getpid(), start));
        EXPECT_FALSE(zarvo_posix::processRuns(getpid(), start + 1));
        EXPECT_FALSE(zarvo_posix::processRuns(getpid(), start - 1));
        {
            std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        changed.notify_all();
        other.join();
    }

    // A holder that ended but is not reaped yet has ended.
    zarvo_test::ChildProcess zombie("named_mutex_holder", {"count", name, "1"});
    const pid_t pid = pidOfCountChild(zombie);
    ASSERT_NE(0, pid);
    EXPECT_TRUE(heldElsewhere(name, mutex));
    zombie.kill();
    Crowd::awaitEnd(pid);
    zarvo_posix::SegmentSnapshot snapshot;
    ASSERT_EQ(zarvo_posix::SegmentLook::Read, zarvo_posix::lookAtSegment(file, snapshot));
    EXPECT_EQ(1u, snapshot.nameHolders);
    EXPECT_FALSE(snapshot.owned);
    EXPECT_TRUE(snapshot.abandoned);
    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(mutex, 0));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
    EXPECT_FALSE(exists(file));
    zombie.wait();
#endif
}

TEST(NamedSegment, AHoldersDescriptorThatTheProgramReplacedIsNeitherTrustedNorClosed) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    // The looks at another holder keep its process's descriptor for the next
    // look. A program that closes descriptors it did not open and reuses
    // their numbers for files of its own (here /dev/null, which is always
    // readable, as a pidfd of an ended process is) must not make the holder
    // look ended, nor lose its file to the library.
    const std::string name = uniqueName(kNamePrefix, "replaced-pidfd");
    const std::string file = zarvo_test::pageOf(name);
    zarvo_test::ChildProcess holder("named_mutex_holder", {"probe", name});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ("0", holder.readLine());
    HANDLE mutex = nullptr;
    EXPECT_TRUE(heldElsewhere(name, mutex));
    EXPECT_TRUE(CloseHandle(mutex));
    std::vector<int> replaced;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(folder)) {
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strstr(target, "pidfd"))
                replaced.push_back(std::atoi(entry->d_name));
        }
        closedir(folder);
    }
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, null);
    for (int fd : replaced) EXPECT_EQ(fd, dup2(null, fd));
    for (int open = 0; open < 2; ++open) {
        EXPECT_TRUE(heldElsewhere(name, mutex));
        EXPECT_TRUE(CloseHandle(mutex));
        EXPECT_TRUE(exists(file));
    }
    for (int fd : replaced) {
        EXPECT_NE(-1, fcntl(fd, F_GETFD)) << "descriptor " << fd;
        close(fd);
    }
    close(null);
    holder.writeLine("end");
    EXPECT_EQ(0, holder.wait());
    EXPECT_FALSE(exists(file));
#endif
}

TEST(NamedSegment, ANameKeptForItsOwnerGoesWhenTheOwnerLetsGoDuringTheClose) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    // The last handle here goes while another process holds the name and a
    // thread here owns the mutex, so the name is to stay until the owner
    // lets go; the owner ends (letting go) after the close read the owner
    // and before it marks the name kept. The name must go all the same.
    const std::string name = uniqueName(kNamePrefix, "kept-for-owner");
    static std::atomic<bool> ownerMayEnd{false};
    static std::thread* owner = nullptr;
    ownerMayEnd = false;
    HANDLE mutex = nullptr;
    std::atomic<bool> owns{false};
    std::thread ownerThread([&] {
        mutex = CreateMutexA(nullptr, TRUE, name.c_str());
        owns = true;
        while (!ownerMayEnd) std::this_thread::yield();
    });
    owner = &ownerThread;
    while (!owns) std::this_thread::yield();
    ASSERT_NE(nullptr, mutex);
    zarvo_test::ChildProcess holder("named_mutex_holder", {"probe", name});
    ASSERT_EQ(std::to_string(ERROR_ALREADY_EXISTS), holder.readLine());
    zarvo_posix_between_named_close_and_keep([] {
        ownerMayEnd = true;
        owner->join();
    });
    EXPECT_TRUE(CloseHandle(mutex));
    zarvo_posix_between_named_close_and_keep(nullptr);
    if (ownerThread.joinable()) {
        ownerMayEnd = true;
        ownerThread.join();
    }
    holder.writeLine("end");
    EXPECT_EQ(0, holder.wait());
    SetLastError(12345);
    HANDLE fresh = CreateMutexA(nullptr, FALSE, name.c_str());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    EXPECT_TRUE(CloseHandle(fresh));
    EXPECT_FALSE(exists(zarvo_test::pageOf(name)));
#endif
}

TEST(NamedSegment, ACreationDependsOnNoFileNameThatAnotherCanTake) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    // Files at the private names a creator might pick, for the next process
    // ids: made by another user, or left by a creator that died.
    long last = 0;
    if (FILE* lastPid = std::fopen("/proc/sys/kernel/ns_last_pid", "r")) {
        if (std::fscanf(lastPid, "%ld", &last) != 1) last = 0;
        std::fclose(lastPid);
    }
    // Removed however the test ends: a library that picks such names would
    // fail in every process of those ids meanwhile.
    struct Planted {
        ~Planted() {
            for (const std::string& file : files) unlink(file.c_str());
        }
        std::vector<std::string> files;
    } planted;
    const std::string prefix =
        std::string(zarvo_posix::kSharedMemoryFolder) + "/zarvo-" + std::to_string(geteuid()) + "-new-";
    for (long pid = last + 1; pid <= last + 64; ++pid) {
        const std::string file = prefix + std::to_string(pid) + "-0";
        // A name taken already (another run of this case by the same user
        // plants the same ids) serves as well, and is not this run's to
        // remove.
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd < 0) {
            ASSERT_EQ(EEXIST, errno) << file;
            continue;
        }
        close(fd);
        planted.files.push_back(file);
    }
    const std::string name = uniqueName(kNamePrefix, "fresh");
    {
        zarvo_test::ChildProcess creator("named_mutex_holder", {"probe", name});
        const std::string made = creator.readLine();
        EXPECT_EQ("0", made);
        // A child that failed has ended: nothing to write to.
        if (made == "0") creator.writeLine("end");
        creator.wait();
    }
    for (const std::string& file : planted.files) EXPECT_TRUE(exists(file));
    // Where the folder takes no file without a name, pages are made under
    // private names that nobody can guess, and none stays.
    const std::string ours = "zarvo-" + std::to_string(geteuid()) + "-new-" + std::to_string(getpid()) + "-";
    auto mine = [&ours] {
        std::vector<std::string> found;
        if (DIR* listing = opendir(zarvo_posix::kSharedMemoryFolder)) {
            while (dirent* entry = readdir(listing))
                if (std::string(entry->d_name).compare(0, ours.size(), ours) == 0) found.push_back(entry->d_name);
            closedir(listing);
        }
        return found;
    };
    // The page's mapping keeps the name its file had when it was mapped.
    auto mappedUnderPrivateName = [&ours] {
        bool found = false;
        if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
            char line[4096];
            while (std::fgets(line, sizeof line, maps)) found = found || std::strstr(line, ours.c_str()) != nullptr;
            std::fclose(maps);
        }
        return found;
    };
    zarvo_posix::makePagesWithoutAName(false);
    for (int i = 0; i < 20; ++i) {
        const std::string named = uniqueName(kNamePrefix, "named-" + std::to_string(i));
        SetLastError(12345);
        HANDLE mutex = CreateMutexA(nullptr, i % 2 == 0, named.c_str());
        EXPECT_EQ(0u, GetLastError());
        ASSERT_NE(nullptr, mutex);
        EXPECT_TRUE(mappedUnderPrivateName());
        EXPECT_TRUE(mine().empty());
        zarvo_test::ChildProcess other("named_mutex_holder", {"probe", named});
        EXPECT_EQ(std::to_string(ERROR_ALREADY_EXISTS), other.readLine());
        other.writeLine("end");
        other.wait();
        if (i % 2 == 0) {
            EXPECT_TRUE(ReleaseMutex(mutex));
        }
        EXPECT_TRUE(CloseHandle(mutex));
        EXPECT_FALSE(exists(zarvo_test::pageOf(named)));
    }
    zarvo_posix::makePagesWithoutAName(true);
    EXPECT_TRUE(mine().empty());
#endif
}

TEST(NamedSegment, ACreatorKilledAtAnyMomentLeavesNoHalfMadePage) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    // Processes that make and close fresh names without end, killed at
    // whatever point of a creation they are in.
    struct Maker {
        std::string prefix;  // of a private name with its id in it
        timespec killed{};
    };
    std::vector<Maker> makers;
    const std::string folder = zarvo_posix::kSharedMemoryFolder;
    for (int kill = 0; kill < 40; ++kill) {
        zarvo_test::ChildProcess maker("named_mutex_crowd",
                                       {"make", uniqueName(kNamePrefix, "made-" + std::to_string(kill))});
        std::istringstream fields(maker.readLine());
        char kind = '?';
        long pid = 0;
        fields >> kind >> pid;
        ASSERT_EQ('R', kind);
        Maker made;
        made.prefix = "zarvo-" + std::to_string(geteuid()) + "-new-" + std::to_string(pid) + "-";
        clock_gettime(CLOCK_REALTIME, &made.killed);
        maker.kill();
        maker.wait();
        makers.push_back(made);
    }
    // No file of theirs is left half made (what they left whole is the pages
    // of names they held, which a later sweep takes). A file at such a name
    // made after its maker ended is another process's that got the id since.
    std::vector<std::string> halfMade;
    if (DIR* listing = opendir(folder.c_str())) {
        while (dirent* entry = readdir(listing)) {
            const std::string component = entry->d_name;
            for (const Maker& maker : makers) {
                // Only the form a creation gives its private name (id,
                // identity, random bits): another test plants files of the
                // old form "new-<pid>-0" for ids that a maker may get.
                unsigned long long identity = 0, random = 0;
                int used = 0;
                struct stat status {};
                if (component.compare(0, maker.prefix.size(), maker.prefix) != 0 ||
                    std::sscanf(component.c_str() + maker.prefix.size(), "%llx-%llx%n", &identity, &random, &used) != 2 ||
                    component.c_str()[maker.prefix.size() + static_cast<size_t>(used)] != '\0' ||
                    lstat((folder + "/" + component).c_str(), &status) != 0)
                    continue;
                if (status.st_ctim.tv_sec < maker.killed.tv_sec ||
                    (status.st_ctim.tv_sec == maker.killed.tv_sec && status.st_ctim.tv_nsec <= maker.killed.tv_nsec))
                    halfMade.push_back(component);
            }
        }
        closedir(listing);
    }
    EXPECT_TRUE(halfMade.empty()) << halfMade.size() << " files such as " << halfMade.front();
    for (const std::string& component : halfMade) unlink((folder + "/" + component).c_str());
#endif
}

TEST(NamedSegment, WhatDeadHoldersLeftIsSweptAndNothingElse) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    // Names whose only holders were killed leave their pages.
    std::vector<std::string> left;
    for (int i = 0; i < 3; ++i) {
        const std::string name = uniqueName(kNamePrefix, "left-" + std::to_string(i));
        zarvo_test::ChildProcess child("named_mutex_holder", {"abandon", name});
        ASSERT_EQ("0", child.readLine());
        child.kill();
        child.wait();
        // (A sweep of another process may take it at once.)
        left.push_back(zarvo_test::pageOf(name));
    }
    // One whose holder was killed while it wrote the owner record, which
    // then stays odd: its holders still tell that it is left over, to our
    // look and to any other process's sweep.
    {
        const std::string name = uniqueName(kNamePrefix, "left-writing");
        zarvo_test::ChildProcess child("named_mutex_holder", {"abandon", name});
        ASSERT_EQ("0", child.readLine());
        const std::string page = zarvo_test::pageOf(name);
        {
            MappedTable writing(page);
            ASSERT_TRUE(writing.mapped());
            std::atomic<uint32_t>& sequence = writing.page()->object.ownerSequence;
            sequence.store(sequence.load() | 1);
        }
        child.kill();
        child.wait();
        const zarvo_posix::Leftover found = zarvo_posix::reclaimLeftover(page, false);
        EXPECT_TRUE(found == zarvo_posix::Leftover::Page || !exists(page)) << static_cast<int>(found);
        left.push_back(page);
    }
    // Beside them: a page a running process holds, a file that is not the
    // library's, and one that is another process's half-made page.
    const std::string heldName = uniqueName(kNamePrefix, "kept");
    HANDLE held = CreateMutexA(nullptr, FALSE, heldName.c_str());
    const std::string foreign = zarvo_test::pageOf(uniqueName(kNamePrefix, "not-a-page"));
    zarvo_test::plantFile(foreign, std::string(4096, 'x'));
    char making[96];
    std::snprintf(making, sizeof making, "%s/zarvo-%u-new-%d-%llx-1", zarvo_posix::kSharedMemoryFolder,
                  static_cast<unsigned>(geteuid()), static_cast<int>(getpid()),
                  static_cast<unsigned long long>(zarvo_posix::ownIdentity()));
    zarvo_test::plantFile(making, "");
    // One whose maker ended is a leftover too, and so is one whose maker's
    // id a running process got since: the id with another identity.
    auto halfMadeBy = [](pid_t pid, uint64_t identity, int serial) {
        char file[128];
        std::snprintf(file, sizeof file, "%s/zarvo-%u-new-%d-%llx-%d", zarvo_posix::kSharedMemoryFolder,
                      static_cast<unsigned>(geteuid()), static_cast<int>(pid),
                      static_cast<unsigned long long>(identity), serial);
        zarvo_test::plantFile(file, "");
        return std::string(file);
    };
    {
        zarvo_test::ChildProcess maker("named_mutex_holder", {"count", uniqueName(kNamePrefix, "maker"), "1"});
        const pid_t pid = pidOfCountChild(maker);
        const uint64_t identity = identityOf(pid);
        left.push_back(halfMadeBy(pid, identity, 2));
        left.push_back(halfMadeBy(getpid(), identity, 3));
    }
    // Any sweep of the user's other processes may take it first, as ours
    // would: then it is gone rather than called something else.
    const zarvo_posix::Leftover partial = zarvo_posix::reclaimLeftover(left.back(), false);
    EXPECT_TRUE(partial == zarvo_posix::Leftover::Partial || !exists(left.back())) << static_cast<int>(partial);
    // Each sweep looks at a few files from a place of its own; the folder
    // holds what other suites make meanwhile, as many files as they like, so
    // sweeps are made until every leftover went or far more time passed
    // than any share of sweeps takes.
    auto anyLeft = [&left] {
        return std::any_of(left.begin(), left.end(), [](const std::string& file) { return exists(file); });
    };
    const auto sweepsEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (anyLeft() && std::chrono::steady_clock::now() < sweepsEnd) zarvo_posix::sweepLeftovers();
    EXPECT_FALSE(anyLeft());
    EXPECT_TRUE(exists(zarvo_test::pageOf(heldName)));
    EXPECT_TRUE(exists(foreign));
    EXPECT_TRUE(exists(making));
    EXPECT_EQ(zarvo_posix::Leftover::None, zarvo_posix::reclaimLeftover(making, true));
    unlink(foreign.c_str());
    unlink(making);
    CloseHandle(held);
#endif
}

}  // namespace
