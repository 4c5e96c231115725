// Throughput of 2, 4 and 8 threads on one lock. Each thread takes the lock,
// changes a shared counter and lets go, as fast as it can; the figure is
// wall time per operation over all threads (lower is more throughput). The
// read-write cases read under a read hold nine times in ten and write under
// a write hold once in ten.
#include <mutex>
#include <shared_mutex>

#include <zarvo/zarvo.h>

#include "bench_api.h"

namespace {

// Threads of one run share one object, built before any of them starts.
template <class T>
T& shared() {
    static T object;
    return object;
}

struct alignas(64) Counter {
    long value = 0;
};

struct Win32Mutex {
    HANDLE handle = CreateMutexA(nullptr, FALSE, nullptr);
    ~Win32Mutex() { CloseHandle(handle); }
};

void sectionZarvo(benchmark::State& state) {
    OrvCriticalSection& section = shared<OrvCriticalSection>();
    Counter& counter = shared<Counter>();
    for (auto _ : state) {
        section.enterSection();
        ++counter.value;
        section.leaveSection();
    }
}

void sectionStd(benchmark::State& state) {
    std::recursive_mutex& mutex = shared<std::recursive_mutex>();
    Counter& counter = shared<Counter>();
    for (auto _ : state) {
        mutex.lock();
        ++counter.value;
        mutex.unlock();
    }
}

// The calls that entering and leaving a section make: a wait of one
// ten-minute slice of the library's unbounded wait, and the release.
constexpr DWORD kSliceMilliseconds = 10 * 60 * 1000;

void sectionWin32(benchmark::State& state) {
    HANDLE mutex = shared<Win32Mutex>().handle;
    Counter& counter = shared<Counter>();
    for (auto _ : state) {
        WaitForSingleObject(mutex, kSliceMilliseconds);
        ++counter.value;
        ReleaseMutex(mutex);
    }
}

// Writers are spread over the threads, not all on one phase.
bool writesThisTime(unsigned& step, int threadIndex) {
    return (step++ + static_cast<unsigned>(threadIndex)) % 10 == 0;
}

void readWriteZarvo(benchmark::State& state) {
    OrvReadWriteSection& section = shared<OrvReadWriteSection>();
    Counter& counter = shared<Counter>();
    unsigned step = 0;
    for (auto _ : state) {
        if (writesThisTime(step, state.thread_index())) {
            section.enterSectionWrite();
            ++counter.value;
            section.leaveSectionWrite();
        } else {
            section.enterSectionRead();
            long seen = counter.value;
            benchmark::DoNotOptimize(seen);
            section.leaveSectionRead();
        }
    }
}

void readWriteStd(benchmark::State& state) {
    std::shared_mutex& mutex = shared<std::shared_mutex>();
    Counter& counter = shared<Counter>();
    unsigned step = 0;
    for (auto _ : state) {
        if (writesThisTime(step, state.thread_index())) {
            mutex.lock();
            ++counter.value;
            mutex.unlock();
        } else {
            mutex.lock_shared();
            long seen = counter.value;
            benchmark::DoNotOptimize(seen);
            mutex.unlock_shared();
        }
    }
}

}  // namespace

BENCHMARK(sectionZarvo)->Name("contended_section/zarvo")->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(sectionStd)->Name("contended_section/std")->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(sectionWin32)->Name("contended_section/win32")->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(readWriteZarvo)->Name("contended_read_write/zarvo")->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(readWriteStd)->Name("contended_read_write/std")->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
