// Two threads that hold a mutex each and wait for the other's through the
// watchdog's own loop with slices of 50 ms, so that slices run out at once:
// the wait graph must then be written beside the deadlock log. Prints
// "ready <pid>" and waits for its input to end; the test kills it.
#include <zarvo/zarvo.h>
#include <zarvo/core/internal/watchdog.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr DWORD kSliceMs = 50;

struct Step {
    OrvMutex* first;
    OrvMutex* second;
    OrvManualEventObject* holding;
    OrvManualEventObject* otherHolding;
};

unsigned __stdcall crossing(void* argument) {
    Step& step = *static_cast<Step*>(argument);
    OrvWatchdog::watchedLock(*step.first, kSliceMs);
    step.holding->signal();
    step.otherHolding->wait(INFINITE);
    OrvWatchdog::watchedLock(*step.second, kSliceMs);
    return 0;
}

}  // namespace

int main() {
    static OrvMutex first(OrvString("slices.first")), second(OrvString("slices.second"));
    static OrvManualEventObject holdingA(0), holdingB(0);
    static Step steps[] = {{&first, &second, &holdingA, &holdingB}, {&second, &first, &holdingB, &holdingA}};
    for (Step& step : steps) {
        unsigned id = 0;
        if (!_beginthreadex(nullptr, 0, crossing, &step, 0, &id)) return 5;
    }
    std::printf("ready %lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
    std::fflush(stdout);
    char line[16];
    while (std::fgets(line, sizeof line, stdin)) {
    }
    std::_Exit(0);
}
