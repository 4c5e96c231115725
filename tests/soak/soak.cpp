// The soak: every primitive of the library at once, from many threads, for a
// number of seconds, with invariants checked all along by means that do not
// rest on the primitive under test (standard atomics, plain counters guarded
// by the lock under test, standard threads as drivers).
//
//   zarvo_soak [--seconds N] [--seed S] [--stall-seconds N]
//
// Every driver thread beats a heart at each round; a thread whose heart stops
// for --stall-seconds (default 60) is a hang: the soak prints what every
// thread was doing and exits at once with 1. A broken invariant is printed
// with its scenario and fails the run (exit 1) when the time is up. The seed
// is printed, and --seed repeats a run's random choices.
#include <zarvo/zarvo.h>
#include <zarvo/thread/synchronized_thread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> stopping{false};
std::atomic<int> failureCount{0};
std::mutex failureLock;
std::vector<std::pair<std::string, uint64_t>> failures;  // distinct ones, with how often

// Records a broken invariant (the first few kinds in full) and goes on.
void fail(const char* scenario, const std::string& what) {
    failureCount.fetch_add(1);
    const std::string text = std::string(scenario) + ": " + what;
    std::lock_guard<std::mutex> hold(failureLock);
    for (auto& failure : failures)
        if (failure.first == text) {
            ++failure.second;
            return;
        }
    if (failures.size() < 40) failures.emplace_back(text, 1);
}

void printFailures(const char* lead) {
    std::lock_guard<std::mutex> hold(failureLock);
    for (const auto& failure : failures) std::cout << lead << failure.first << " (" << failure.second << " times)\n";
}

std::string code(int result) {
    std::ostringstream text;
    text << result << " (0x" << std::hex << static_cast<unsigned>(result) << ")";
    return text.str();
}

// One driver thread's heart: how many rounds it has done and what it is
// doing now, for the stall report.
struct Heart {
    std::atomic<uint64_t> beats{0};
    std::atomic<const char*> step{"starting"};
    std::atomic<bool> done{false};
    void beat(const char* now) {
        step.store(now, std::memory_order_relaxed);
        beats.fetch_add(1, std::memory_order_relaxed);
    }
};

struct Scenario {
    const char* name;
    std::atomic<uint64_t> operations{0};
    std::atomic<uint64_t> timeouts{0};
    std::vector<std::unique_ptr<Heart>> hearts;
    std::vector<std::thread> threads;
    // Checks run once all of the scenario's threads have ended.
    std::function<void()> finalCheck;
    // Wakes the scenario's sleepers once `stopping` is set, until its
    // threads have ended.
    std::function<void()> wake;
    std::string extra;

    explicit Scenario(const char* n) : name(n) {}

    void spawn(const std::function<void(Heart&, std::mt19937&)>& body, uint32_t seed) {
        hearts.push_back(std::make_unique<Heart>());
        Heart* heart = hearts.back().get();
        threads.emplace_back([heart, body, seed] {
            std::mt19937 random(seed);
            body(*heart, random);
            heart->done = true;
        });
    }
    bool allDone() const {
        for (const auto& heart : hearts)
            if (!heart->done) return false;
        return true;
    }
};

int pick(std::mt19937& random, int below) { return static_cast<int>(random() % static_cast<uint32_t>(below)); }

DWORD pickTimeout(std::mt19937& random) {
    static const DWORD choices[] = {0, 1, 5, 20, INFINITE, INFINITE};
    return choices[pick(random, 6)];
}

// A little work inside a lock, so that overlaps would show.
void dwell(std::mt19937& random) {
    int spins = pick(random, 64);
    for (volatile int i = 0; i < spins; ++i) {
    }
    if (pick(random, 16) == 0) std::this_thread::yield();
}

// Mutual exclusion of one lock: `inside` counts the holders, which must never
// be more than one; `counter` is a plain integer that only holders touch.
struct Exclusion {
    std::atomic<int> inside{0};
    uint64_t counter = 0;
    void enter(const char* scenario) {
        int before = inside.fetch_add(1);
        if (before != 0) fail(scenario, "two holders at once (" + std::to_string(before + 1) + ")");
        ++counter;
    }
    void leave() { inside.fetch_sub(1); }
};

// ---------------------------------------------------------------- mutexes

void addMutex(std::vector<std::unique_ptr<Scenario>>& all, uint32_t seed) {
    auto scenario = std::make_unique<Scenario>("mutex");
    Scenario* s = scenario.get();
    auto mutex = std::make_shared<OrvMutex>(OrvString("soak.mutex"));
    auto data = std::make_shared<Exclusion>();
    for (int t = 0; t < 4; ++t) {
        s->spawn([s, mutex, data](Heart& heart, std::mt19937& random) {
            while (!stopping) {
                heart.beat("mutex lock");
                DWORD timeout = pickTimeout(random);
                int result = mutex->lock(timeout);
                if (result == static_cast<int>(WAIT_TIMEOUT) && timeout != INFINITE) {
                    s->timeouts++;
                    continue;
                }
                if (result != 0) {
                    fail(s->name, "lock(" + std::to_string(timeout) + ") gave " + code(result));
                    continue;
                }
                data->enter(s->name);
                bool twice = pick(random, 4) == 0;
                if (twice && mutex->lock(0) != 0) fail(s->name, "the owner's second lock(0) did not pass");
                dwell(random);
                data->leave();
                if (twice && mutex->unlock() == 0) fail(s->name, "the owner's inner unlock() failed");
                if (mutex->unlock() == 0) fail(s->name, "the owner's unlock() failed");
                // A release by a thread that does not own it changes nothing.
                if (pick(random, 16) == 0 && mutex->unlock() != 0) fail(s->name, "a non-owner's unlock() succeeded");
                s->operations++;
            }
        }, seed + static_cast<uint32_t>(t));
    }
    s->finalCheck = [s, mutex, data] {
        if (data->counter != s->operations) fail(s->name, "the guarded counter lost increments");
        if (mutex->lock(0) != 0 || mutex->unlock() == 0) fail(s->name, "left owned at the end");
    };
    all.push_back(std::move(scenario));
}

