// Two threads hand a turn back and forth; one iteration is one round trip.
// The library's events, semaphores and condition against the standard
// condition variable, the bare Win32 objects, and the floor: a bare address
// wait (futex) hand-off.
#include <condition_variable>
#include <mutex>

#include <zarvo/zarvo.h>

#include "bench_api.h"
#include "support/floor.h"
#include "support/ping_pong.h"

namespace {

using zarvo_bench::runPingPong;

// Each pair type here gives ping() and pong() two one-way channels, toPartner and toMain, built on
// one kind of primitive. pingPong() creates the pair and runPingPong() drives it, with ping() on
// the benchmark thread and pong() on a partner thread. ping() sends before it waits and pong()
// waits before it answers, so the turns strictly alternate. between() has to run before the
// answer: it reads the stop flag, and once answered the benchmark thread could set that flag,
// ending the partner a round early and leaving the last ping() waiting.
struct EventPair {
    OrvEventObject toPartner;
    OrvEventObject toMain;
    void ping() {
        toPartner.unlock();
        toMain.lock(INFINITE);
    }
    template <class F>
    void pong(F between) {
        toPartner.lock(INFINITE);
        between();
        toMain.unlock();
    }
};

struct SemaphorePair {
    // Starts at 0 so that the partner blocks until the first ping; strict alternation never needs
    // more than one unit.
    OrvSemaphore toPartner{0, 1};
    OrvSemaphore toMain{0, 1};
    void ping() {
        toPartner.unlock();
        toMain.lock(INFINITE);
    }
    template <class F>
    void pong(F between) {
        toPartner.lock(INFINITE);
        between();
        toMain.unlock();
    }
};

// A turn variable under a mutex, one condition per direction: the usual
// shape of a condition-variable hand-off.
struct ConditionPair {
    // Declared before the conditions because members are initialised in declaration order and both
    // conditions are constructed from it.
    OrvMutex mutex;
    OrvCondition toPartner{mutex};
    OrvCondition toMain{mutex};
    // Runs 0, 1 (ping sent), 2 (answered), then 0 again in each round trip.
    int turn = 0;
    void ping() {
        mutex.lock(INFINITE);
        turn = 1;
        toPartner.signal();
        while (turn != 2) toMain.wait(INFINITE);
        turn = 0;
        mutex.unlock();
    }
    template <class F>
    void pong(F between) {
        mutex.lock(INFINITE);
        while (turn != 1) toPartner.wait(INFINITE);
        between();
        turn = 2;
        toMain.signal();
        mutex.unlock();
    }
};

struct StdConditionPair {
    std::mutex mutex;
    std::condition_variable toPartner;
    std::condition_variable toMain;
    int turn = 0;
    void ping() {
        std::unique_lock<std::mutex> hold(mutex);
        turn = 1;
        // If the partner is not waiting yet, this wakes nobody, but nothing is lost: it finds turn
        // == 1 under the mutex and skips its wait.
        toPartner.notify_one();
        while (turn != 2) toMain.wait(hold);
        turn = 0;
    }
    template <class F>
    void pong(F between) {
        std::unique_lock<std::mutex> hold(mutex);
        while (turn != 1) toPartner.wait(hold);
        between();
        turn = 2;
        toMain.notify_one();
    }
};

// The library's unbounded waits are waits of ten-minute slices; the bare
// hand-offs make the same calls.
constexpr DWORD kSliceMilliseconds = 10 * 60 * 1000;

struct Win32EventPair {
    // Auto-reset and initially unset: a set made before the wait is kept, and one successful wait
    // consumes it.
    HANDLE toPartner = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE toMain = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // runPingPong() joins the partner before it returns, so no thread still waits on these
    // handles.
    ~Win32EventPair() {
        CloseHandle(toPartner);
        CloseHandle(toMain);
    }
    void ping() {
        SetEvent(toPartner);
        WaitForSingleObject(toMain, kSliceMilliseconds);
    }
    template <class F>
    void pong(F between) {
        WaitForSingleObject(toPartner, kSliceMilliseconds);
        between();
        SetEvent(toMain);
    }
};

struct Win32SemaphorePair {
    HANDLE toPartner = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    HANDLE toMain = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    ~Win32SemaphorePair() {
        CloseHandle(toPartner);
        CloseHandle(toMain);
    }
    void ping() {
        ReleaseSemaphore(toPartner, 1, nullptr);
        WaitForSingleObject(toMain, kSliceMilliseconds);
    }
    template <class F>
    void pong(F between) {
        WaitForSingleObject(toPartner, kSliceMilliseconds);
        between();
        ReleaseSemaphore(toMain, 1, nullptr);
    }
};

// Each signal has a single waiting thread, as FloorSignal requires.
struct FloorPair {
    zarvo_bench::FloorSignal toPartner;
    zarvo_bench::FloorSignal toMain;
    void ping() {
        toPartner.post();
        toMain.wait();
    }
    template <class F>
    void pong(F between) {
        toPartner.wait();
        between();
        toMain.post();
    }
};

template <class Pair>
void pingPong(benchmark::State& state) {
    // Built before the timed loop, so creating the objects is not measured.
    Pair pair;
    runPingPong(state, pair);
}

}  // namespace

// Wall-clock time is used because the benchmark thread sleeps during the partner's half, which its
// own CPU time would omit.
BENCHMARK(pingPong<EventPair>)->Name("ping_pong/zarvo_event")->UseRealTime();
BENCHMARK(pingPong<SemaphorePair>)->Name("ping_pong/zarvo_semaphore")->UseRealTime();
BENCHMARK(pingPong<ConditionPair>)->Name("ping_pong/zarvo_condition")->UseRealTime();
BENCHMARK(pingPong<StdConditionPair>)->Name("ping_pong/std_condition_variable")->UseRealTime();
BENCHMARK(pingPong<Win32EventPair>)->Name("ping_pong/win32_event")->UseRealTime();
BENCHMARK(pingPong<Win32SemaphorePair>)->Name("ping_pong/win32_semaphore")->UseRealTime();
BENCHMARK(pingPong<FloorPair>)->Name("ping_pong/floor")->UseRealTime();

BENCHMARK_MAIN();
