// The deadlock watchdog: unbounded waits of the library run in slices, and
// each slice that runs out writes one line to the deadlock log, naming the
// object and counting the slices, before the wait goes on. It only reports;
// it never breaks a wait off.
//
// Internal to the library: OrvSyncObject::lock(INFINITE) and
// dispatchLock(INFINITE) call it with kSliceMilliseconds. The slice length is
// a parameter so that the library's own tests (linked statically) can run the
// same loop in milliseconds. Not exported.
//
// Thread rules: any number of threads may be in watched waits at once; the
// reports are serialised by one process-wide lock, which is held only while a
// line is written and under which no other lock is taken.
#pragma once

#include <zarvo/core/internal/wait_board.h>
#include <zarvo/core/sync_object.h>
#include <zarvo/platform/internal/owner_hooks.h>

class OrvWatchdog {
public:
    // Ten minutes.
    static constexpr DWORD kSliceMilliseconds = 600000;

    // Waits on the object's handle in slices of `sliceMs` until a slice ends
    // with anything but WAIT_TIMEOUT, and returns that result (WAIT_OBJECT_0,
    // WAIT_ABANDONED or WAIT_FAILED). Each slice that runs out reports
    // "<name> Count: <n>", n counting this call's reports from 0, with the
    // name as it stands at the report.
    // The first part of the slice inline, unlisted: an uncontended lock
    // costs the wait alone, and so does one that sleeps for a moment, as
    // most contended ones do. A wait that is still asleep when it runs out
    // is put on the wait board for the rest of the slice.
    static int watchedLock(OrvSyncObject& object, DWORD sliceMs) { return watchedLock(object, sliceMs, {}); }
    // The same, with what the board shows of the wait's site.
    static int watchedLock(OrvSyncObject& object, DWORD sliceMs, zarvo_board::WaitSite site) {
        const HANDLE handle = object.getHandle();
        const DWORD unlisted = sliceMs < kUnlistedSleepMs ? sliceMs : kUnlistedSleepMs;
        const int tried = static_cast<int>(WaitForSingleObject(handle, unlisted));
        const int result =
            tried == static_cast<int>(WAIT_TIMEOUT) ? watchedLockOnBoard(object, sliceMs, unlisted, site) : tried;
        zarvo_internal::recordTaken(handle, result);
        return result;
    }
    // The same loop, each slice a call of the object's own dispatchLock(sliceMs)
    // through its slot (the message-pumping wait, or a derived override).
    static int watchedDispatchLock(OrvSyncObject& object, DWORD sliceMs) {
        return watchedDispatchLock(object, sliceMs, {});
    }
    static int watchedDispatchLock(OrvSyncObject& object, DWORD sliceMs, zarvo_board::WaitSite site);

    // Writes "OrvSyncObject: <text> timed out at: <short local time> (<ms>)"
    // as the log's only line, under the report lock. A log that cannot be
    // opened loses the line silently.
    static void report(const OrvString& text);

    // How long a wait of the library sleeps before it goes on the wait
    // board: a sleep that ends sooner is never listed, and one that stays in
    // a cycle is still seen well within a second.
    static constexpr DWORD kUnlistedSleepMs = 100;

private:
    // watchedLock once `spentMs` of its first slice ran out unlisted.
    static int watchedLockOnBoard(OrvSyncObject& object, DWORD sliceMs, DWORD spentMs, zarvo_board::WaitSite site);
};
