#include "support/parking.h"

#include <zarvo/platform/platform.h>

#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>

#include <cstdint>
#else
#include <sys/syscall.h>

#include <fstream>
#endif

namespace zarvo_test {

namespace {

// What the system says of a thread.
enum class Seen { Parked, NotParked, Unknown };

#ifdef _WIN32

// The records of NtQuerySystemInformation(SystemProcessInformation), as the
// system lays them out: a process, then its threads.
struct ThreadRecord {
    LARGE_INTEGER times[3];
    ULONG waitTime;
    PVOID startAddress;
    HANDLE processId;
    HANDLE threadId;
    LONG priority;
    LONG basePriority;
    ULONG contextSwitches;
    ULONG state;
    ULONG waitReason;
};
struct ProcessRecord {
    ULONG nextOffset;
    ULONG threadCount;
    BYTE counters[48];
    USHORT nameLength;
    USHORT nameRoom;
    PWSTR name;
    LONG basePriority;
    HANDLE processId;
    HANDLE parentId;
    ULONG handleCount;
    ULONG sessionId;
    ULONG_PTR key;
    SIZE_T sizes[12];
    LARGE_INTEGER transfers[6];
};
static_assert(sizeof(ProcessRecord) == (sizeof(void*) == 8 ? 0x100 : 0xb8), "the system's process record");
static_assert(sizeof(ThreadRecord) == (sizeof(void*) == 8 ? 0x50 : 0x40), "the system's thread record");

constexpr ULONG kSystemProcessInformation = 5;
constexpr ULONG kStateRunning = 2;
constexpr ULONG kStateWaiting = 5;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

using QuerySystem = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// The state of `threadId` and of the calling thread, which runs while it
// asks: a report in which it does not is no report.
Seen lookUp(unsigned long threadId) {
    static const QuerySystem query = reinterpret_cast<QuerySystem>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return Seen::Unknown;
    std::vector<unsigned char> room(1 << 18);
    ULONG length = 0;
    LONG status;
    while ((status = query(kSystemProcessInformation, room.data(), static_cast<ULONG>(room.size()), &length)) ==
           kInfoLengthMismatch)
        room.resize(room.size() * 2);
    if (status < 0) return Seen::Unknown;
    const DWORD self = GetCurrentThreadId();
    for (size_t at = 0;;) {
        const auto* process = reinterpret_cast<const ProcessRecord*>(room.data() + at);
        if (static_cast<DWORD>(reinterpret_cast<uintptr_t>(process->processId)) == GetCurrentProcessId()) {
            const auto* threads = reinterpret_cast<const ThreadRecord*>(process + 1);
            bool selfRuns = false;
            ULONG state = 0;
            bool found = false;
            for (ULONG i = 0; i < process->threadCount; ++i) {
                const DWORD id = static_cast<DWORD>(reinterpret_cast<uintptr_t>(threads[i].threadId));
                if (id == self) selfRuns = threads[i].state == kStateRunning;
                if (id == threadId) {
                    found = true;
                    state = threads[i].state;
                }
            }
            if (!selfRuns) return Seen::Unknown;
            return found && state == kStateWaiting ? Seen::Parked : Seen::NotParked;
        }
        if (process->nextOffset == 0) return Seen::Unknown;
        at += process->nextOffset;
    }
}

#else

// Asleep ('S') in a futex call, as /proc shows the thread, or in a timed
// sleep: a wait that polls (one on a named mutex under some builds, or in a
// multiple wait with one) sleeps there between its looks. The state alone
// where the system call is not shown.
Seen lookUp(unsigned long threadId) {
    const std::string task = "/proc/self/task/" + std::to_string(threadId);
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return Seen::NotParked;  // ended
    const size_t name = line.rfind(')');
    if (name == std::string::npos || name + 2 >= line.size()) return Seen::Unknown;
    if (line[name + 2] != 'S') return Seen::NotParked;
    std::ifstream call(task + "/syscall");
    long number = -1;
    if (!(call >> number)) return Seen::Parked;
#ifdef SYS_futex_waitv
    if (number == SYS_futex_waitv) return Seen::Parked;
#endif
    const bool waits = number == SYS_futex || number == SYS_clock_nanosleep || number == SYS_nanosleep;
    return waits ? Seen::Parked : Seen::NotParked;
}

#endif

// Seen parked twice in a row, a little apart: a thread that sleeps for a
// moment on its way to the wait (a lock inside the allocator) rarely shows
// so twice. `unknown` is set, and the poll ends, where the system tells
// nothing.
testing::AssertionResult parkedBy(const Waiter& waiter, std::chrono::steady_clock::time_point deadline,
                                  std::chrono::seconds bound, bool& unknown) {
    for (int inARow = 0;;) {
        const Seen seen = lookUp(waiter.id);
        if (seen == Seen::Unknown) {
            unknown = true;
            return testing::AssertionSuccess();
        }
        inARow = seen == Seen::Parked ? inARow + 1 : 0;
        if (inARow == 2) return testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() > deadline)
            return testing::AssertionFailure() << "thread " << waiter.id << " did not sleep in a wait within "
                                               << bound.count() << " s";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// No state to go by: a pause after the arrival, as a best effort.
void pauseForUnknown() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace

Waiter thisWaiter() {
    Waiter waiter;
    waiter.id = GetCurrentThreadId();
    return waiter;
}

bool parkingIsVisible() { return lookUp(GetCurrentThreadId()) != Seen::Unknown; }

testing::AssertionResult untilParked(const Waiter& waiter, std::chrono::seconds bound) {
    bool unknown = false;
    testing::AssertionResult parked = parkedBy(waiter, std::chrono::steady_clock::now() + bound, bound, unknown);
    if (unknown) pauseForUnknown();
    return parked;
}

void Sleepers::arrive() {
    std::lock_guard<std::mutex> hold(lock);
    arrived.push_back(thisWaiter());
}

testing::AssertionResult Sleepers::allParked(std::size_t count, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<Waiter> waiters;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (arrived.size() >= count) {
                waiters = arrived;
                break;
            }
        }
        if (std::chrono::steady_clock::now() > deadline)
            return testing::AssertionFailure() << "fewer than " << count << " threads arrived within "
                                               << bound.count() << " s";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool unknown = false;
    for (const Waiter& waiter : waiters) {
        testing::AssertionResult parked = parkedBy(waiter, deadline, bound, unknown);
        if (!parked) return parked;
        if (unknown) break;
    }
    if (unknown) pauseForUnknown();
    return testing::AssertionSuccess();
}

unsigned __stdcall WaitingThreads::run(void* argument) {
    auto* thread = static_cast<Thread*>(argument);
    thread->arrivals->arrive();
    thread->result = thread->wait();
    return 0;
}

void WaitingThreads::start(std::function<DWORD()> wait) {
    auto thread = std::make_unique<Thread>();
    thread->wait = std::move(wait);
    thread->arrivals = &arrivals;
    unsigned id = 0;
    thread->handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &WaitingThreads::run, thread.get(), 0, &id));
    if (!thread->handle) {
        ADD_FAILURE() << "no thread started";
        return;
    }
    threads.push_back(std::move(thread));
}

