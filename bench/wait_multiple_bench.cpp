// lockMultiple over manual-reset events: wait-any over 2, 8 and 64 events
// of which only the last is set, and wait-all over 8 events that are all
// set. Against the bare WaitForMultipleObjects on the same handles, which is
// the one call that lockMultiple makes after it has gathered them.
//
// And the bare WaitForMultipleObjects wait-all against the floor of such a
// wait (support/event_floor.h: a lock and a condition per event, events
// taken one at a time): over manual-reset events that are all set (one set
// again and again, and two sets in turn), and over auto-reset events set
// just before the wait, the wait alone timed.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <zarvo/zarvo.h>

#include "bench_api.h"
#include "support/event_floor.h"

namespace {

// glibc takes an uncontended mutex with a plain store, not a locked
// operation, for as long as the process has never had a second thread; a
// wait on events that other threads set never runs in such a process. One
// thread, started and joined before any case runs, gives every case the
// locked operations it pays in use.
const bool kMultiThreaded = [] {
    std::thread([] {}).join();
    return true;
}();

struct EventSet {
    std::vector<std::unique_ptr<OrvManualEventObject>> events;
    std::vector<OrvSyncObject*> objects;
    std::vector<HANDLE> handles;
    EventSet(int count, bool allSet) {
        for (int i = 0; i < count; ++i) {
            events.emplace_back(new OrvManualEventObject(allSet || i == count - 1 ? 1 : 0));
            objects.push_back(events.back().get());
            handles.push_back(events.back()->getHandle());
        }
    }
    int count() const { return static_cast<int>(objects.size()); }
};

// What a correct wait returns here: the last index for wait-any, 0 for
// wait-all. A run whose first wait gives anything else is reported as an
// error instead of timing a failure path.
int expected(const EventSet& set, int waitAll) { return waitAll ? 0 : set.count() - 1; }

void waitZarvo(benchmark::State& state, int waitAll) {
    EventSet set(static_cast<int>(state.range(0)), waitAll != 0);
    if (OrvSyncObject::lockMultiple(set.objects.data(), set.count(), waitAll, 0) != expected(set, waitAll))
        state.SkipWithError("lockMultiple did not report the set event");
    for (auto _ : state) {
        int result = OrvSyncObject::lockMultiple(set.objects.data(), set.count(), waitAll, INFINITE);
        benchmark::DoNotOptimize(result);
    }
}

void waitWin32(benchmark::State& state, int waitAll) {
    EventSet set(static_cast<int>(state.range(0)), waitAll != 0);
    DWORD count = static_cast<DWORD>(set.count());
    if (WaitForMultipleObjects(count, set.handles.data(), waitAll, 0) != static_cast<DWORD>(expected(set, waitAll)))
        state.SkipWithError("WaitForMultipleObjects did not report the set event");
    for (auto _ : state) {
        DWORD result = WaitForMultipleObjects(count, set.handles.data(), waitAll, INFINITE);
        benchmark::DoNotOptimize(result);
    }
}

void waitAnyZarvo(benchmark::State& state) { waitZarvo(state, 0); }
void waitAllZarvo(benchmark::State& state) { waitZarvo(state, 1); }
void waitAnyWin32(benchmark::State& state) { waitWin32(state, 0); }
void waitAllWin32(benchmark::State& state) { waitWin32(state, 1); }

// Handles of `count` new events, closed with the set.
struct HandleSet {
    std::vector<HANDLE> handles;
    HandleSet(int count, bool manualReset, bool initiallySet) {
        for (int i = 0; i < count; ++i) handles.push_back(CreateEventA(nullptr, manualReset, initiallySet, nullptr));
    }
    ~HandleSet() {
        for (HANDLE handle : handles) CloseHandle(handle);
    }
    DWORD count() const { return static_cast<DWORD>(handles.size()); }
};

struct FloorSet {
    std::vector<std::unique_ptr<zarvo_bench::FloorEvent>> events;
    std::vector<zarvo_bench::FloorEvent*> pointers;
    FloorSet(int count, bool autoReset, bool initiallySet) {
        for (int i = 0; i < count; ++i) {
            events.emplace_back(new zarvo_bench::FloorEvent(autoReset, initiallySet));
            pointers.push_back(events.back().get());
        }
    }
    int count() const { return static_cast<int>(pointers.size()); }
};

void waitAllManualWin32(benchmark::State& state) {
    HandleSet set(static_cast<int>(state.range(0)), true, true);
    if (WaitForMultipleObjects(set.count(), set.handles.data(), TRUE, 0) != WAIT_OBJECT_0)
        state.SkipWithError("WaitForMultipleObjects did not take the set events");
    for (auto _ : state) {
        DWORD result = WaitForMultipleObjects(set.count(), set.handles.data(), TRUE, INFINITE);
        benchmark::DoNotOptimize(result);
    }
}

void waitAllManualFloor(benchmark::State& state) {
    FloorSet set(static_cast<int>(state.range(0)), false, true);
    for (auto _ : state) {
        zarvo_bench::floorWaitAll(set.pointers.data(), set.count());
        benchmark::ClobberMemory();
    }
}

// Two sets of the same size in turn, each wait over other handles than the
// wait before it: what a thread pays that does not wait on one set again
// and again. Of 32 events each, so that all of them fit the thread's handle
// cache (64 entries); more handles than that in turn are looked up in the
// handle table each time.
void waitAllManualTwoSetsWin32(benchmark::State& state) {
    HandleSet first(static_cast<int>(state.range(0)), true, true);
    HandleSet second(static_cast<int>(state.range(0)), true, true);
    if (WaitForMultipleObjects(first.count(), first.handles.data(), TRUE, 0) != WAIT_OBJECT_0 ||
        WaitForMultipleObjects(second.count(), second.handles.data(), TRUE, 0) != WAIT_OBJECT_0)
        state.SkipWithError("WaitForMultipleObjects did not take the set events");
    for (auto _ : state) {
        DWORD result = WaitForMultipleObjects(first.count(), first.handles.data(), TRUE, INFINITE);
        benchmark::DoNotOptimize(result);
        result = WaitForMultipleObjects(second.count(), second.handles.data(), TRUE, INFINITE);
        benchmark::DoNotOptimize(result);
    }
}

void waitAllManualTwoSetsFloor(benchmark::State& state) {
    FloorSet first(static_cast<int>(state.range(0)), false, true);
    FloorSet second(static_cast<int>(state.range(0)), false, true);
    for (auto _ : state) {
        zarvo_bench::floorWaitAll(first.pointers.data(), first.count());
        benchmark::ClobberMemory();
        zarvo_bench::floorWaitAll(second.pointers.data(), second.count());
        benchmark::ClobberMemory();
    }
}

// Auto-reset events: each iteration sets every event of kRounds sets of them,
// untimed, then times the kRounds waits that take them, one set after the
// other, so that the two clock reads weigh little against the waits.
constexpr int kRounds = 1;
using Clock = std::chrono::steady_clock;

void waitAllAutoWin32(benchmark::State& state) {
    std::vector<std::unique_ptr<HandleSet>> sets;
    for (int r = 0; r < kRounds; ++r) sets.emplace_back(new HandleSet(static_cast<int>(state.range(0)), false, false));
    for (auto _ : state) {
        for (const auto& set : sets)
            for (HANDLE handle : set->handles) SetEvent(handle);
        const Clock::time_point start = Clock::now();
        for (const auto& set : sets) {
            DWORD result = WaitForMultipleObjects(set->count(), set->handles.data(), TRUE, INFINITE);
            benchmark::DoNotOptimize(result);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (WaitForMultipleObjects(sets[0]->count(), sets[0]->handles.data(), TRUE, 0) != WAIT_TIMEOUT)
        state.SkipWithError("a wait-all left an auto-reset event set");
}

void waitAllAutoFloor(benchmark::State& state) {
    std::vector<std::unique_ptr<FloorSet>> sets;
    for (int r = 0; r < kRounds; ++r) sets.emplace_back(new FloorSet(static_cast<int>(state.range(0)), true, false));
    for (auto _ : state) {
        for (const auto& set : sets)
            for (zarvo_bench::FloorEvent* event : set->pointers) event->set();
        const Clock::time_point start = Clock::now();
        for (const auto& set : sets) zarvo_bench::floorWaitAll(set->pointers.data(), set->count());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

}  // namespace

BENCHMARK(waitAnyZarvo)->Name("wait_any_last_set/zarvo")->Arg(2)->Arg(8)->Arg(64);
BENCHMARK(waitAnyWin32)->Name("wait_any_last_set/win32")->Arg(2)->Arg(8)->Arg(64);
BENCHMARK(waitAllZarvo)->Name("wait_all_set/zarvo")->Arg(8);
BENCHMARK(waitAllWin32)->Name("wait_all_set/win32")->Arg(8);
BENCHMARK(waitAllManualWin32)->Name("wait_all_manual_set/win32")->Arg(2)->Arg(8)->Arg(64);
BENCHMARK(waitAllManualFloor)->Name("wait_all_manual_set/floor")->Arg(2)->Arg(8)->Arg(64);
BENCHMARK(waitAllManualTwoSetsWin32)->Name("wait_all_manual_two_sets/win32")->Arg(32);
BENCHMARK(waitAllManualTwoSetsFloor)->Name("wait_all_manual_two_sets/floor")->Arg(32);
BENCHMARK(waitAllAutoWin32)->Name("wait_all_auto_set/win32")->Arg(64)->UseManualTime();
BENCHMARK(waitAllAutoFloor)->Name("wait_all_auto_set/floor")->Arg(64)->UseManualTime();

BENCHMARK_MAIN();
