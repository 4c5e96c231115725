// How long a named mutex and its name live: the last handle takes the object
// with it however it is owned, unless another process holds it, in which case
// it stays owned until its owner thread ends and is then abandoned. Many
// names and many create-close cycles cost no descriptors and no memory that
// stays. On Linux, a child made by fork() without exec gets none of the
// parent's named mutexes and cannot disturb them.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

#include "support/child_process.h"
#include "support/environment.h"
#include "support/polling.h"
#include "support/test_support.h"

namespace {

const DWORD kTimeout = static_cast<DWORD>(WAIT_TIMEOUT);
const DWORD kAlreadyExists = static_cast<DWORD>(ERROR_ALREADY_EXISTS);

// Keeps this suite's object names apart from those of the other suites.
const char kNamePrefix[] = "zarvo-lifetime";
using zarvo_test::uniqueName;

// WaitForSingleObject(0) on another thread, releasing what it got.
DWORD probe(HANDLE mutex) {
    return zarvo_test::onOtherThread([mutex] {
        DWORD result = WaitForSingleObject(mutex, 0);
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex);
        return result;
    });
}

// Opens the name afresh: the last error tells whether it was new.
DWORD errorOfOpening(const std::string& name, HANDLE& handle) {
    SetLastError(12345);
    handle = CreateMutexA(nullptr, FALSE, name.c_str());
    return GetLastError();
}

// A thread that runs steps handed to it, so that a test can keep a mutex's
// owner alive while other threads act.
class Worker {
public:
    Worker() : thread([this] { loop(); }) {}
    ~Worker() {
        run([this] { done = true; });
        thread.join();
    }
    template <typename Step>
    auto run(Step step) -> decltype(step()) {
        std::packaged_task<decltype(step())()> task(step);
        auto result = task.get_future();
        {
            std::lock_guard<std::mutex> hold(lock);
            pending = [&task] { task(); };
        }
        changed.notify_all();
        return result.get();
    }

private:
    void loop() {
        while (!done) {
            std::function<void()> step;
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [this] { return static_cast<bool>(pending); });
                step.swap(pending);
            }
            step();
        }
    }
    std::mutex lock;
    std::condition_variable changed;
    std::function<void()> pending;
    bool done = false;
    std::thread thread;
};

TEST(NamedMutexLifetime, TheLastHandleTakesAnOwnedMutexAndItsNameWithIt) {
    for (bool closedByOwner : {true, false}) {
        SCOPED_TRACE(closedByOwner ? "closed by its owner" : "closed by another thread");
        const std::string name = uniqueName(kNamePrefix, closedByOwner ? "owner" : "other");
        Worker owner;
        HANDLE mutex = owner.run([&] { return CreateMutexA(nullptr, TRUE, name.c_str()); });
        ASSERT_NE(nullptr, mutex);
        EXPECT_TRUE(closedByOwner ? owner.run([&] { return CloseHandle(mutex); }) : CloseHandle(mutex));
        // The owner still runs, yet the name is new and its mutex free.
        HANDLE fresh = nullptr;
        EXPECT_EQ(0u, errorOfOpening(name, fresh));
        ASSERT_NE(nullptr, fresh);
        EXPECT_EQ(WAIT_OBJECT_0, probe(fresh));
        EXPECT_EQ(WAIT_OBJECT_0, owner.run([&] { return WaitForSingleObject(fresh, 0); }));
        EXPECT_TRUE(owner.run([&] { return ReleaseMutex(fresh); }));
        EXPECT_TRUE(CloseHandle(fresh));
    }
}

#ifndef _WIN32
int mappings();
#endif

// Closed by another thread while a long-lived thread owns them: they go at
// the owner's next taking of a mutex, not only at its end.
TEST(NamedMutexLifetime, ClosedBehindTheirOwnersBackTheyGoAtTheOwnersNextTaking) {
    Worker owner;
    auto takeAnother = [&owner] {
        owner.run([] {
            HANDLE other = CreateMutexA(nullptr, TRUE, nullptr);
            ReleaseMutex(other);
            CloseHandle(other);
        });
    };
    auto cycle = [&](int count) {
        for (int i = 0; i < count; ++i) {
            // Any taking of a mutex by the owner frees what was closed
            // behind it.
            if (i % 8 == 0) takeAnother();
            const std::string name = uniqueName(kNamePrefix, "behind-" + std::to_string(i % 4));
            HANDLE mutex = owner.run([&] { return CreateMutexA(nullptr, TRUE, name.c_str()); });
            ASSERT_NE(nullptr, mutex);
            ASSERT_TRUE(CloseHandle(mutex));
            // The name is free at once.
            HANDLE fresh = nullptr;
            ASSERT_EQ(0u, errorOfOpening(name, fresh));
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(fresh, 0));
            ASSERT_TRUE(ReleaseMutex(fresh));
            ASSERT_TRUE(CloseHandle(fresh));
        }
        takeAnother();
    };
    cycle(10);
#ifndef _WIN32
    const int maps = mappings();
#endif
    cycle(2000);
#ifndef _WIN32
    EXPECT_EQ(maps, mappings());
