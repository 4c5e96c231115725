// One thread, no contention: what a lock and its release cost when nobody
// else wants the object. Each case is measured for the library's class, for
// the standard library's recursive mutex (shared mutex for the read-write
// section's read side; the peer on Linux), and for the
// bare Win32 calls on the same kind of kernel object (the peer on Windows;
// on Linux these are the platform layer's own calls).
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <zarvo/zarvo.h>

#include "bench_api.h"

namespace {

// glibc takes an uncontended mutex with a plain store, not a locked
// operation, for as long as the process has never had a second thread; a
// lock that anyone needs lives in a process that has had one. One thread,
// started and joined before any case runs, gives every peer the locked
// operations it pays in use.
const bool kMultiThreaded = [] {
    std::thread([] {}).join();
    return true;
}();

void mutexZarvo(benchmark::State& state) {
    OrvMutex mutex;
    for (auto _ : state) {
        int result = mutex.lock(0);
        benchmark::DoNotOptimize(result);
        mutex.unlock();
    }
}

void mutexStd(benchmark::State& state) {
    std::recursive_mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}

void mutexWin32(benchmark::State& state) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    for (auto _ : state) {
        DWORD result = WaitForSingleObject(mutex, 0);
        benchmark::DoNotOptimize(result);
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
}

// A named mutex of this process alone: the name's cost is in its making,
// and what a lock adds to the raw calls is the library's record of its
// owner for the wait board.
const char kNamedMutexName[] = "zarvo-bench-uncontended-named";

void namedMutexZarvo(benchmark::State& state) {
    OrvNamedMutex mutex{OrvString(kNamedMutexName)};
    for (auto _ : state) {
        int result = mutex.lock(0);
        benchmark::DoNotOptimize(result);
        mutex.unlock();
    }
}

void namedMutexWin32(benchmark::State& state) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kNamedMutexName);
    for (auto _ : state) {
        DWORD result = WaitForSingleObject(mutex, 0);
        benchmark::DoNotOptimize(result);
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
}

void sectionZarvo(benchmark::State& state) {
    OrvCriticalSection section;
    for (auto _ : state) {
        section.enterSection();
        section.leaveSection();
    }
}

// A critical section (and a guard) waits without limit, which the library
// makes as waits of ten-minute slices: its raw counterpart is a wait with
// that time-out.
constexpr DWORD kSliceMilliseconds = 10 * 60 * 1000;

void sectionWin32(benchmark::State& state) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    for (auto _ : state) {
        DWORD result = WaitForSingleObject(mutex, kSliceMilliseconds);
        benchmark::DoNotOptimize(result);
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
}

void namedMutexUnboundedZarvo(benchmark::State& state) {
    OrvNamedMutex mutex{OrvString(kNamedMutexName)};
    for (auto _ : state) {
        int result = mutex.lock(INFINITE);
        benchmark::DoNotOptimize(result);
        mutex.unlock();
    }
}

void namedMutexUnboundedWin32(benchmark::State& state) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kNamedMutexName);
    for (auto _ : state) {
        DWORD result = WaitForSingleObject(mutex, kSliceMilliseconds);
        benchmark::DoNotOptimize(result);
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
}

void guardZarvo(benchmark::State& state) {
    OrvMutex mutex;
    for (auto _ : state) {
        OrvGuard guard(mutex);
        benchmark::ClobberMemory();
    }
}

void guardStd(benchmark::State& state) {
    std::recursive_mutex mutex;
    for (auto _ : state) {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        benchmark::ClobberMemory();
    }
}

void readSectionZarvo(benchmark::State& state) {
    OrvReadWriteSection section;
    for (auto _ : state) {
        section.enterSectionRead();
        section.leaveSectionRead();
    }
}

void readSectionStd(benchmark::State& state) {
    std::shared_mutex mutex;
    for (auto _ : state) {
        mutex.lock_shared();
        mutex.unlock_shared();
    }
}

// What a read entry and leave make of their two mutexes and the manual-reset
// event that tells a writer the readers are gone, for the first reader in
// and the last out.
void readSectionWin32(benchmark::State& state) {
    HANDLE writer = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE reader = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE readersDone = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    for (auto _ : state) {
        WaitForSingleObject(writer, kSliceMilliseconds);
        WaitForSingleObject(reader, kSliceMilliseconds);
        ResetEvent(readersDone);
        ReleaseMutex(reader);
        ReleaseMutex(writer);
        WaitForSingleObject(reader, kSliceMilliseconds);
        SetEvent(readersDone);
        ReleaseMutex(reader);
    }
    CloseHandle(readersDone);
    CloseHandle(reader);
    CloseHandle(writer);
}

}  // namespace

BENCHMARK(mutexZarvo)->Name("mutex_lock0_unlock/zarvo");
BENCHMARK(mutexStd)->Name("mutex_lock0_unlock/std");
BENCHMARK(mutexWin32)->Name("mutex_lock0_unlock/win32");
BENCHMARK(namedMutexZarvo)->Name("named_mutex_lock0_unlock/zarvo");
BENCHMARK(namedMutexWin32)->Name("named_mutex_lock0_unlock/win32");
BENCHMARK(namedMutexUnboundedZarvo)->Name("named_mutex_lock_unlock/zarvo");
BENCHMARK(namedMutexUnboundedWin32)->Name("named_mutex_lock_unlock/win32");
BENCHMARK(sectionZarvo)->Name("section_enter_leave/zarvo");
BENCHMARK(mutexStd)->Name("section_enter_leave/std");
BENCHMARK(sectionWin32)->Name("section_enter_leave/win32");
BENCHMARK(guardZarvo)->Name("guard_scope/zarvo");
BENCHMARK(guardStd)->Name("guard_scope/std");
BENCHMARK(sectionWin32)->Name("guard_scope/win32");
BENCHMARK(readSectionZarvo)->Name("read_section_enter_leave/zarvo");
BENCHMARK(readSectionStd)->Name("read_section_enter_leave/std");
BENCHMARK(readSectionWin32)->Name("read_section_enter_leave/win32");

BENCHMARK_MAIN();