void addNamedMutex(std::vector<std::unique_ptr<Scenario>>& all, uint32_t seed) {
    auto scenario = std::make_unique<Scenario>("named mutex");
    Scenario* s = scenario.get();
    std::ostringstream name;
    name << "zarvo-soak-" << GetCurrentProcessId() << "-" << seed;
    // Two objects of one name are one mutex.
    auto first = std::make_shared<OrvNamedMutex>(OrvString(name.str().c_str()));
    auto second = std::make_shared<OrvNamedMutex>(OrvString(name.str().c_str()));
    auto data = std::make_shared<Exclusion>();
    for (int t = 0; t < 3; ++t) {
        s->spawn([s, first, second, data](Heart& heart, std::mt19937& random) {
            while (!stopping) {
                heart.beat("named mutex lock");
                OrvNamedMutex& mutex = pick(random, 2) ? *first : *second;
                DWORD timeout = pickTimeout(random);
                int result = mutex.lock(timeout);
                if (result == static_cast<int>(WAIT_TIMEOUT) && timeout != INFINITE) {
                    s->timeouts++;
                    continue;
                }
                if (result != 0) {
                    fail(s->name, "lock gave " + code(result));
                    continue;
                }
                data->enter(s->name);
                dwell(random);
                data->leave();
                if (mutex.unlock() == 0) fail(s->name, "the owner's unlock() failed");
                s->operations++;
            }
        }, seed + 100 + static_cast<uint32_t>(t));
    }
    s->finalCheck = [s, first, data] {
        if (first->getHandle() == nullptr) fail(s->name, "the named mutex was not created");
        if (data->counter != s->operations) fail(s->name, "the guarded counter lost increments");
    };
    all.push_back(std::move(scenario));
}

// ------------------------------------------------------- critical section

void addCriticalSection(std::vector<std::unique_ptr<Scenario>>& all, uint32_t seed) {
    auto scenario = std::make_unique<Scenario>("critical section");
    Scenario* s = scenario.get();
    auto section = std::make_shared<OrvCriticalSection>(OrvString("soak.section"));
    auto data = std::make_shared<Exclusion>();
    for (int t = 0; t < 4; ++t) {
        s->spawn([s, section, data](Heart& heart, std::mt19937& random) {
            while (!stopping) {
                heart.beat("critical section guard");
                switch (pick(random, 3)) {
                case 0: {
                    OrvGuard guard(*section);
                    data->enter(s->name);
                    {
                        OrvGuard again(section.get());  // recursive
                        dwell(random);
                    }
                    data->leave();
                    if (pick(random, 4) == 0) {
                        // Give the section up for a moment inside the guard.
                        OrvUnGuard open(guard);
                        dwell(random);
                    }
                    data->enter(s->name);
                    data->leave();
                    break;
                }
                case 1:
                    section->enterSection();
                    data->enter(s->name);
                    dwell(random);
                    data->leave();
                    section->leaveSection();
                    break;
                default:
                    // lock waits whatever the time-out and always gives 0.
                    if (section->lock(0) != 0) fail(s->name, "lock(0) gave nonzero");
                    data->enter(s->name);
                    dwell(random);
                    data->leave();
                    if (section->unlock() != 1) fail(s->name, "unlock() gave other than 1");
                    break;
                }
                s->operations++;
            }
        }, seed + 200 + static_cast<uint32_t>(t));
    }
    s->finalCheck = [s, data] {
        // Each round enters once, the guarded round twice.
        if (data->counter < s->operations) fail(s->name, "the guarded counter lost increments");
    };
    all.push_back(std::move(scenario));
}

// ------------------------------------------------------ read-write section

