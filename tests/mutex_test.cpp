// OrvMutex and OrvNamedMutex: ownership by thread, recursion, owner-only
// release, the initial owner, abandonment by a thread and by a process, and
// sharing by name within a process and across processes.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/environment.h"
#include "support/parking.h"
#include "support/polling.h"
#include "support/test_support.h"

namespace {

using zarvo_test::onOtherThread;

using zarvo_test::kTimeout;
constexpr int kAbandoned = 0x80;

// lock(0) on another thread; releases what it got, so the probe leaves the
// mutex as it found it.
int probe(OrvSyncObject& mutex) {
    return onOtherThread([&] {
        int result = mutex.lock(0);
        if (result == 0 || result == kAbandoned) mutex.unlock();
        return result;
    });
}

// Keeps this suite's object names apart from those of the other suites.
const char kNamePrefix[] = "zarvo-mutex-test";
using zarvo_test::uniqueName;

TEST(Mutex, NamesAreKeptButNotShared) {
    OrvMutex plain;
    OrvMutex owned(1);
    OrvMutex named(OrvString("diagnostics"));
    OrvMutex both(0, OrvString("diagnostics"));
    EXPECT_STREQ("", plain.getName());
    EXPECT_STREQ("", owned.getName());
    EXPECT_STREQ("diagnostics", named.getName());
    EXPECT_STREQ("diagnostics", both.getName());
    // Same name, two mutexes: both can be held at once by different threads.
    EXPECT_EQ(0, named.lock(0));
    EXPECT_EQ(0, probe(both));
    EXPECT_EQ(1, named.unlock());
    EXPECT_EQ(1, owned.unlock());
}

TEST(Mutex, InitialOwnerRecursionAndOwnerOnlyUnlock) {
    OrvMutex mutex(1);
    EXPECT_EQ(kTimeout, probe(mutex));
    EXPECT_EQ(0, mutex.lock(0));
    EXPECT_EQ(0, mutex.wait(0));
    EXPECT_EQ(0, onOtherThread([&] { return mutex.unlock(); }));  // not the owner
    EXPECT_NE(0, mutex.unlock());
    EXPECT_NE(0, mutex.unlock());
    EXPECT_EQ(kTimeout, probe(mutex));
    LONG previous = 99;
    EXPECT_NE(0, mutex.unlock(5, &previous));  // releases once; previous untouched
    EXPECT_EQ(99, previous);
    EXPECT_EQ(0, probe(mutex));
    EXPECT_EQ(0, mutex.unlock());
    EXPECT_EQ(0, mutex.signal());
}

TEST(Mutex, AThreadThatEndsAbandonsIt) {
    OrvMutex mutex;
    std::thread([&] { EXPECT_EQ(0, mutex.lock(0)); }).join();
    EXPECT_EQ(kAbandoned, mutex.lock(0));
    EXPECT_EQ(kTimeout, probe(mutex));  // the caller owns it now
    EXPECT_NE(0, mutex.unlock());
    EXPECT_EQ(0, mutex.lock(0));
    EXPECT_NE(0, mutex.unlock());
}

TEST(Mutex, NullHandleFailsEveryOperation) {
    // A named mutex whose name cannot be made (a path component) has none.
    OrvNamedMutex broken(OrvString("zarvo\\no-such-folder"));
    EXPECT_EQ(nullptr, broken.getHandle());
    EXPECT_EQ(static_cast<int>(WAIT_FAILED), broken.lock(0));
    EXPECT_EQ(0, broken.unlock());
}

TEST(Mutex, LockMultipleBasics) {
    OrvMutex first;
    OrvMutex second;
    OrvSyncObject* both[2] = {&first, &second};
    OrvSyncObject* withNull[2] = {&first, nullptr};
    EXPECT_EQ(-1, OrvSyncObject::lockMultiple(withNull, 2, 0, 0));
    EXPECT_EQ(0, probe(first));  // the first was left alone
    EXPECT_EQ(0, OrvSyncObject::lockMultiple(both, 0, 0, 0));

    // Another thread holds the first: wait-any takes the second, wait-all
    // times out and takes nothing.
    std::promise<void> locked;
    std::promise<void> mayRelease;
    std::thread holder([&] {
        first.lock(0);
        locked.set_value();
        mayRelease.get_future().wait();
        first.unlock();
    });
    locked.get_future().wait();
    EXPECT_EQ(kTimeout, OrvSyncObject::lockMultiple(both, 2, 1, 0));
    EXPECT_EQ(0, probe(second));
    EXPECT_EQ(1, OrvSyncObject::waitMultiple(both, 2, 0, 0));
    EXPECT_NE(0, second.unlock());
    mayRelease.set_value();
    holder.join();
    EXPECT_EQ(0, OrvSyncObject::lockMultiple(both, 2, 1, 0));
    EXPECT_EQ(kTimeout, probe(first));
    EXPECT_EQ(kTimeout, probe(second));
    EXPECT_NE(0, first.unlock());
    EXPECT_NE(0, second.unlock());
}

TEST(Mutex, StressKeepsMutualExclusion) {
    OrvMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    long counter = 0;
    const int threads = 8;
    const int rounds = 5000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                ASSERT_EQ(0, mutex.lock(10000));
                const bool twice = i % 7 == 0;  // recursion now and then
                if (twice) {
                    ASSERT_EQ(0, mutex.lock(0));
                }
                if (inside.fetch_add(1) != 0) overlap = true;
                ++counter;
                inside.fetch_sub(1);
                if (twice) {
                    ASSERT_NE(0, mutex.unlock());
                }
                ASSERT_NE(0, mutex.unlock());
            }
        });
    for (auto& worker : workers) worker.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(static_cast<long>(threads) * rounds, counter);
    EXPECT_EQ(0, probe(mutex));
}