testing::AssertionResult WaitingThreads::allParked() { return arrivals.allParked(threads.size()); }

testing::AssertionResult WaitingThreads::allEnd(std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    size_t ended = 0;
    for (const auto& thread : threads) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        if (WaitForSingleObject(thread->handle, wait) == WAIT_OBJECT_0) ++ended;
    }
    if (ended == threads.size()) return testing::AssertionSuccess();
    nudgeTheRest();
    return testing::AssertionFailure() << threads.size() - ended << " of " << threads.size()
                                       << " waiting threads still waited after " << bound.count() << " s";
}

// A thread stopped and resumed looks at its wait's state again, a wake it
// missed included.
void WaitingThreads::nudgeTheRest() {
    for (const auto& thread : threads) {
        if (WaitForSingleObject(thread->handle, 0) == WAIT_OBJECT_0) continue;
        SuspendThread(thread->handle);
        ResumeThread(thread->handle);
    }
}

WaitingThreads::~WaitingThreads() {
    for (const auto& thread : threads) {
        if (WaitForSingleObject(thread->handle, 0) != WAIT_OBJECT_0) {
            nudgeTheRest();
            WaitForSingleObject(thread->handle, INFINITE);
        }
        CloseHandle(thread->handle);
    }
}

}  // namespace zarvo_test