#endif
}

TEST(NamedMutexLifetime, HeldByAnotherProcessItStaysOwnedUntilItsOwnerEnds) {
    const std::string name = uniqueName(kNamePrefix, "held");
    auto owner = std::make_unique<Worker>();
    HANDLE mutex = owner->run([&] { return CreateMutexA(nullptr, TRUE, name.c_str()); });
    ASSERT_NE(nullptr, mutex);
    zarvo_test::ChildProcess child("named_mutex_holder", {"probe", name});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(std::to_string(kAlreadyExists), child.readLine());
    EXPECT_TRUE(owner->run([&] { return CloseHandle(mutex); }));
    child.writeLine("lock");
    EXPECT_EQ(std::to_string(kTimeout), child.readLine());
    // Opened again here, it is the same mutex, owned by the same thread.
    HANDLE again = nullptr;
    EXPECT_EQ(kAlreadyExists, errorOfOpening(name, again));
    EXPECT_EQ(kTimeout, probe(again));
    EXPECT_TRUE(CloseHandle(again));
    owner.reset();
    child.writeLine("lock");
    EXPECT_EQ(std::to_string(WAIT_ABANDONED), child.readLine());
    child.writeLine("lock");
    EXPECT_EQ("0", child.readLine());
    child.writeLine("end");
    EXPECT_EQ(0, child.wait());
    // The child was the last holder: the name went with it.
    HANDLE fresh = nullptr;
    EXPECT_EQ(0u, errorOfOpening(name, fresh));
    EXPECT_EQ(WAIT_OBJECT_0, probe(fresh));
    EXPECT_TRUE(CloseHandle(fresh));
}

#ifndef _WIN32
int openDescriptors() {
    int count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (readdir(folder)) ++count;
        closedir(folder);
    }
    return count;
}

// The mappings of shared-memory files: the pages of names. (Not every
// mapping: a sanitizer remaps its shadow of every range that is unmapped, so
// pages that a creation's sweep of leftovers maps and unmaps split its
// shadow into more mappings.)
int mappings() {
    int count = 0;
    if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, maps))
            if (std::strstr(line, " /dev/shm/")) ++count;
        std::fclose(maps);
    }
    return count;
}

long residentKib() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}
#endif

TEST(NamedMutexLifetime, CreateAndCloseCyclesLeaveDescriptorsAndMemoryFlat) {
    const std::string name = uniqueName(kNamePrefix, "cycles");
    const int cycles = zarvo_test::windowsBackEnd() ? 2000 : 20000;
    auto cycle = [&](int count) {
        for (int i = 0; i < count; ++i) {
            // Owned, then recursively, then closed without a release.
            HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
            ASSERT_NE(nullptr, mutex);
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
            ASSERT_TRUE(CloseHandle(mutex));
        }
    };
    cycle(100);
#ifndef _WIN32
    const int descriptors = openDescriptors();
    const int maps = mappings();
    const long resident = residentKib();
#endif
    cycle(cycles);
#ifndef _WIN32
    EXPECT_EQ(descriptors, openDescriptors());
    EXPECT_EQ(maps, mappings());
    // A leak of the object or its page would be hundreds of bytes a cycle.
    // (The sanitizers hold freed memory back on purpose; their leak check
    // stands in for this one there.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(residentKib() - resident, 2048);
#else
    (void)resident;
#endif
#endif
    HANDLE fresh = nullptr;
    EXPECT_EQ(0u, errorOfOpening(name, fresh));
    EXPECT_EQ(WAIT_OBJECT_0, probe(fresh));
    EXPECT_TRUE(CloseHandle(fresh));
}

#ifndef _WIN32
// Lowers the soft descriptor limit for the length of a scope.
class SoftDescriptorLimit {
public:
    explicit SoftDescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = soft < saved.rlim_max ? soft : saved.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~SoftDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
    SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
    SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;

private:
    rlimit saved{};
};
#endif

TEST(NamedMutexLifetime, TenThousandNamesAtTheUsualDescriptorLimit) {
#ifndef _WIN32
    SoftDescriptorLimit limit(1024);
    const int descriptors = openDescriptors();
#endif
    constexpr int count = 10000;
    // ThreadSanitizer follows at most 64 locks held by one thread: under it,
    // only the names that the children look at are owned.
#if defined(__SANITIZE_THREAD__)
    auto owned = [](int i) { return i == 0 || i == count - 1; };
#else
    auto owned = [](int) { return true; };
#endif
    std::vector<HANDLE> held;
    for (int i = 0; i < count; ++i) {
        HANDLE mutex = CreateMutexA(nullptr, owned(i), uniqueName(kNamePrefix, "many-" + std::to_string(i)).c_str());
        ASSERT_NE(nullptr, mutex) << "name " << i << ", error " << GetLastError();
        held.push_back(mutex);
    }
#ifndef _WIN32
    EXPECT_EQ(descriptors, openDescriptors());
#endif
    // Still shared with other processes, one name as much as another.
    for (int i : {0, count - 1}) {
        zarvo_test::ChildProcess child("named_mutex_holder", {"probe", uniqueName(kNamePrefix, "many-" + std::to_string(i))});
        ASSERT_TRUE(child.started());
        EXPECT_EQ(std::to_string(kAlreadyExists), child.readLine());
        child.writeLine("lock");
        EXPECT_EQ(std::to_string(kTimeout), child.readLine());
        child.writeLine("end");
        EXPECT_EQ(0, child.wait());
    }
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(owned(i), ReleaseMutex(held[static_cast<size_t>(i)]) != FALSE);
        EXPECT_TRUE(CloseHandle(held[static_cast<size_t>(i)]));
    }
    HANDLE fresh = nullptr;
    EXPECT_EQ(0u, errorOfOpening(uniqueName(kNamePrefix, "many-5000"), fresh));
    EXPECT_TRUE(CloseHandle(fresh));
}