TEST(NamedMutex, SameNameIsOneMutexAndTheFirstCreationDecides) {
    const std::string name = uniqueName(kNamePrefix, "same");
    OrvNamedMutex first(1, OrvString(name.c_str()));
    EXPECT_STREQ(name.c_str(), first.getName());
    // The later creation's flag has no effect: the creator still owns it.
    OrvNamedMutex* second = nullptr;
    int secondLock = onOtherThread([&] {
        second = new OrvNamedMutex(1, OrvString(name.c_str()));
        return second->lock(0);
    });
    EXPECT_EQ(kTimeout, secondLock);
    EXPECT_EQ(kTimeout, probe(*second));
    EXPECT_EQ(0, second->lock(0));  // the owner, through the other object
    EXPECT_NE(0, second->unlock());
    EXPECT_NE(0, first.unlock());
    EXPECT_EQ(0, first.unlock());
    EXPECT_EQ(0, probe(*second));
    delete second;
}

TEST(NamedMutex, TheErrorAfterConstructionTellsWhetherTheNameExisted) {
    // The single-instance idiom reads GetLastError right after the
    // constructor: nothing the constructor does after CreateMutexA may
    // change it, also when the error held something else before.
    const std::string name = uniqueName(kNamePrefix, "existed");
    struct Case {
        const char* what;
        DWORD before;
        DWORD after;
    } cases[] = {{"new name", static_cast<DWORD>(ERROR_ALREADY_EXISTS), static_cast<DWORD>(ERROR_SUCCESS)},
                 {"existing name", static_cast<DWORD>(ERROR_SUCCESS), static_cast<DWORD>(ERROR_ALREADY_EXISTS)},
                 {"existing name, with an owner flag", static_cast<DWORD>(ERROR_INVALID_HANDLE),
                  static_cast<DWORD>(ERROR_ALREADY_EXISTS)}};
    std::vector<std::unique_ptr<OrvNamedMutex>> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(c.before);
        kept.push_back(std::make_unique<OrvNamedMutex>(kept.size() == 2 ? 1 : 0, OrvString(name.c_str())));
        EXPECT_EQ(c.after, GetLastError());
        EXPECT_NE(nullptr, kept.back()->getHandle());
    }
}

