// A process whose threads end up in a standing wait of one shape, for the
// wait board's tests; the test kills it. It prints "ready <pid>" once its
// threads are on their way, then reads commands line by line:
//   go      the second step of a cross-process shape (see below)
//   report  prints OrvSyncObject::getWaitReport() and a line "end"
//   sleep   sleeps briefly in a wait that goes on the board; prints "slept"
// Shapes (argv[1]):
//   two                two threads, each holding one mutex and waiting for
//                      the other's: board.first, board.second
//   three              a critical section, a mutex and a read-write section
//                      entered for writing, each held by one thread and
//                      waited for by the next
//   named <A> <B>      holds named mutex A; after "go" waits for B
//   chain <A> <B>      a thread holds named mutex A, another the mutex
//                      board.local; after "go" the first waits for
//                      board.local and the second for named mutex B
//   event              a thread holds board.held and waits for an event
//                      nobody sets; another waits for board.held
//   recursive          the same, board.held taken twice
//   reader             a thread reads board.table, then asks to write
//   twice <A>          a thread holds named mutex A and waits for the mutex
//                      board.local, whose owner waits for A through a
//                      second object of the same name
//   hold <A>           holds named mutex A and waits for an event
//   wait <A>           waits for named mutex A; prints "got <result>"
//   soak               threads that take mutexes in one order, for ever
//   owns17-<k>         a thread takes board.own1 to board.own17 and waits for
//                      board.first, whose owner waits for board.own<k>
//   retry              a thread holds board.second and tries 10 times to take
//                      board.first in waits of 0.25 s, then lets go; its
//                      owner waits for board.second meanwhile in waits of
//                      0.4 s; prints "retried" when both are done
//   after-many         first 130 threads one after another, each sleeping
//                      once and ending; then the shape "two"
//   two-timed          the shape "two", each first mutex taken with a
//                      finite time-out
//   two-multiple       the same, each taken through lockMultiple
//   named-thread       an OrvThread named board.worker waits for an event
#include <zarvo/zarvo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

OrvManualEventObject never(0, OrvString("board.never"));
OrvManualEventObject goEvent(0, OrvString("board.go"));

struct Step {
    OrvSyncObject* first;
    OrvSyncObject* second;
    OrvManualEventObject* holding;
    // Set once the owner of `second` holds it; null: wait for "go" instead.
    OrvManualEventObject* otherHolding;
};

// How the crossing threads take their first object.
enum class Take { Unbounded, Timed, Multiple };
Take firstTake = Take::Unbounded;

unsigned __stdcall crossing(void* argument) {
    Step& step = *static_cast<Step*>(argument);
    if (firstTake == Take::Timed) {
        step.first->lock(60000);
    } else if (firstTake == Take::Multiple) {
        OrvSyncObject* const objects[] = {step.first};
        OrvSyncObject::lockMultiple(objects, 1, 1, 60000);
    } else {
        step.first->lock(INFINITE);
    }
    step.holding->signal();
    if (step.otherHolding) {
        step.otherHolding->wait(INFINITE);
    } else {
        goEvent.wait(INFINITE);
    }
    step.second->lock(INFINITE);
    return 0;
}

unsigned __stdcall holdingThenEvent(void* argument) {
    Step& step = *static_cast<Step*>(argument);
    step.first->lock(INFINITE);
    if (step.second) step.second->lock(INFINITE);  // the same mutex again
    step.holding->signal();
    never.wait(INFINITE);
    return 0;
}

unsigned __stdcall waiting(void* argument) {
    static_cast<OrvSyncObject*>(argument)->lock(INFINITE);
    return 0;
}

unsigned __stdcall reading(void* argument) {
    OrvReadWriteSection& table = *static_cast<OrvReadWriteSection*>(argument);
    table.enterSectionRead();
    table.enterSectionWrite();
    return 0;
}

OrvMutex soakMutexes[3] = {OrvMutex(OrvString("soak.a")), OrvMutex(OrvString("soak.b")),
                           OrvMutex(OrvString("soak.c"))};

unsigned __stdcall soaking(void*) {
    for (;;) {
        for (OrvMutex& mutex : soakMutexes) mutex.lock(INFINITE);
        for (int i = 2; i >= 0; --i) soakMutexes[i].unlock();
    }
}

