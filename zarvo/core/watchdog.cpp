#include <zarvo/core/internal/watchdog.h>

#include <zarvo/platform/internal/deadlock_log.h>
#include <zarvo/time/date_time.h>

namespace {

// The report lock. Built on first use behind the language's once-only
// initialisation of a function-local static, so two threads reporting first
// at the same time cannot both initialise it. Its destructor is trivial, so
// it is never torn down: a report during process exit still finds it.
CRITICAL_SECTION& reportLock() {
    struct Lock {
        Lock() { InitializeCriticalSection(&section); }
        CRITICAL_SECTION section;
    };
    static Lock lock;
    return lock.section;
}

OrvString sliceText(const OrvSyncObject& object, int count) {
    OrvString text(object.getName());
    text += " Count: ";
    text += count;
    return text;
}

// Goes on from a first slice that gave `result`.
template <typename Slice>
int watchedFrom(OrvSyncObject& object, Slice slice, int result) {
    for (int count = 0; result == static_cast<int>(WAIT_TIMEOUT); ++count) {
        OrvWatchdog::report(sliceText(object, count));
        result = slice();
    }
    return result;
}

}  // namespace

int OrvWatchdog::watchedLockAfterSlice(OrvSyncObject& object, DWORD sliceMs) {
    return watchedFrom(
        object, [&object, sliceMs] { return static_cast<int>(WaitForSingleObject(object.getHandle(), sliceMs)); },
        static_cast<int>(WAIT_TIMEOUT));
}

int OrvWatchdog::watchedDispatchLock(OrvSyncObject& object, DWORD sliceMs) {
    auto slice = [&object, sliceMs] { return object.dispatchLock(sliceMs); };
    return watchedFrom(object, slice, slice());
}

void OrvWatchdog::report(const OrvString& text) {
    CRITICAL_SECTION& lock = reportLock();
    EnterCriticalSection(&lock);
    // One time value serves the text and the milliseconds, taken before the
    // file is opened, so the two always agree.
    const OrvDateTime now;
    OrvString line("OrvSyncObject: ");
    line += text;
    line += " timed out at: ";
    line += now.getShortLocalString();
    line += " (";
    line += now.getMillis();
    line += ")";
    OrvGenericString copy(line);
    zarvo_internal::writeDeadlockLog(copy);
    LeaveCriticalSection(&lock);
}
