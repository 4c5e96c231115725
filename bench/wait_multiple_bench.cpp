// lockMultiple over manual-reset events: wait-any over 2, 8 and 64 events
// of which only the last is set, and wait-all over 8 events that are all
// set. Against the bare WaitForMultipleObjects on the same handles, which is
// the one call that lockMultiple makes after it has gathered them.
#include <memory>
#include <vector>

#include <zarvo/zarvo.h>

#include "bench_api.h"

namespace {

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

}  // namespace

BENCHMARK(waitAnyZarvo)->Name("wait_any_last_set/zarvo")->Arg(2)->Arg(8)->Arg(64);
BENCHMARK(waitAnyWin32)->Name("wait_any_last_set/win32")->Arg(2)->Arg(8)->Arg(64);
BENCHMARK(waitAllZarvo)->Name("wait_all_set/zarvo")->Arg(8);
BENCHMARK(waitAllWin32)->Name("wait_all_set/win32")->Arg(8);

BENCHMARK_MAIN();
