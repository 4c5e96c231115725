// How long a named mutex and its name live: the last handle takes the object
// with it however it is owned, unless another process holds it, in which case
// it stays owned until its owner thread ends and is then abandoned. Many
// names and many create-close cycles cost no descriptors and no memory that
// stays. On Linux, a child made by fork() without exec gets none of the
// parent's named mutexes and cannot disturb them.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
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
#endif

#include "support/child_process.h"
#include "support/environment.h"

namespace {

const DWORD kTimeout = static_cast<DWORD>(WAIT_TIMEOUT);
const DWORD kAlreadyExists = static_cast<DWORD>(ERROR_ALREADY_EXISTS);

std::string uniqueName(const std::string& stem) {
    return "zarvo-lifetime-" + stem + "-" + std::to_string(GetCurrentProcessId());
}

template <typename Body>
auto onOtherThread(Body body) -> decltype(body()) {
    return std::async(std::launch::async, body).get();
}

// WaitForSingleObject(0) on another thread, releasing what it got.
DWORD probe(HANDLE mutex) {
    return onOtherThread([mutex] {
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
        const std::string name = uniqueName(closedByOwner ? "owner" : "other");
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

TEST(NamedMutexLifetime, HeldByAnotherProcessItStaysOwnedUntilItsOwnerEnds) {
    const std::string name = uniqueName("held");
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

int mappings() {
    int count = 0;
    if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
        for (int c; (c = std::fgetc(maps)) != EOF;) count += c == '\n';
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
    const std::string name = uniqueName("cycles");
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
    EXPECT_LT(residentKib() - resident, 2048);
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
    const int count = 10000;
    std::vector<HANDLE> held;
    for (int i = 0; i < count; ++i) {
        HANDLE mutex = CreateMutexA(nullptr, TRUE, uniqueName("many-" + std::to_string(i)).c_str());
        ASSERT_NE(nullptr, mutex) << "name " << i << ", error " << GetLastError();
        held.push_back(mutex);
    }
#ifndef _WIN32
    EXPECT_EQ(descriptors, openDescriptors());
#endif
    // Still shared with other processes, one name as much as another.
    for (int i : {0, count - 1}) {
        zarvo_test::ChildProcess child("named_mutex_holder", {"probe", uniqueName("many-" + std::to_string(i))});
        ASSERT_TRUE(child.started());
        EXPECT_EQ(std::to_string(kAlreadyExists), child.readLine());
        child.writeLine("lock");
        EXPECT_EQ(std::to_string(kTimeout), child.readLine());
        child.writeLine("end");
        EXPECT_EQ(0, child.wait());
    }
    for (HANDLE mutex : held) {
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_TRUE(CloseHandle(mutex));
    }
    HANDLE fresh = nullptr;
    EXPECT_EQ(0u, errorOfOpening(uniqueName("many-5000"), fresh));
    EXPECT_TRUE(CloseHandle(fresh));
}

}  // namespace
