#include <zarvo/core/sync_object.h>

#include <zarvo/core/internal/board_entry.h>
#include <zarvo/core/internal/wait_report.h>
#include <zarvo/core/internal/watchdog.h>
#include <zarvo/platform/internal/owner_hooks.h>
#include <zarvo/platform/internal/wait_board_platform.h>

#include <algorithm>
#include <memory>
#include <new>

static_assert(zarvo::WaitResult::Object0 == static_cast<int>(WAIT_OBJECT_0), "WaitResult::Object0");
static_assert(zarvo::WaitResult::Abandoned == static_cast<int>(WAIT_ABANDONED), "WaitResult::Abandoned");
static_assert(zarvo::WaitResult::Timeout == static_cast<int>(WAIT_TIMEOUT), "WaitResult::Timeout");
static_assert(zarvo::WaitResult::Failed == static_cast<int>(WAIT_FAILED), "WaitResult::Failed");

OrvSyncObject::OrvSyncObject() : handle(nullptr), objectName("") {}

OrvSyncObject::OrvSyncObject(const OrvString& name) : handle(nullptr), objectName(name) {}

OrvSyncObject::~OrvSyncObject() {
    if (handle) CloseHandle(handle);
}

namespace {

// Out of line, so that lock() with a time-out is a jump to the wait.
__attribute__((noinline)) int lockWatched(OrvSyncObject& object, const void* site) {
    return OrvWatchdog::watchedLock(object, OrvWatchdog::kSliceMilliseconds, {site});
}

// A wait still asleep after its unlisted part (`spentMs` of `timeout`) is
// put on the wait board for the rest. Out of line, so that a wait that ends
// sooner keeps little across that call.
__attribute__((noinline)) int waitOnBoard(OrvSyncObject* const objects[], const HANDLE handles[], int count,
                                          int waitAll, DWORD timeout, DWORD spentMs, const void* site) {
    const DWORD n = static_cast<DWORD>(count);
    const BOOL all = waitAll ? TRUE : FALSE;
    OrvBoardEntry entry(objects, count, waitAll ? zarvo_board::WaitType::All : zarvo_board::WaitType::Any, {site});
    DWORD left = timeout == INFINITE ? INFINITE : timeout - spentMs;
    const DWORD confirm = entry.suspectedCycleSliceMs();
    if (confirm && left > confirm) {
        // A suspected cycle is looked at again after a short sleep, which
        // counts towards the time-out.
        const DWORD result = WaitForMultipleObjects(n, handles, all, confirm);
        if (result != WAIT_TIMEOUT) return static_cast<int>(result);
        entry.confirmCycle();
        if (left != INFINITE) left -= confirm;
    }
    return static_cast<int>(WaitForMultipleObjects(n, handles, all, left));
}

// The unlisted part of the wait first, and the board's wait after it.
// What the wait took is recorded for the board.
int waitForHandles(OrvSyncObject* const objects[], const HANDLE handles[], int count, int waitAll, DWORD timeout,
                   const void* site) {
    const DWORD unlisted = std::min(timeout, OrvWatchdog::kUnlistedSleepMs);
    int result =
        static_cast<int>(WaitForMultipleObjects(static_cast<DWORD>(count), handles, waitAll ? TRUE : FALSE, unlisted));
    if (result == static_cast<int>(WAIT_TIMEOUT) && timeout != unlisted)
        result = waitOnBoard(objects, handles, count, waitAll, timeout, unlisted, site);
    zarvo_internal::recordTakenMultiple(handles, count, waitAll, result);
    return result;
}

// Any count, a longer array than a wait takes included.
__attribute__((noinline)) int lockMultipleAnyCount(OrvSyncObject* const objects[], int count, int waitAll,
                                                   DWORD timeout, const void* site) {
    if (count < 0) return -1;
    // As many handles as a wait takes fit on the stack; a longer array, which
    // the wait refuses, is allocated as it always was, and a failed
    // allocation still gives -1.
    HANDLE onStack[MAXIMUM_WAIT_OBJECTS];
    std::unique_ptr<HANDLE[]> onHeap;
    HANDLE* handles = onStack;
    if (count > MAXIMUM_WAIT_OBJECTS) {
        onHeap.reset(new (std::nothrow) HANDLE[static_cast<size_t>(count)]);
        if (!onHeap) return -1;
        handles = onHeap.get();
    }
    for (int i = 0; i < count; ++i) {
        if (!objects || !objects[i] || !objects[i]->getHandle()) return -1;
        handles[i] = objects[i]->getHandle();
    }
    if (count == 0) return 0;
    return waitForHandles(objects, handles, count, waitAll, timeout, site);
}

// The waits on a few objects, in a small frame.
constexpr int kFewObjects = 8;

}  // namespace

ZARVO_HOT_CALL int OrvSyncObject::lock(DWORD timeout) {
    // The site is the caller's, or, where the caller handed the wait on as
    // its last step (a guard, wait()), the caller's caller.
    if (timeout == INFINITE) return lockWatched(*this, __builtin_return_address(0));
    const int result = static_cast<int>(WaitForSingleObject(handle, timeout));
    zarvo_internal::recordTaken(handle, result);
    return result;
}

int OrvSyncObject::unlock(LONG, LONG*) { return unlock(); }

int OrvSyncObject::signal(LONG count, LONG* previous) { return unlock(count, previous); }

int OrvSyncObject::signal() { return unlock(); }

int OrvSyncObject::wait(DWORD timeout) { return lock(timeout); }

int OrvSyncObject::dispatchWait(DWORD timeout) { return dispatchLock(timeout); }

void OrvSyncObject::setName(const OrvString& newName) { objectName = newName; }

const OrvString& OrvSyncObject::getName() const { return objectName; }

int OrvSyncObject::lockMultiple(OrvSyncObject* const objects[], int count, int waitAll, DWORD timeout) {
    const void* site = __builtin_return_address(0);
    if (count <= 0 || count > kFewObjects || !objects)
        return lockMultipleAnyCount(objects, count, waitAll, timeout, site);
    HANDLE handles[kFewObjects];
    for (int i = 0; i < count; ++i) {
        if (!objects[i] || !objects[i]->handle) return -1;
        handles[i] = objects[i]->handle;
    }
    return waitForHandles(objects, handles, count, waitAll, timeout, site);
}

int OrvSyncObject::waitMultiple(OrvSyncObject* const objects[], int count, int waitAll, DWORD timeout) {
    return lockMultiple(objects, count, waitAll, timeout);
}

void OrvSyncObject::reportDeadlock(const OrvString& text) { OrvWatchdog::report(text); }

OrvString OrvSyncObject::getWaitReport() {
    std::vector<std::vector<zarvo_board::CycleMember>> cycles;
    const zarvo_board::Reading reading = zarvo_board::readAgreed({}, cycles);
    zarvo_board::ReportOptions options;
    options.pids.push_back(zarvo_internal::boardProcessId());
    return OrvString(zarvo_board::textReport(reading, cycles, options).c_str());
}