void addReadWrite(std::vector<std::unique_ptr<Scenario>>& all, uint32_t seed) {
    auto scenario = std::make_unique<Scenario>("read-write section");
    Scenario* s = scenario.get();
    struct Shared {
        OrvReadWriteSection section{OrvString("soak.rw")};
        std::atomic<int> writers{0};
        std::atomic<int> readers{0};
        uint64_t record[8] = {};  // written whole by writers, read whole by readers
        std::atomic<uint64_t> reads{0};
    };
    auto shared = std::make_shared<Shared>();
    auto write = [s, shared](std::mt19937& random) {
        if (shared->writers.fetch_add(1) != 0) fail(s->name, "two writers inside");
        if (shared->readers.load() != 0) fail(s->name, "a writer inside with readers");
        uint64_t value = shared->record[0] + 1;
        for (uint64_t& word : shared->record) {
            word = value;
            if (pick(random, 8) == 0) std::this_thread::yield();
        }
        shared->writers.fetch_sub(1);
    };
    for (int t = 0; t < 2; ++t) {
        s->spawn([s, shared, write](Heart& heart, std::mt19937& random) {
            while (!stopping) {
                heart.beat("read-write section, writing");
                if (pick(random, 2)) {
                    OrvGuard guard(shared->section);
                    write(random);
                    // A writer may also enter and leave for reading.
                    if (pick(random, 4) == 0) {
                        shared->section.enterSectionRead();
                        shared->section.leaveSectionRead();
                    }
                } else {
                    shared->section.enterSectionWrite();
                    write(random);
                    shared->section.leaveSectionWrite();
                }
                s->operations++;
            }
        }, seed + 300 + static_cast<uint32_t>(t));
    }
    auto read = [s, shared] {
        shared->readers.fetch_add(1);
        if (shared->writers.load() != 0) fail(s->name, "a reader inside with a writer");
        uint64_t first = shared->record[0];
        for (uint64_t word : shared->record)
            if (word != first) fail(s->name, "a torn read");
        shared->reads++;
        shared->readers.fetch_sub(1);
    };
    for (int t = 0; t < 4; ++t) {
        s->spawn([s, shared, read](Heart& heart, std::mt19937& random) {
            while (!stopping) {
                heart.beat("read-write section, reading");
                OrvReadGuard guard(shared->section);
                read();
                if (pick(random, 4) == 0) {
                    OrvReadUnGuard open(guard);
                    dwell(random);
                }
                read();
                s->operations++;
            }
        }, seed + 310 + static_cast<uint32_t>(t));
    }
    s->finalCheck = [s, shared] {
        // Free at the end: a writer gets in at once, and the readers' count
        // came back to zero.
        OrvGuard guard(shared->section);
        if (shared->readers.load() != 0 || shared->writers.load() != 0) fail(s->name, "left held");
        std::ostringstream text;
        text << "reads " << shared->reads.load() << ", record version " << shared->record[0];
        s->extra = text.str();
    };
    all.push_back(std::move(scenario));
}

// -------------------------------------------------------------- semaphore

void addSemaphore(std::vector<std::unique_ptr<Scenario>>& all, uint32_t seed) {
    auto scenario = std::make_unique<Scenario>("semaphore");
    Scenario* s = scenario.get();
    constexpr LONG kUnits = 3;
    auto semaphore = std::make_shared<OrvSemaphore>(kUnits, kUnits, OrvString("soak.semaphore"));
    auto held = std::make_shared<std::atomic<int>>(0);
    for (int t = 0; t < 5; ++t) {
        s->spawn([s, semaphore, held](Heart& heart, std::mt19937& random) {
            while (!stopping) {
                heart.beat("semaphore take");
                DWORD timeout = pickTimeout(random);
                int result = semaphore->lock(timeout);
                if (result == static_cast<int>(WAIT_TIMEOUT) && timeout != INFINITE) {
                    s->timeouts++;
                    continue;
                }
                if (result != 0) {
                    fail(s->name, "lock gave " + code(result));
                    continue;
                }
                int mine = 1;
                if (pick(random, 3) == 0 && semaphore->lock(0) == 0) mine = 2;
                int now = held->fetch_add(mine) + mine;
                if (now > kUnits) fail(s->name, std::to_string(now) + " units held of " + std::to_string(kUnits));
                dwell(random);
                held->fetch_sub(mine);
                heart.beat("semaphore give back");
                // The count before a release leaves room for what is given back.
                LONG previous = -1;
                LONG highest = kUnits - 1;
                bool released = true;
                if (mine == 2 && pick(random, 2)) {
                    released = semaphore->signal(2, &previous) != 0;
                    highest = kUnits - 2;
                } else {
                    for (int i = 0; i < mine; ++i)
                        if ((pick(random, 2) ? semaphore->unlock(1, &previous) : semaphore->signal()) == 0) released = false;
                }
                if (!released) fail(s->name, "giving back a unit that was taken failed");
                if (previous != -1 && (previous < 0 || previous > highest))
                    fail(s->name, "previous count " + std::to_string(previous) + " out of range");
                s->operations++;
            }
        }, seed + 400 + static_cast<uint32_t>(t));
    }
    s->spawn([s, semaphore](Heart& heart, std::mt19937&) {
        while (!stopping) {
            heart.beat("semaphore getCount");
            int count = semaphore->getCount();
            if (count < 0 || count > kUnits) fail(s->name, "getCount() gave " + std::to_string(count));
            s->operations++;
            std::this_thread::yield();
        }
    }, seed + 409);
    s->finalCheck = [s, semaphore] {
        // Units are conserved: all of them are back, and no more.
        int count = semaphore->getCount();
        if (count != kUnits) fail(s->name, "count at the end " + std::to_string(count));
        for (LONG i = 0; i < kUnits; ++i)
            if (semaphore->lock(0) != 0) fail(s->name, "a unit missing at the end");
        if (semaphore->lock(0) != static_cast<int>(WAIT_TIMEOUT)) fail(s->name, "a unit too many at the end");
        if (semaphore->unlock(kUnits, nullptr) == 0) fail(s->name, "giving all units back failed");
        if (semaphore->unlock() != 0) fail(s->name, "a release above the maximum succeeded");
    };
    all.push_back(std::move(scenario));
}

// ----------------------------------------------------------------- events

