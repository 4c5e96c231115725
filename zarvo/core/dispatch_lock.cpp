// The message-pumping wait: OrvSyncObject::dispatchLock.
#include <zarvo/core/sync_object.h>
#include <zarvo/core/internal/watchdog.h>
#include <zarvo/core/internal/message_pump.h>

namespace {

constexpr LONGLONG kUnitsPerMillisecond = 10000;

// Waits on the handle and on the calling thread's queue, pumping the queue
// whenever input arrives, until the object is signalled or `timeout` ms have
// passed on the system clock. The time left is carried in 64 bits, so a
// time-out beyond 0x7FFFFFFF ms is kept in full.
int pumpingWait(HANDLE handle, DWORD timeout) {
    const LONGLONG deadline = zarvo_internal::currentFileTime() + static_cast<LONGLONG>(timeout) * kUnitsPerMillisecond;
    DWORD left = timeout;
    bool quitTaken = false;
    WPARAM quitCode = 0;
    DWORD result;
    for (;;) {
        result = MsgWaitForMultipleObjects(1, &handle, FALSE, left, zarvo_internal::kMessageWakeMask);
        if (result != WAIT_OBJECT_0 + 1) break;
        WPARAM code = 0;
        if (zarvo_internal::pumpMessages(0, &code)) {
            quitTaken = true;
            quitCode = code;
        }
        LONGLONG remaining = (deadline - zarvo_internal::currentFileTime()) / kUnitsPerMillisecond;
        if (remaining < 1) {
            result = WaitForSingleObject(handle, 0);
            break;
        }
        left = remaining >= static_cast<LONGLONG>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(remaining);
    }
    // The pump took the quit out of the queue; the thread's own message loop
    // must still see it once this wait is over.
    if (quitTaken) PostQuitMessage(static_cast<int>(quitCode));
    return static_cast<int>(result);
}

}  // namespace

int OrvSyncObject::dispatchLock(DWORD timeout) {
    if (timeout == INFINITE) {
        return OrvWatchdog::watchedDispatchLock(*this, OrvWatchdog::kSliceMilliseconds,
                                                {__builtin_return_address(0)});
    }
    const int result = pumpingWait(handle, timeout);
    zarvo_internal::recordTaken(handle, result);
    return result;
}