TEST(NamedMutex, AThreadThatEndsAbandonsIt) {
    OrvNamedMutex mutex(OrvString(uniqueName(kNamePrefix, "thread").c_str()));
    std::thread([&] { EXPECT_EQ(0, mutex.lock(0)); }).join();
    EXPECT_EQ(kAbandoned, mutex.lock(0));
    EXPECT_NE(0, mutex.unlock());
    EXPECT_EQ(0, mutex.lock(0));
    EXPECT_NE(0, mutex.unlock());
}

TEST(NamedMutex, InAMultipleWaitWithOtherObjects) {
    OrvNamedMutex named(OrvString(uniqueName(kNamePrefix, "multi").c_str()));
    OrvMutex plain;
    OrvSyncObject* both[2] = {&named, &plain};
    EXPECT_EQ(0, OrvSyncObject::lockMultiple(both, 2, 1, 0));
    EXPECT_EQ(kTimeout, probe(named));
    EXPECT_EQ(kTimeout, onOtherThread([&] { return OrvSyncObject::lockMultiple(both, 2, 0, 30); }));
    EXPECT_NE(0, named.unlock());
    // A sleeper in a wait-all gets both once the last one is released.
    zarvo_test::Sleepers started;
    auto sleeper = std::async(std::launch::async, [&] {
        started.arrive();
        int result = OrvSyncObject::lockMultiple(both, 2, 1, 30000);
        named.unlock();
        plain.unlock();
        return result;
    });
    EXPECT_TRUE(started.allParked(1));
    EXPECT_NE(0, plain.unlock());
    EXPECT_EQ(0, sleeper.get());
}

