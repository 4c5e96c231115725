#include <zarvo/core/internal/watchdog.h>

#include <zarvo/core/internal/board_entry.h>

#include <zarvo/platform/internal/deadlock_log.h>
#include <zarvo/time/date_time.h>

#include <algorithm>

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
int watchedFrom(OrvSyncObject& object, Slice slice, int result, OrvBoardEntry& entry) {
    for (int count = 0; result == static_cast<int>(WAIT_TIMEOUT); ++count) {
        OrvWatchdog::report(sliceText(object, count));
        entry.checkAfterSlice();
        result = slice();
    }
    return result;
}

}  // namespace

int OrvWatchdog::watchedLockOnBoard(OrvSyncObject& object, DWORD sliceMs, DWORD spentMs,
                                    zarvo_board::WaitSite site) {
    OrvSyncObject* const waited[] = {&object};
    OrvBoardEntry entry(waited, 1, zarvo_board::WaitType::One, site);
    const HANDLE handle = object.getHandle();
    DWORD first = sliceMs - spentMs;
    if (const DWORD confirm = std::min(entry.suspectedCycleSliceMs(), first)) {
        // A suspected cycle is looked at again after a short sleep, which
        // counts towards the first slice.
        const int result = static_cast<int>(WaitForSingleObject(handle, confirm));
        if (result != static_cast<int>(WAIT_TIMEOUT)) return result;
        entry.confirmCycle();
        first -= confirm;
    }
    return watchedFrom(
        object, [handle, sliceMs] { return static_cast<int>(WaitForSingleObject(handle, sliceMs)); },
        static_cast<int>(WaitForSingleObject(handle, first)), entry);
}

int OrvWatchdog::watchedDispatchLock(OrvSyncObject& object, DWORD sliceMs, zarvo_board::WaitSite site) {
    // No try first: the slot may be a derived class's own wait. The pumping
    // wait costs more than its entry anyway.
    OrvSyncObject* const waited[] = {&object};
    OrvBoardEntry entry(waited, 1, zarvo_board::WaitType::One, site);
    auto slice = [&object, sliceMs] { return object.dispatchLock(sliceMs); };
    return watchedFrom(object, slice, slice(), entry);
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
