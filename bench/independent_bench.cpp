// N threads, each locking and releasing a mutex of its own. Unrelated
// objects share nothing, so the throughput of N threads should be N times
// that of one: the figure (wall time per operation over all threads) should
// fall as 1/N.
#include <memory>
#include <mutex>

#include <zarvo/zarvo.h>

#include "bench_api.h"

namespace {

// Each thread's object on cache lines of its own, so that the figure shows
// what the library shares and not what the benchmark does.
template <class T>
struct alignas(64) Padded {
    T object;
};

void ownMutexZarvo(benchmark::State& state) {
    std::unique_ptr<Padded<OrvMutex>> own(new Padded<OrvMutex>());
    OrvMutex& mutex = own->object;
    for (auto _ : state) {
        int result = mutex.lock(0);
        benchmark::DoNotOptimize(result);
        mutex.unlock();
    }
}

void ownMutexStd(benchmark::State& state) {
    std::unique_ptr<Padded<std::recursive_mutex>> own(new Padded<std::recursive_mutex>());
    std::recursive_mutex& mutex = own->object;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}

void ownMutexWin32(benchmark::State& state) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    for (auto _ : state) {
        DWORD result = WaitForSingleObject(mutex, 0);
        benchmark::DoNotOptimize(result);
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
}

}  // namespace

BENCHMARK(ownMutexZarvo)->Name("own_mutex/zarvo")->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(ownMutexStd)->Name("own_mutex/std")->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(ownMutexWin32)->Name("own_mutex/win32")->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