// One line of /proc/self/task/<tid>/... (Linux): the value after `key`,
// or -1.
long taskValue(DWORD thread, const char* file, const std::string& key) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// Whether the thread sleeps (state S) in the kernel right now (Linux).
bool taskSleeps(DWORD thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

TEST(NamedMutex, AMultipleWaitSleepsUntilAnotherProcessReleasesIt) {
    // A wait on a named mutex that another process holds and on objects of
    // this process: while nothing happens the waiting thread stays asleep
    // (a few wake-ups in a second at most, where polling makes hundreds),
    // and the other process's release ends the wait with the mutex at once,
    // as its death does with the mutex abandoned (which runs no release:
    // the wait finds it when it looks again, about once a second).
    enum class Wait { Any, All, Dispatch };
    struct Case {
        const char* label;
        Wait kind;
        bool killed;
    };
    const Case cases[] = {
        {"wait-any", Wait::Any, false},
        {"wait-all", Wait::All, false},
        {"dispatchLock", Wait::Dispatch, false},
        {"wait-any, holder killed", Wait::Any, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        const Wait kind = test.kind;
        const std::string name = uniqueName(kNamePrefix, "sleeper");
        OrvNamedMutex named(OrvString(name.c_str()));
        // Set for the wait-all, which then waits for the named mutex alone.
        OrvManualEventObject event(kind == Wait::All ? 1 : 0);
        OrvSyncObject* both[2] = {&named, &event};
        zarvo_test::ChildProcess holder("named_mutex_holder", {test.killed ? "abandon" : "hold", name});
        ASSERT_TRUE(holder.started());
        ASSERT_EQ("0", holder.readLine());
        std::atomic<DWORD> waiter{0};
        std::chrono::steady_clock::time_point ended;
        auto wait = std::async(std::launch::async, [&] {
            waiter.store(GetCurrentThreadId());
            int result = kind == Wait::Dispatch ? named.dispatchLock(60000)
                                                : OrvSyncObject::lockMultiple(both, 2, kind == Wait::All, 60000);
            ended = std::chrono::steady_clock::now();
            if (result == 0 || result == kAbandoned) named.unlock();
            return result;
        });
        if (!zarvo_test::windowsBackEnd()) {
            // A multiple wait that sleeps on goes on the wait board after a
            // moment, which may make the process's board: the second counted
            // starts after that, in the sleep that lasts.
            auto listed = [&] {
                return kind == Wait::Dispatch ||
                       std::string(OrvSyncObject::getWaitReport()).find(name) != std::string::npos;
            };
            ASSERT_TRUE(
                zarvo_test::eventually([&] { return waiter.load() != 0 && listed() && taskSleeps(waiter.load()); }));
            const long before = taskValue(waiter.load(), "status", "voluntary_ctxt_switches:");
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const long after = taskValue(waiter.load(), "status", "voluntary_ctxt_switches:");
            ASSERT_GE(before, 0);
            EXPECT_LE(after - before, 5) << "wake-ups of an idle wait in a second";
        }
        EXPECT_EQ(std::future_status::timeout, wait.wait_for(std::chrono::milliseconds(0)));
        if (test.killed) {
            holder.kill();
            holder.wait();
            EXPECT_EQ(kAbandoned, wait.get());
        } else {
            const auto released = std::chrono::steady_clock::now();
            holder.writeLine("release");
            EXPECT_EQ("1", holder.readLine());
            EXPECT_EQ(0, wait.get());
            EXPECT_LT(ended - released, std::chrono::milliseconds(500))
                << "woken by the one-second recheck, not by the release";
            EXPECT_EQ(0, holder.wait());
        }
    }
}

TEST(NamedMutex, SharedWithAnotherProcess) {
    const std::string name = uniqueName(kNamePrefix, "process");
    OrvNamedMutex mutex(OrvString(name.c_str()));
    {
        zarvo_test::ChildProcess child("named_mutex_holder", {"hold", name});
        ASSERT_TRUE(child.started());
        ASSERT_EQ("0", child.readLine());
        EXPECT_EQ(kTimeout, mutex.lock(0));
        child.writeLine("release");
        EXPECT_EQ("1", child.readLine());
        EXPECT_EQ(0, child.wait());
    }
    EXPECT_EQ(0, mutex.lock(0));
    // While this process holds it, the other cannot take it, and its
    // initial-owner flag does not take it either.
    zarvo_test::ChildProcess trier("named_mutex_holder", {"try", name});
    ASSERT_TRUE(trier.started());
    EXPECT_EQ(std::to_string(kTimeout), trier.readLine());
    EXPECT_EQ(0, trier.wait());
    EXPECT_NE(0, mutex.unlock());
}

TEST(NamedMutex, FirstCreationInAnotherProcessDecides) {
    const std::string name = uniqueName(kNamePrefix, "first");
    {
        // A new name made by the child with the flag: it owns and releases
        // it, and the name goes with the child.
        zarvo_test::ChildProcess trier("named_mutex_holder", {"try", name});
        ASSERT_TRUE(trier.started());
        EXPECT_EQ("0", trier.readLine());
        EXPECT_EQ(0, trier.wait());
    }
    OrvNamedMutex mutex(1, OrvString(name.c_str()));
    EXPECT_EQ(kTimeout, probe(mutex));  // this creation was the first again
    EXPECT_NE(0, mutex.unlock());
}

TEST(NamedMutex, AProcessThatEndsOrDiesAbandonsIt) {
    const std::string name = uniqueName(kNamePrefix, "abandon");
    OrvNamedMutex mutex(OrvString(name.c_str()));
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "ended");
        zarvo_test::ChildProcess child("named_mutex_holder", {"abandon", name});
        ASSERT_TRUE(child.started());
        ASSERT_EQ("0", child.readLine());
        EXPECT_EQ(kTimeout, mutex.lock(0));
        if (killed) {
            child.kill();
        } else {
            child.writeLine("end");
        }
        child.wait();
        EXPECT_EQ(kAbandoned, mutex.lock(10000));
        EXPECT_EQ(0, mutex.lock(0));
        EXPECT_NE(0, mutex.unlock());
        EXPECT_NE(0, mutex.unlock());
    }
}

TEST(NamedMutex, StressAcrossObjectsOfOneName) {
    const std::string name = uniqueName(kNamePrefix, "stress");
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    long counter = 0;
    const int threads = 4;
    const int rounds = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            OrvNamedMutex mutex(OrvString(name.c_str()));
            for (int i = 0; i < rounds; ++i) {
                ASSERT_EQ(0, mutex.lock(10000));
                if (inside.fetch_add(1) != 0) overlap = true;
                ++counter;
                inside.fetch_sub(1);
                ASSERT_NE(0, mutex.unlock());
            }
        });
    for (auto& worker : workers) worker.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(static_cast<long>(threads) * rounds, counter);
}

}  // namespace
