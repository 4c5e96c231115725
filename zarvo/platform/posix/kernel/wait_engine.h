// The one wait engine that serves every kind: WaitForSingleObject,
// WaitForMultipleObjects (any and all) and the message-queue waits, and the
// wakes that a signalled object gives its waiters.
//
// Waits keep a reference on every object until they return, so an object may
// be closed while others wait on it.
//
// An extra wake source (a thread's message queue) is simply one more object
// passed to waitForObjects() after the handles' objects; it need not be in
// the handle table. Its isSignalled says whether the wait should end for it.
#pragma once

#include <zarvo/platform/posix/base/deadline.h>
#include <zarvo/platform/posix/kernel/object.h>
#include <zarvo/platform/posix/kernel/thread_record.h>

#include <cstdint>

namespace zarvo_posix {

// One object of one sleeping wait: lives on the waiting thread's stack.
struct WaitEntry {
    WaitEntry* prev = nullptr;
    WaitEntry* next = nullptr;
    ThreadRecord* thread = nullptr;
    uint32_t index = 0;
    bool waitAll = false;
    bool linked = false;
    // Releases of a mutex that woke this waiter to compete (see wakeWaiters);
    // under the object's lock.
    uint16_t pokes = 0;
    // The waiter sleeps on the object's wakeAllWord too.
    bool sharesWake = false;
};

// Under the object's lock, after it became signalled: hands it to sleeping
// wait-any waiters in arrival order for as long as it stays signalled
// (satisfy runs for each), and wakes wait-all waiters to re-check. The waits
// it hands the object to end, and their threads wake, once the caller has
// dropped the lock.
//
// A released object of a kind that wakes competitors (a mutex) is not handed
// over at once: the first waiter in line is woken to compete for it, and the
// releasing thread, or any other, may take it first (as a futex mutex does),
// so that a thread that releases and locks again in a loop does not wait for
// a thread switch each time. Until that competitor has had its tries (a few,
// over some microseconds, when its wait is for the object alone), releases
// wake nobody. A waiter that has been woken and beaten kHandOverAfterPokes
// times gets the object handed over on the next release that finds it
// asleep, which bounds how often it can be passed over.
void wakeWaiters(KernelObject& object) ZARVO_REQUIRES(object.lock);

// The thread of `record` was resumed: its wait, if it is in one, checks its
// objects again, since wakers passed it by while it was suspended.
void resumeWaiter(ThreadRecord* record);
// On a thread about to stop (its stop handler, no layer lock held): an
// object that woke it to compete wakes another waiter instead.
void yieldCompetitions(ThreadRecord* self);
constexpr uint16_t kHandOverAfterPokes = 4;

// The single wait on a handle of the calling thread's cache, whose reference
// keeps `object` alive for the call, for kinds without a wait of their own
// (ObjectOps::cachedSingleWait).
DWORD waitForCachedObject(KernelObject* object, DWORD milliseconds, ThreadRecord* self);
// The rest of such a wait once the kind's try gave `fast` (Undecided for a
// kind without one).
DWORD waitForCachedAfterTry(KernelObject* object, FastWait fast, DWORD milliseconds);

// The wait engine. `objects` are held by the caller for the whole call;
// count is 1 to 64 + 1 (the last may be an extra wake source). Returns
// WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT, or WAIT_FAILED with
// the error set (out of memory; ERROR_INVALID_PARAMETER for one object twice
// in a wait-all). A zero time-out never sleeps.
DWORD waitForObjects(KernelObject* const objects[], DWORD count, bool waitAll, const Deadline& deadline);

}  // namespace zarvo_posix
