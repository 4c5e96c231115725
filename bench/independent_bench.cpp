// N threads, each locking and releasing a mutex of its own. Unrelated
// objects share nothing, so the throughput of N threads should be N times
// that of one: the figure (wall time per operation over all threads) should
// fall as 1/N.
#include <memory>
#include <mutex>
#include <vector>

#include <zarvo/zarvo.h>

#include "bench_api.h"

namespace {

constexpr int kMaxThreads = 8;

// All objects are made by one thread before the threads start, side by side
// in memory as a program that makes one mutex per worker has them. An
// OrvMutex needs nothing more: the state that its threads change lives in
// the library. A standard mutex keeps its state inline, so its users pad
// it to a cache line of its own; so does the benchmark.
template <class T>
struct alignas(64) Padded {
    T object;
};

std::vector<std::unique_ptr<OrvMutex>>& zarvoMutexes() {
    static std::vector<std::unique_ptr<OrvMutex>> made = [] {
        std::vector<std::unique_ptr<OrvMutex>> all;
        for (int i = 0; i < kMaxThreads; ++i) all.emplace_back(new OrvMutex());
        return all;
    }();
    return made;
}

std::vector<Padded<std::recursive_mutex>>& stdMutexes() {
    static std::vector<Padded<std::recursive_mutex>> made(kMaxThreads);
    return made;
}

std::vector<HANDLE>& win32Mutexes() {
    static std::vector<HANDLE> made = [] {
        std::vector<HANDLE> all;
        for (int i = 0; i < kMaxThreads; ++i) all.push_back(CreateMutexA(nullptr, FALSE, nullptr));
        return all;
    }();
    return made;
}

std::size_t ownIndex(const benchmark::State& state) { return static_cast<std::size_t>(state.thread_index()); }

void ownMutexZarvo(benchmark::State& state) {
    OrvMutex& mutex = *zarvoMutexes()[ownIndex(state)];
    for (auto _ : state) {
        int result = mutex.lock(0);
        benchmark::DoNotOptimize(result);
        mutex.unlock();
    }
}

void ownMutexStd(benchmark::State& state) {
    std::recursive_mutex& mutex = stdMutexes()[ownIndex(state)].object;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}

void ownMutexWin32(benchmark::State& state) {
    HANDLE mutex = win32Mutexes()[ownIndex(state)];
    for (auto _ : state) {
        DWORD result = WaitForSingleObject(mutex, 0);
        benchmark::DoNotOptimize(result);
        ReleaseMutex(mutex);
    }
}

}  // namespace

BENCHMARK(ownMutexZarvo)->Name("own_mutex/zarvo")->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(ownMutexStd)->Name("own_mutex/std")->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(ownMutexWin32)->Name("own_mutex/win32")->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
