// Throughput of 2 to 16 threads on one lock. Each thread takes the lock,
// changes a shared counter and lets go, as fast as it can; the figure is
// wall time per operation over all threads (lower is more throughput).
//
// The read-write cases: "read_write" reads under a read hold nine times in
// ten and writes under a write hold once in ten, on every thread;
// "read_mostly" runs four readers and one writer thread, which writes on one
// of its operations in twenty and reads on the others, so that one
// operation in a hundred is a write.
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

// The calls that an unbounded lock makes: a wait of one ten-minute slice of
// the library's unbounded wait, and the release.
constexpr DWORD kSliceMilliseconds = 10 * 60 * 1000;

template <class Lock, class Enter, class Leave>
void countUnder(benchmark::State& state, Lock& lock, Enter enter, Leave leave) {
    Counter& counter = shared<Counter>();
    for (auto _ : state) {
        enter(lock);
        ++counter.value;
        leave(lock);
    }
}

void mutexZarvo(benchmark::State& state) {
    countUnder(
        state, shared<OrvMutex>(), [](OrvMutex& m) { m.lock(INFINITE); }, [](OrvMutex& m) { m.unlock(); });
}

void sectionZarvo(benchmark::State& state) {
    countUnder(
        state, shared<OrvCriticalSection>(), [](OrvCriticalSection& s) { s.enterSection(); },
        [](OrvCriticalSection& s) { s.leaveSection(); });
}

template <class StdLock>
void lockStd(benchmark::State& state) {
    countUnder(
        state, shared<StdLock>(), [](StdLock& m) { m.lock(); }, [](StdLock& m) { m.unlock(); });
}

void lockWin32(benchmark::State& state) {
    HANDLE mutex = shared<Win32Mutex>().handle;
    countUnder(
        state, mutex, [](HANDLE h) { WaitForSingleObject(h, kSliceMilliseconds); },
        [](HANDLE h) { ReleaseMutex(h); });
}

// Either kind of read-write lock, through the calls of its kind.
struct ZarvoReadWrite {
    OrvReadWriteSection& section = shared<OrvReadWriteSection>();
    void write() { section.enterSectionWrite(); }
    void endWrite() { section.leaveSectionWrite(); }
    void read() { section.enterSectionRead(); }
    void endRead() { section.leaveSectionRead(); }
};

struct StdReadWrite {
    std::shared_mutex& mutex = shared<std::shared_mutex>();
    void write() { mutex.lock(); }
    void endWrite() { mutex.unlock(); }
    void read() { mutex.lock_shared(); }
    void endRead() { mutex.unlock_shared(); }
};

template <class ReadWrite, class WritesNow>
void readOrWrite(benchmark::State& state, WritesNow writesNow) {
    ReadWrite lock;
    Counter& counter = shared<Counter>();
    unsigned step = 0;
    for (auto _ : state) {
        if (writesNow(step++, state.thread_index())) {
            lock.write();
            ++counter.value;
            lock.endWrite();
        } else {
            lock.read();
            long seen = counter.value;
            benchmark::DoNotOptimize(seen);
            lock.endRead();
        }
    }
}

// Writers are spread over the threads, not all on one phase.
template <class ReadWrite>
void readWrite(benchmark::State& state) {
    readOrWrite<ReadWrite>(state, [](unsigned step, int thread) {
        return (step + static_cast<unsigned>(thread)) % 10 == 0;
    });
}

template <class ReadWrite>
void readMostly(benchmark::State& state) {
    readOrWrite<ReadWrite>(state, [](unsigned step, int thread) { return thread == 0 && step % 20 == 0; });
}

}  // namespace

BENCHMARK(mutexZarvo)->Name("contended_mutex/zarvo")->Threads(2)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(lockStd<std::mutex>)->Name("contended_mutex/std_mutex")->Threads(2)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(lockStd<std::recursive_mutex>)->Name("contended_mutex/std_recursive_mutex")->Threads(2)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(sectionZarvo)->Name("contended_section/zarvo")->Threads(2)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(lockStd<std::recursive_mutex>)->Name("contended_section/std")->Threads(2)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(lockStd<std::mutex>)->Name("contended_section/std_mutex")->Threads(2)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(lockWin32)->Name("contended_section/win32")->Threads(2)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(readWrite<ZarvoReadWrite>)->Name("contended_read_write/zarvo")->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(readWrite<StdReadWrite>)->Name("contended_read_write/std")->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(readMostly<ZarvoReadWrite>)->Name("read_mostly/zarvo")->Threads(5)->UseRealTime();
BENCHMARK(readMostly<StdReadWrite>)->Name("read_mostly/std")->Threads(5)->UseRealTime();

BENCHMARK_MAIN();