#ifndef _WIN32
// The names of the fork test, made in the parent (the child's process id is
// another).
std::string forkOwnedName;
std::string forkFreeName;

// Runs `child` in a child made by fork() without exec; its result is the
// child's exit code (the number of checks that failed there).
int inForkedChild(int (*child)(HANDLE, HANDLE), HANDLE first, HANDLE second) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) std::exit(child(first, second));
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int checkChildCopies(HANDLE owned, HANDLE free) {
    int failures = 0;
    auto check = [&failures](bool ok) { failures += ok ? 0 : 1; };
    const DWORD invalid = static_cast<DWORD>(ERROR_INVALID_HANDLE);
    // The copies refuse every operation, the parent's owned one included.
    for (HANDLE copy : {owned, free}) {
        SetLastError(0);
        check(WaitForSingleObject(copy, 0) == WAIT_FAILED && GetLastError() == invalid);
        SetLastError(0);
        check(!ReleaseMutex(copy) && GetLastError() == invalid);
    }
    HANDLE both[2] = {owned, free};
    check(WaitForMultipleObjects(2, both, FALSE, 0) == kTimeout);
    check(CloseHandle(owned) && CloseHandle(free));
    // Opened afresh, the names are the parent's mutexes.
    HANDLE again = CreateMutexA(nullptr, FALSE, forkOwnedName.c_str());
    check(again && GetLastError() == kAlreadyExists && WaitForSingleObject(again, 0) == kTimeout);
    HANDLE other = CreateMutexA(nullptr, FALSE, forkFreeName.c_str());
    // The abandonment that the parent left pending is the child's to see.
    check(other && GetLastError() == kAlreadyExists && WaitForSingleObject(other, 0) == WAIT_ABANDONED);
    // `other` is left owned: the child's end abandons it for the parent.
    CloseHandle(again);
    return failures;
}

int takeAndEnd(HANDLE, HANDLE) {
    HANDLE other = CreateMutexA(nullptr, FALSE, forkFreeName.c_str());
    return other && WaitForSingleObject(other, 0) == WAIT_OBJECT_0 ? 0 : 1;
}
#endif

TEST(NamedMutexFork, TheChildGetsNoneOfTheParentsNamedMutexesAndCannotDisturbThem) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no fork()";
#else
    forkOwnedName = uniqueName(kNamePrefix, "fork-owned");
    forkFreeName = uniqueName(kNamePrefix, "fork-free");
    HANDLE owned = CreateMutexA(nullptr, TRUE, forkOwnedName.c_str());
    HANDLE free = CreateMutexA(nullptr, FALSE, forkFreeName.c_str());
    ASSERT_TRUE(owned && free);
    // An abandonment pending for the next owner of the free one.
    std::thread([free] { WaitForSingleObject(free, 0); }).join();
    EXPECT_EQ(0, inForkedChild(checkChildCopies, owned, free));
    // The child took the free one and ended holding it: abandoned again.
    EXPECT_EQ(WAIT_ABANDONED, probe(free));
    // The parent still owns the other, not abandoned, and holds both names.
    EXPECT_EQ(kTimeout, probe(owned));
    EXPECT_TRUE(ReleaseMutex(owned));
    EXPECT_EQ(WAIT_OBJECT_0, probe(owned));
    for (const std::string& name : {forkOwnedName, forkFreeName}) {
        zarvo_test::ChildProcess child("named_mutex_holder", {"probe", name});
        ASSERT_TRUE(child.started());
        EXPECT_EQ(std::to_string(kAlreadyExists), child.readLine()) << name;
        child.writeLine("end");
        EXPECT_EQ(0, child.wait());
    }
    // A child that only closes its copies and ends: nothing pending is lost.
    std::thread([free] { WaitForSingleObject(free, 0); }).join();
    EXPECT_EQ(0, inForkedChild([](HANDLE, HANDLE) { return 0; }, owned, free));
    EXPECT_EQ(WAIT_ABANDONED, probe(free));
    EXPECT_EQ(0, inForkedChild(takeAndEnd, owned, free));
    EXPECT_EQ(WAIT_ABANDONED, probe(free));
    EXPECT_TRUE(CloseHandle(owned));
    EXPECT_TRUE(CloseHandle(free));
#endif
}

}  // namespace