void addEvents(std::vector<std::unique_ptr<Scenario>>& all, uint32_t seed) {
    auto scenario = std::make_unique<Scenario>("events");
    Scenario* s = scenario.get();
    struct Shared {
        OrvEventObject item{OrvString("soak.item")};  // auto-reset
        OrvEventObject ack{0, 0, OrvString("soak.ack")};
        OrvManualEventObject quiet{1, OrvString("soak.quiet")};  // set while no item is out
        std::atomic<int> outstanding{0};
        std::atomic<uint64_t> sets{0};
        std::atomic<uint64_t> consumed{0};
    };
    auto shared = std::make_shared<Shared>();
    s->spawn([s, shared](Heart& heart, std::mt19937& random) {
        while (!stopping) {
            heart.beat("event producer");
            if (shared->outstanding.exchange(1) != 0) fail(s->name, "an item still out when the next was made");
            shared->quiet.resetEvent();
            shared->sets++;
            if (pick(random, 2)) {
                shared->item.unlock();
            } else {
                // An event's release ignores the count and leaves previous alone.
                LONG previous = -5;
                if (shared->item.signal(3, &previous) != 1 || previous != -5) fail(s->name, "signal(3, &previous) of an event");
            }
            heart.beat("event producer, awaiting the ack");
            while (!stopping) {
                int result = shared->ack.lock(50);
                if (result == 0) break;
                if (result != static_cast<int>(WAIT_TIMEOUT)) {
                    fail(s->name, "ack lock gave " + code(result));
                    break;
                }
            }
            s->operations++;
        }
    }, seed + 500);
    for (int t = 0; t < 3; ++t) {
        s->spawn([s, shared](Heart& heart, std::mt19937& random) {
            static const DWORD choices[] = {0, 5, 50};
            while (!stopping) {
                heart.beat("event consumer");
                int result = shared->item.lock(choices[pick(random, 3)]);
                if (result == static_cast<int>(WAIT_TIMEOUT)) {
                    s->timeouts++;
                    continue;
                }
                if (result != 0) {
                    fail(s->name, "item lock gave " + code(result));
                    continue;
                }
                if (shared->outstanding.exchange(0) != 1) fail(s->name, "one setting released two waiters");
                shared->consumed++;
                shared->quiet.unlock();
                shared->ack.unlock();
            }
        }, seed + 510 + static_cast<uint32_t>(t));
    }
    // Waiters on the manual event: it is set whenever no item is out, and
    // then lets every waiter through.
    s->spawn([s, shared](Heart& heart, std::mt19937&) {
        while (!stopping) {
            heart.beat("manual event waiter");
            int result = shared->quiet.lock(20);
            if (result != 0 && result != static_cast<int>(WAIT_TIMEOUT)) fail(s->name, "quiet lock gave " + code(result));
        }
    }, seed + 520);
    s->finalCheck = [s, shared] {
        uint64_t sets = shared->sets, consumed = shared->consumed;
        int out = shared->outstanding;
        if (sets != consumed + static_cast<uint64_t>(out))
            fail(s->name, "items made " + std::to_string(sets) + ", consumed " + std::to_string(consumed));
        s->extra = "items " + std::to_string(consumed);
    };
    all.push_back(std::move(scenario));
}

// ---------------------------------------------------------- wait multiple

void addWaitMultiple(std::vector<std::unique_ptr<Scenario>>& all, uint32_t seed) {
    auto scenario = std::make_unique<Scenario>("wait multiple");
    Scenario* s = scenario.get();
    struct Shared {
        OrvMutex a{OrvString("soak.multi.a")};
        OrvMutex b{OrvString("soak.multi.b")};
        OrvSemaphore units{2, 2};
        Exclusion inA, inB;
        std::atomic<int> unitsHeld{0};
    };
    auto shared = std::make_shared<Shared>();
    // Waits for all of a, b and a unit in one step; none of them is taken
    // when the wait times out.
    for (int t = 0; t < 2; ++t) {
        s->spawn([s, shared](Heart& heart, std::mt19937& random) {
            OrvSyncObject* objects[] = {&shared->a, &shared->b, &shared->units};
            while (!stopping) {
                heart.beat("wait for all");
                DWORD timeout = pickTimeout(random);
                int result = OrvSyncObject::lockMultiple(objects, 3, 1, timeout == INFINITE ? 100 : timeout);
                if (result == static_cast<int>(WAIT_TIMEOUT)) {
                    s->timeouts++;
                    continue;
                }
                if (result < 0 || result > 2) {
                    fail(s->name, "wait for all gave " + code(result));
                    continue;
                }
                shared->inA.enter(s->name);
                shared->inB.enter(s->name);
                if (shared->unitsHeld.fetch_add(1) >= 2) fail(s->name, "more units held than the semaphore has");
                dwell(random);
                shared->unitsHeld.fetch_sub(1);
                shared->inB.leave();
                shared->inA.leave();
                if (shared->units.unlock() == 0) fail(s->name, "giving the unit back failed");
                if (shared->b.unlock() == 0 || shared->a.unlock() == 0) fail(s->name, "releasing a mutex taken by the wait failed");
                s->operations++;
            }
        }, seed + 600 + static_cast<uint32_t>(t));
    }
    // Waits for any of a and b: the index says which one this thread owns.
    for (int t = 0; t < 2; ++t) {
        s->spawn([s, shared](Heart& heart, std::mt19937& random) {
            OrvSyncObject* objects[] = {&shared->a, &shared->b};
            while (!stopping) {
                heart.beat("wait for any");
                int result = OrvSyncObject::waitMultiple(objects, 2, 0, pick(random, 2) ? 0 : 20);
                if (result == static_cast<int>(WAIT_TIMEOUT)) {
                    s->timeouts++;
                    continue;
                }
                if (result != 0 && result != 1) {
                    fail(s->name, "wait for any gave " + code(result));
                    continue;
                }
                Exclusion& data = result == 0 ? shared->inA : shared->inB;
                data.enter(s->name);
                dwell(random);
                data.leave();
                if (objects[result]->unlock() == 0) fail(s->name, "releasing the mutex that the wait named failed");
                s->operations++;
            }
        }, seed + 610 + static_cast<uint32_t>(t));
    }
    // Plain locks of one mutex each, and a unit alone.
    for (int t = 0; t < 2; ++t) {
        s->spawn([s, shared, t](Heart& heart, std::mt19937& random) {
            OrvMutex& mutex = t == 0 ? shared->a : shared->b;
            Exclusion& data = t == 0 ? shared->inA : shared->inB;
            while (!stopping) {
                heart.beat("single lock beside the multiple waits");
                if (mutex.lock(20) == 0) {
                    data.enter(s->name);
                    dwell(random);
                    data.leave();
                    mutex.unlock();
                    s->operations++;
                }
                if (shared->units.lock(0) == 0) {
                    if (shared->unitsHeld.fetch_add(1) >= 2) fail(s->name, "more units held than the semaphore has");
                    shared->unitsHeld.fetch_sub(1);
                    shared->units.unlock();
                }
            }
        }, seed + 620 + static_cast<uint32_t>(t));
    }
    s->finalCheck = [s, shared] {
        OrvSyncObject* objects[] = {&shared->a, &shared->b, &shared->units};
        if (OrvSyncObject::lockMultiple(objects, 3, 1, 0) != 0) fail(s->name, "objects left taken at the end");
        shared->units.unlock();
        shared->b.unlock();
        shared->a.unlock();
        if (shared->units.getCount() != 2) fail(s->name, "semaphore units not conserved");
    };
    all.push_back(std::move(scenario));
}

