// Wake-all: N threads sleep on one manual-reset event (or condition
// variable); the figure is the time from the set (or notify_all) to the
// moment the last of them runs. Each round waits until every waiter has
// announced its wait and then a little longer, so that they sleep when the
// set comes; that settling time is not counted (manual timing). Rounds
// alternate between two events, so that one can be reset while the waiters
// gather on the other.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <zarvo/zarvo.h>

#include "bench_api.h"

namespace {

using Clock = std::chrono::steady_clock;

// The counters and the clock readings of one run, shared by the main
// thread and the waiters.
struct Round {
    explicit Round(int count) : waiters(count) {}
    const int waiters;
    std::atomic<long> announced{0};
    std::atomic<int> arrived{0};
    std::atomic<bool> stop{false};
    std::atomic<Clock::rep> lastRanTicks{0};

    // A waiter that has passed the gate: the last one of the round notes
    // the time.
    void arrive() {
        if (arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == waiters)
            lastRanTicks.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    }
    // Main: waits until all waiters of the round numbered `round` (from 0)
    // announced their wait, then lets them fall asleep.
    void gathered(long round) {
        while (announced.load(std::memory_order_acquire) < static_cast<long>(waiters) * (round + 1))
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(50 + 2 * waiters));
    }
    Clock::rep waitLastRan() {
        Clock::rep ticks;
        while ((ticks = lastRanTicks.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
        return ticks;
    }
};

// A Gate provides open(round) (main), close(round) (main, once all passed)
// and pass(round) (a waiter; returns once the round's gate is open).
template <class Gate>
void wakeAll(benchmark::State& state) {
    Gate gate;
    Round round(static_cast<int>(state.range(0)));
    std::vector<std::thread> waiters;
    for (int i = 0; i < round.waiters; ++i) {
        waiters.emplace_back([&] {
            for (long r = 0;; ++r) {
                round.announced.fetch_add(1, std::memory_order_acq_rel);
                gate.pass(r);
                if (round.stop.load(std::memory_order_acquire)) return;
                round.arrive();
            }
        });
    }
    long r = 0;
    for (auto _ : state) {
        round.gathered(r);
        round.arrived.store(0, std::memory_order_relaxed);
        round.lastRanTicks.store(0, std::memory_order_relaxed);
        Clock::time_point start = Clock::now();
        gate.open(r);
        Clock::rep ran = round.waitLastRan();
        state.SetIterationTime(std::chrono::duration<double>(Clock::duration(ran) - start.time_since_epoch()).count());
        gate.close(r);
        ++r;
    }
    round.gathered(r);
    round.stop.store(true, std::memory_order_release);
    gate.open(r);
    for (auto& waiter : waiters) waiter.join();
}

struct ZarvoGate {
    OrvManualEventObject events[2];
    void open(long r) { events[r % 2].unlock(); }
    void close(long r) { events[r % 2].resetEvent(); }
    void pass(long r) { events[r % 2].wait(INFINITE); }
};

struct Win32Gate {
    HANDLE events[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    ~Win32Gate() {
        CloseHandle(events[0]);
        CloseHandle(events[1]);
    }
    void open(long r) { SetEvent(events[r % 2]); }
    void close(long r) { ResetEvent(events[r % 2]); }
    // The ten-minute slice that the library's unbounded wait makes.
    void pass(long r) { WaitForSingleObject(events[r % 2], 10 * 60 * 1000); }
};

// The usual shape: a generation number under a mutex, notify_all after the
// change.
struct StdGate {
    std::mutex mutex;
    std::condition_variable changed;
    long opened = -1;
    void open(long r) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            opened = r;
        }
        changed.notify_all();
    }
    void close(long) {}
    void pass(long r) {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return opened >= r; });
    }
};

}  // namespace

BENCHMARK(wakeAll<ZarvoGate>)->Name("wake_all/zarvo")->Arg(1)->Arg(16)->Arg(256)->UseManualTime();
BENCHMARK(wakeAll<StdGate>)->Name("wake_all/std")->Arg(1)->Arg(16)->Arg(256)->UseManualTime();
BENCHMARK(wakeAll<Win32Gate>)->Name("wake_all/win32")->Arg(1)->Arg(16)->Arg(256)->UseManualTime();

BENCHMARK_MAIN();