struct Seventeen {
    OrvMutex* owned[17];
    OrvSyncObject* first;
    OrvManualEventObject* holding;
    OrvManualEventObject* otherHolding;
};

unsigned __stdcall owningSeventeen(void* argument) {
    Seventeen& step = *static_cast<Seventeen*>(argument);
    for (OrvMutex* mutex : step.owned) mutex->lock(INFINITE);
    step.holding->signal();
    step.otherHolding->wait(INFINITE);
    step.first->lock(INFINITE);
    return 0;
}

// Holds `first`, then waits for `second` in waits of `timeoutMs`, `tries`
// times (0: until it takes it), and lets go. A wait for all of the mutex and
// an event that is set waits for the mutex and goes on the board, as a
// timed wait for one object would not.
void retry(Step& step, int tries, DWORD timeoutMs) {
    step.first->lock(INFINITE);
    step.holding->signal();
    step.otherHolding->wait(INFINITE);
    OrvSyncObject* wanted[] = {step.second, step.holding};
    for (int i = 0; tries == 0 || i < tries; ++i) {
        if (OrvSyncObject::lockMultiple(wanted, 2, 1, timeoutMs) == 0) {
            step.second->unlock();
            break;
        }
    }
    step.first->unlock();
}

// The waits of the first outlast the board's first tenth of a second by
// less than the cycle check's short sleep, so it never looks again, and
// each has ended 50 ms before another's look again; the second's waits are
// long enough for it to look again every time.
unsigned __stdcall retrying(void* argument) {
    retry(*static_cast<Step*>(argument), 10, 250);
    return 0;
}

unsigned __stdcall retryingLonger(void* argument) {
    retry(*static_cast<Step*>(argument), 0, 400);
    return 0;
}

unsigned __stdcall sleepingOnce(void* argument) {
    static_cast<OrvEventObject*>(argument)->wait(INFINITE);
    return 0;
}

void start(unsigned(__stdcall* body)(void*), void* argument) {
    unsigned id = 0;
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, argument, 0, &id));
    if (!thread) std::exit(5);
}