// -------------------------------------------------------------- condition

void addCondition(std::vector<std::unique_ptr<Scenario>>& all, uint32_t seed) {
    auto scenario = std::make_unique<Scenario>("condition");
    Scenario* s = scenario.get();
    constexpr size_t kCapacity = 16;
    constexpr int kProducers = 2;
    struct Shared {
        OrvCriticalSection lock{OrvString("soak.queue")};
        OrvCondition notEmpty{lock};
        OrvCondition notFull{lock};
        std::deque<uint64_t> queue;   // under lock
        uint64_t produced[kProducers] = {};
        uint64_t lastSeen[kProducers] = {};  // under lock: the queue is FIFO
        uint64_t consumed = 0;
        bool closed = false;  // under lock
        // Counted signals: every signal is taken by exactly one wait.
        OrvCondition tokens{1};
        std::atomic<uint64_t> given{0};
        std::atomic<uint64_t> taken{0};
    };
    auto shared = std::make_shared<Shared>();
    for (int p = 0; p < kProducers; ++p) {
        s->spawn([s, shared, p](Heart& heart, std::mt19937& random) {
            for (;;) {
                heart.beat("condition producer");
                OrvGuard guard(shared->lock);
                while (shared->queue.size() >= kCapacity && !shared->closed) shared->notFull.wait(INFINITE);
                if (shared->closed) break;
                uint64_t sequence = ++shared->produced[p];
                shared->queue.push_back((static_cast<uint64_t>(p) << 48) | sequence);
                if (pick(random, 8) == 0) {
                    OrvUnGuard open(guard);
                    shared->notEmpty.signalAll();
                } else {
                    shared->notEmpty.signal();
                }
                s->operations++;
            }
        }, seed + 700 + static_cast<uint32_t>(p));
    }
    for (int c = 0; c < 3; ++c) {
        s->spawn([s, shared](Heart& heart, std::mt19937& random) {
            for (;;) {
                heart.beat("condition consumer");
                OrvGuard guard(shared->lock);
                while (shared->queue.empty() && !shared->closed) {
                    // A bounded wait now and then: a time-out must not lose
                    // the item that a signal meant for this waiter.
                    int result = shared->notEmpty.wait(pick(random, 4) == 0 ? 5 : INFINITE);
                    if (result == static_cast<int>(WAIT_TIMEOUT)) s->timeouts++;
                    else if (result != 0) fail(s->name, "wait gave " + code(result));
                }
                if (shared->queue.empty()) break;
                uint64_t item = shared->queue.front();
                shared->queue.pop_front();
                size_t producer = static_cast<size_t>(item >> 48);
                uint64_t sequence = item & ((uint64_t(1) << 48) - 1);
                if (producer >= kProducers || sequence != shared->lastSeen[producer] + 1)
                    fail(s->name, "an item lost or taken twice");
                else
                    shared->lastSeen[producer] = sequence;
                ++shared->consumed;
                shared->notFull.signal();
            }
        }, seed + 710 + static_cast<uint32_t>(c));
    }
    s->spawn([shared](Heart& heart, std::mt19937&) {
        while (!stopping) {
            heart.beat("condition token giver");
            // Keep a few signals ahead of the takers at most.
            if (shared->given - shared->taken < 8) {
                shared->given++;
                shared->tokens.signal();
            } else {
                std::this_thread::yield();
            }
        }
    }, seed + 720);
    constexpr int kTakers = 2;
    for (int t = 0; t < kTakers; ++t) {
        s->spawn([s, shared](Heart& heart, std::mt19937&) {
            while (!stopping) {
                heart.beat("condition token taker");
                int result = shared->tokens.wait(INFINITE);
                if (result != 0) fail(s->name, "token wait gave " + code(result));
                shared->taken++;
            }
        }, seed + 730 + static_cast<uint32_t>(t));
    }
    s->wake = [shared] {
        {
            OrvGuard guard(shared->lock);
            shared->closed = true;
        }
        shared->notEmpty.signalAll();
        shared->notFull.signalAll();
        // One signal per taker that may sleep; they are counted as given.
        shared->given++;
        shared->tokens.signal();
    };
    s->finalCheck = [s, shared] {
        uint64_t produced = 0;
        for (uint64_t count : shared->produced) produced += count;
        if (produced != shared->consumed + shared->queue.size())
            fail(s->name, "produced " + std::to_string(produced) + ", consumed " + std::to_string(shared->consumed));
        uint64_t left[kProducers] = {};
        for (uint64_t item : shared->queue) ++left[item >> 48];
        for (int p = 0; p < kProducers; ++p)
            if (shared->lastSeen[p] + left[p] != shared->produced[p]) fail(s->name, "a producer's items went missing");
        // Every signal was taken by exactly one wait; the ones given to wake
        // the takers at the end may still be kept.
        uint64_t given = shared->given, taken = shared->taken;
        if (taken > given) fail(s->name, "more token waits passed than signals were given");
        uint64_t kept = given - taken;
        int drained = 0;
        while (static_cast<uint64_t>(drained) <= kept && shared->tokens.wait(0) == 0) ++drained;
        if (static_cast<uint64_t>(drained) != kept)
            fail(s->name, "signals given " + std::to_string(given) + ", taken " + std::to_string(taken) + ", kept " +
                              std::to_string(drained));
        s->extra = "items " + std::to_string(shared->consumed) + ", tokens " + std::to_string(taken);
    };
    all.push_back(std::move(scenario));
}

// ---------------------------------------------------------------- threads

class Job : public OrvThread {
public:
    std::atomic<int> runs{0};
    int exitCode = 0;
    explicit Job(const OrvString& name) : OrvThread(name) {}

protected:
    int run() override {
        runs++;
        return exitCode;
    }
};

// A body that counts until it is told to end, for suspension.
class Spinner : public OrvThread {
public:
    std::atomic<uint64_t> count{0};
    std::atomic<bool> finish{false};

protected:
    int run() override {
        while (!finish) {
            count++;
            if ((count & 1023) == 0) std::this_thread::yield();
        }
        return 7;
    }
};

// waitThread() passes as soon as run() has returned; the exit code is there
// once the thread itself is gone, which its handle tells.
bool exitCodeIs(OrvThread& thread, DWORD expected) {
    DWORD exitCode = 0;
    return thread.lock(30000) == 0 && GetExitCodeThread(thread.getHandle(), &exitCode) && exitCode == expected;
}

void addThreads(std::vector<std::unique_ptr<Scenario>>& all, uint32_t seed) {
    auto scenario = std::make_unique<Scenario>("threads");
    Scenario* s = scenario.get();
    auto bodies = std::make_shared<std::atomic<uint64_t>>(0);
    s->spawn([s, bodies](Heart& heart, std::mt19937& random) {
        Job first(OrvString("soak.job.0")), second(OrvString("soak.job.1")), third(OrvString("soak.job.2"));
        Job* jobs[3] = {&first, &second, &third};
        while (!stopping) {
            heart.beat("thread create");
            int started = 0;
            for (Job* each : jobs) {
                Job& job = *each;
                job.exitCode = pick(random, 1000);
                int before = job.runs;
                int held = pick(random, 2);
                int result = pick(random, 2) ? job.create(held) : job.create(30000, held);
                if (result != 1) {
                    fail(s->name, "create gave " + std::to_string(result));
                    continue;
                }
                if (job.getThreadId() == 0 && held) fail(s->name, "a held thread without an id");
                if (held) {
                    if (job.runs != before) fail(s->name, "a held thread ran its body");
                    if (job.resume() != 1) fail(s->name, "resume() of a held thread did not give 1");
                }
                ++started;
            }
            heart.beat("thread wait");
            OrvThread* list[3] = {&first, &second, &third};
            // Bodies that have returned already are left out of the wait.
            int result = OrvThread::waitThreads(list, 3, 1, 30000);
            if (result < 0 || result > 2) fail(s->name, "waitThreads gave " + code(result));
            for (Job* each : jobs) {
                Job& job = *each;
                if (job.waitThread(INFINITE) != 0) fail(s->name, "waitThread(INFINITE) gave nonzero");
                if (job.getThreadId() != 0) fail(s->name, "an ended body keeps its id");
                if (!exitCodeIs(job, static_cast<DWORD>(job.exitCode))) fail(s->name, "exit code is not run()'s result");
            }
            s->operations += static_cast<uint64_t>(started);
            *bodies += static_cast<uint64_t>(started);
        }
        int runs = first.runs + second.runs + third.runs;
        if (static_cast<uint64_t>(runs) != *bodies) fail(s->name, "bodies run do not match threads started");
    }, seed + 800);
    // Suspension of a running thread: counts nest, and a suspended body makes
    // no progress.
    s->spawn([s](Heart& heart, std::mt19937& random) {
        Spinner spinner;
        if (spinner.create(0) != 1) {
            fail(s->name, "the spinner did not start");
            return;
        }
        while (!stopping) {
            heart.beat("thread suspend");
            int depth = 1 + pick(random, 3);
            for (int i = 0; i < depth; ++i)
                if (spinner.suspend() != static_cast<DWORD>(i)) fail(s->name, "suspend() gave a wrong previous count");
            // The system may let a suspension take effect a moment after the
            // call; then the body must stand still.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            uint64_t before = spinner.count;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (spinner.count != before) fail(s->name, "a suspended thread went on running");
            for (int i = depth; i > 0; --i)
                if (spinner.resume() != static_cast<DWORD>(i)) fail(s->name, "resume() gave a wrong previous count");
            heart.beat("thread resumed, awaiting progress");
            uint64_t resumedAt = spinner.count;
            auto until = Clock::now() + std::chrono::seconds(30);
            while (spinner.count == resumedAt && Clock::now() < until) std::this_thread::yield();
            if (spinner.count == resumedAt) fail(s->name, "a resumed thread did not run on");
            s->operations++;
        }
        spinner.finish = true;
        int waited = spinner.waitThread(INFINITE);
        if (waited != 0) fail(s->name, "waitThread(INFINITE) of the spinner gave " + code(waited));
        if (!exitCodeIs(spinner, 7)) fail(s->name, "the spinner's exit code is not run()'s result");
    }, seed + 810);
    all.push_back(std::move(scenario));
}