void say(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string shape = argv[1];
    OrvManualEventObject holdingA(0), holdingB(0), holdingC(0);
    OrvMutex first(OrvString("board.first")), second(OrvString("board.second"));
    OrvCriticalSection section(OrvString("board.section"));
    OrvMutex mutex(OrvString("board.mutex"));
    OrvReadWriteSection table(OrvString("board.table"));
    OrvMutex local(OrvString("board.local"));
    OrvMutex held(OrvString("board.held"));
    OrvNamedMutex* namedA = argc > 2 ? new OrvNamedMutex(OrvString(argv[2])) : nullptr;
    OrvNamedMutex* namedB = argc > 3 ? new OrvNamedMutex(OrvString(argv[3])) : nullptr;
    static Step steps[3];
    if (shape == "after-many") {
        // Each thread is seen asleep on the board before it is woken.
        OrvEventObject wake(OrvString("board.once"));
        for (int i = 0; i < 130; ++i) {
            unsigned id = 0;
            HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, sleepingOnce, &wake, 0, &id));
            if (!thread) return 5;
            const std::string asleep = " " + std::to_string(id) + " ";
            // A thread that finds no slot is never seen: it is woken after a
            // while, and the shape's cycle then goes unlisted.
            for (int tries = 0; tries < 2000; ++tries) {
                const std::string report = static_cast<const char*>(OrvSyncObject::getWaitReport());
                if (report.find(asleep) != std::string::npos) break;
                Sleep(1);
            }
            wake.signal();
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        shape = "two";
    }
    if (shape.compare(0, 7, "owns17-") == 0) {
        static OrvMutex* own[17];
        static Seventeen owner;
        for (int i = 0; i < 17; ++i) {
            own[i] = new OrvMutex(OrvString(("board.own" + std::to_string(i + 1)).c_str()));
            owner.owned[i] = own[i];
        }
        owner.first = &first;
        owner.holding = &holdingA;
        owner.otherHolding = &holdingB;
        const int k = std::atoi(shape.c_str() + 7);
        if (k < 1 || k > 17) return 2;
        steps[0] = {&first, own[k - 1], &holdingB, &holdingA};
        start(owningSeventeen, &owner);
        start(crossing, &steps[0]);
    } else if (shape == "retry") {
        steps[0] = {&second, &first, &holdingA, &holdingB};
        steps[1] = {&first, &second, &holdingB, &holdingA};
        unsigned id = 0;
        HANDLE threads[2] = {
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, retrying, &steps[0], 0, &id)),
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, retryingLonger, &steps[1], 0, &id)),
        };
        if (!threads[0] || !threads[1]) return 5;
        say("ready " + std::to_string(GetCurrentProcessId()));
        WaitForMultipleObjects(2, threads, TRUE, INFINITE);
        say("retried");
        return 0;
    } else if (shape == "named-thread") {
        static struct Worker : OrvThread {
            Worker() : OrvThread(OrvString("board.worker")) {}
            int run() override { return never.wait(INFINITE); }
        } worker;
        if (!worker.create(0)) return 5;
    } else if (shape == "two" || shape == "two-timed" || shape == "two-multiple") {
        if (shape == "two-timed") firstTake = Take::Timed;
        if (shape == "two-multiple") firstTake = Take::Multiple;
        steps[0] = {&first, &second, &holdingA, &holdingB};
        steps[1] = {&second, &first, &holdingB, &holdingA};
        start(crossing, &steps[0]);
        start(crossing, &steps[1]);
    } else if (shape == "three") {
        // The read-write section's writer lock is the section itself.
        steps[0] = {&section, &mutex, &holdingA, &holdingB};
        steps[1] = {&mutex, &table, &holdingB, &holdingC};
        steps[2] = {&table, &section, &holdingC, &holdingA};
        for (Step& step : steps) start(crossing, &step);
    } else if (shape == "named" && namedB) {
        steps[0] = {namedA, namedB, &holdingA, nullptr};
        start(crossing, &steps[0]);
        holdingA.wait(INFINITE);
    } else if (shape == "chain" && namedB) {
        steps[0] = {namedA, &local, &holdingA, nullptr};
        steps[1] = {&local, namedB, &holdingB, nullptr};
        start(crossing, &steps[0]);
        start(crossing, &steps[1]);
        holdingA.wait(INFINITE);
        holdingB.wait(INFINITE);
    } else if (shape == "event" || shape == "recursive") {
        steps[0] = {&held, shape == "recursive" ? &held : nullptr, &holdingA, nullptr};
        start(holdingThenEvent, &steps[0]);
        holdingA.wait(INFINITE);
        start(waiting, &held);
    } else if (shape == "reader") {
        start(reading, &table);
    } else if (shape == "twice" && namedA) {
        static OrvNamedMutex again{OrvString(argv[2])};
        steps[0] = {namedA, &local, &holdingA, &holdingB};
        steps[1] = {&local, &again, &holdingB, &holdingA};
        start(crossing, &steps[0]);
        start(crossing, &steps[1]);
    } else if (shape == "hold" && namedA) {
        steps[0] = {namedA, nullptr, &holdingA, nullptr};
        start(holdingThenEvent, &steps[0]);
        holdingA.wait(INFINITE);
    } else if (shape == "wait" && namedA) {
        say("ready " + std::to_string(GetCurrentProcessId()));
        say("got " + std::to_string(namedA->lock(INFINITE)));
        namedA->unlock();
        return 0;
    } else if (shape == "soak") {
        for (int i = 0; i < 4; ++i) start(soaking, nullptr);
    } else {
        return 2;
    }
    say("ready " + std::to_string(GetCurrentProcessId()));
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::strcmp(line, "go\n") == 0) goEvent.signal();
        if (std::strcmp(line, "sleep\n") == 0) {
            OrvSyncObject* objects[] = {&never};
            OrvSyncObject::lockMultiple(objects, 1, 0, 20);
            say("slept");
        }
        if (std::strcmp(line, "report\n") == 0) {
            std::fputs(static_cast<const char*>(OrvSyncObject::getWaitReport()), stdout);
            say("end");
        }
    }
    // The threads stand for ever: end without waiting for them.
    std::fflush(stdout);
    std::_Exit(0);
}