// ---------------------------------------------------------------- workers

class Worker : public OrvSynchronizedThread {
public:
    std::atomic<uint64_t> steps{0};
    std::atomic<bool> stepping{false};
    std::atomic<int>* violations;

    Worker(const OrvString& name, std::atomic<int>* v) : OrvSynchronizedThread(name), violations(v) {}
    ~Worker() override {
        stop();
        waitThread(INFINITE);
    }
    OrvCriticalSection& getMonitor() { return monitor; }

protected:
    int runBody() override {
        // The step's work happens under the monitor, so suspend() and stop()
        // never cut one in half.
        OrvGuard guard(monitor);
        if (stepping.exchange(true)) violations->fetch_add(1);
        steps++;
        std::this_thread::yield();
        stepping = false;
        return 1;
    }
};

void addWorkers(std::vector<std::unique_ptr<Scenario>>& all, uint32_t seed) {
    auto scenario = std::make_unique<Scenario>("workers");
    Scenario* s = scenario.get();
    auto violations = std::make_shared<std::atomic<int>>(0);
    for (int t = 0; t < 2; ++t) {
        s->spawn([s, violations, t](Heart& heart, std::mt19937& random) {
            while (!stopping) {
                heart.beat("worker start");
                auto worker = std::make_unique<Worker>(OrvString(t == 0 ? "soak.worker.0" : "soak.worker.1"),
                                                       violations.get());
                if (worker->start() != 0) {
                    fail(s->name, "start() refused a new worker");
                    continue;
                }
                if (worker->start() != -1) fail(s->name, "a second start() was not refused");
                int rounds = 1 + pick(random, 6);
                for (int r = 0; r < rounds && !stopping; ++r) {
                    switch (pick(random, 3)) {
                    case 0: {
                        heart.beat("worker suspend");
                        // The first suspension under the monitor; a nested one
                        // by the plain thread operation, since the monitor's
                        // holder may be the suspended worker itself.
                        int depth = 1 + pick(random, 2);
                        if (worker->suspend() != 0) fail(s->name, "suspend() gave a wrong previous count");
                        if (depth == 2 && worker->OrvThread::suspend() != 1)
                            fail(s->name, "a nested suspend() gave a wrong previous count");
                        if (worker->stepping) fail(s->name, "suspended in the middle of a step");
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        uint64_t frozen = worker->steps;
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        if (worker->steps != frozen) fail(s->name, "a suspended worker stepped");
                        heart.beat("worker resume");
                        for (int i = depth; i > 0; --i)
                            if (worker->resume() != static_cast<DWORD>(i))
                                fail(s->name, "resume() gave a wrong previous count");
                        break;
                    }
                    case 1: {
                        // Holding the monitor keeps the worker between steps.
                        heart.beat("worker monitor held");
                        OrvGuard guard(worker->getMonitor());
                        uint64_t held = worker->steps;
                        if (worker->stepping) fail(s->name, "a step runs while the monitor is held elsewhere");
                        dwell(random);
                        if (worker->steps != held) fail(s->name, "a step ran while the monitor was held elsewhere");
                        break;
                    }
                    default: {
                        heart.beat("worker awaiting steps");
                        uint64_t before = worker->steps;
                        auto until = Clock::now() + std::chrono::seconds(30);
                        while (worker->steps < before + 2 && Clock::now() < until) std::this_thread::yield();
                        if (worker->steps < before + 2) fail(s->name, "a running worker made no steps");
                        break;
                    }
                    }
                }
                heart.beat("worker stop");
                worker->stop();
                if (worker->waitThread(INFINITE) != 0) fail(s->name, "waitThread after stop() gave nonzero");
                uint64_t last = worker->steps;
                if (!exitCodeIs(*worker, 0)) fail(s->name, "a worker's exit code is not 0");
                if (worker->start() != -1) fail(s->name, "start() after the end was not refused");
                if (worker->steps != last) fail(s->name, "a stopped worker stepped");
                heart.beat("worker destroy");
                worker.reset();
                s->operations++;
            }
        }, seed + 900 + static_cast<uint32_t>(t));
    }
    // Workers destroyed while running: the destructor stops and waits.
    s->spawn([s](Heart& heart, std::mt19937& random) {
        std::atomic<int> ignored{0};
        while (!stopping) {
            heart.beat("worker destroyed running");
            {
                Worker worker(OrvString("soak.worker.short"), &ignored);
                worker.start();
                if (pick(random, 2)) std::this_thread::yield();
            }
            s->operations++;
        }
    }, seed + 920);
    s->finalCheck = [s, violations] {
        if (violations->load() != 0) fail(s->name, "steps overlapped");
    };
    all.push_back(std::move(scenario));
}

struct Options {
    int seconds = 20;
    uint32_t seed = 0;
    bool seedGiven = false;
    int stallSeconds = 60;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        long value = std::strtol(argv[++i], nullptr, 10);
        if (arg == "--seconds" && value > 0) options.seconds = static_cast<int>(value);
        else if (arg == "--seed" && value >= 0) {
            options.seed = static_cast<uint32_t>(value);
            options.seedGiven = true;
        } else if (arg == "--stall-seconds" && value > 0) options.stallSeconds = static_cast<int>(value);
        else return false;
    }
    return true;
}

// Prints what every thread was doing, and the invariants broken so far,
// which often name the cause.
void reportStall(const std::vector<std::unique_ptr<Scenario>>& all, const Heart& mainHeart, const std::string& where,
                 int seconds) {
    std::cout << "soak: FAIL: HANG in " << where << ": no progress for " << seconds << " s\n";
    std::cout << "  main thread: at " << mainHeart.step.load() << "\n";
    for (const auto& each : all)
        for (size_t i = 0; i < each->hearts.size(); ++i)
            std::cout << "  " << each->name << " thread " << i << ": " << (each->hearts[i]->done ? "ended" : "at ")
                      << (each->hearts[i]->done ? "" : each->hearts[i]->step.load()) << ", "
                      << each->hearts[i]->beats.load() << " rounds\n";
    printFailures("  broken before: ");
    std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::cerr << "usage: zarvo_soak [--seconds N] [--seed S] [--stall-seconds N]\n";
        return 2;
    }
    if (!options.seedGiven)
        options.seed = static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::cout << "soak: " << options.seconds << " s, seed " << options.seed << std::endl;

    std::vector<std::unique_ptr<Scenario>> all;
    addMutex(all, options.seed);
    addNamedMutex(all, options.seed);
    addCriticalSection(all, options.seed);
    addReadWrite(all, options.seed);
    addSemaphore(all, options.seed);
    addEvents(all, options.seed);
    addWaitMultiple(all, options.seed);
    addCondition(all, options.seed);
    addThreads(all, options.seed);
    addWorkers(all, options.seed);

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(options.seconds);
    // The soak's own watchdog, on a thread of its own: a heart that does not
    // beat for the stall limit is a hang, also the main thread's while it
    // winds the scenarios down and checks them.
    Heart mainHeart;
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        struct Seen {
            uint64_t beats;
            Clock::time_point at;
        };
        std::vector<std::pair<Heart*, std::string>> watched{{&mainHeart, "the main thread"}};
        for (const auto& scenario : all)
            for (size_t i = 0; i < scenario->hearts.size(); ++i)
                watched.emplace_back(scenario->hearts[i].get(),
                                     std::string(scenario->name) + " (thread " + std::to_string(i) + ")");
        std::vector<Seen> seen(watched.size(), Seen{0, start});
        while (!finished) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto now = Clock::now();
            for (size_t i = 0; i < watched.size(); ++i) {
                Heart& heart = *watched[i].first;
                const uint64_t beats = heart.beats;
                if (heart.done || beats != seen[i].beats) {
                    seen[i] = Seen{beats, now};
                } else if (now - seen[i].at > std::chrono::seconds(options.stallSeconds)) {
                    reportStall(all, mainHeart, watched[i].second, options.stallSeconds);
                    std::_Exit(1);
                }
            }
        }
    });
    while (Clock::now() < end) {
        mainHeart.beat("running");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stopping = true;
    for (;;) {
        bool done = true;
        for (const auto& scenario : all) {
            if (scenario->allDone()) continue;
            done = false;
            mainHeart.beat(scenario->name);
            if (scenario->wake) scenario->wake();
        }
        if (done) break;
        mainHeart.beat("winding down");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& scenario : all)
        for (std::thread& thread : scenario->threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    size_t threads = 0;
    uint64_t operations = 0;
    for (const auto& scenario : all) {
        mainHeart.beat(scenario->name);
        if (scenario->finalCheck) scenario->finalCheck();
        threads += scenario->threads.size();
        operations += scenario->operations;
        std::cout << "  " << scenario->name << ": " << scenario->threads.size() << " threads, "
                  << scenario->operations.load() << " operations, " << scenario->timeouts.load() << " time-outs"
                  << (scenario->extra.empty() ? "" : ", ") << scenario->extra << "\n";
    }
    finished = true;
    watchdog.join();
    char total[160];
    std::snprintf(total, sizeof total, "soak: %zu driver threads, %llu operations in %.1f s", threads,
                  static_cast<unsigned long long>(operations), seconds);
    std::cout << total << "\n";
    if (failureCount != 0) {
        std::cout << "soak: FAIL: " << failureCount.load() << " broken invariants (seed " << options.seed << ")\n";
        printFailures("  ");
        return 1;
    }
    std::cout << "soak: PASS" << std::endl;
    return 0;
}
