/// @class OrvCondition
/// OrvCondition: a condition variable, optionally tied to the lock that guards
/// the data it depends on (a mutex or critical section, not owned). wait()
/// releases that object while it sleeps and takes it back before it returns;
/// signal() lets one waiting thread go on; signalAll() lets every thread that
/// waits at that moment go on and returns only once all of them have woken.
/// With keepSignals nonzero, a signal that finds no waiter is kept, and a later
/// wait() takes it and passes at once.
///
/// It is not an OrvSyncObject: it has no handle or name of its own and cannot
/// be waited on with lockMultiple or held by a guard.
///
/// Thread rules: any thread may call any operation; callers of signal() and
/// signalAll() need not hold the tied object, and a thread that holds it while
/// it calls signalAll() does not block the waiters it waits for. A waiter must
/// hold the tied object when it calls wait(), as the object's own rules ask.
/// Broadcasts run one at a time. The destructor wakes nobody: no thread may be
/// inside an operation when the condition is destroyed.
///
/// Inner objects are named after a tied object with a name: its name followed
/// by ".event", ".waitersDone", ".waitersLock" and ".broadcastLock"; otherwise
/// their names are empty.
#pragma once

#include <zarvo/primitives/critical_section.h>
#include <zarvo/primitives/event.h>

class ZARVO_API OrvCondition {
public:
    /// A condition tied to nothing: wait() releases and takes back no lock.
    explicit OrvCondition(int keepSignals = 0);
    /// A condition tied to `syncObject`, which it does not own and which must
    /// outlive it; syncObject may be null: the condition is then tied to
    /// nothing.
    explicit OrvCondition(OrvSyncObject* syncObject, int keepSignals = 0);
    /// A condition tied to `syncObject`, as the pointer form.
    explicit OrvCondition(OrvSyncObject& syncObject, int keepSignals = 0);
    /// Neither wakes waiters nor touches the tied object.
    virtual ~OrvCondition();

    /// Not copyable: the inner events and waiters belong to one condition.
    OrvCondition(const OrvCondition&) = delete;
    /// Not assignable, for the same reason.
    OrvCondition& operator=(const OrvCondition&) = delete;

    /// Sleeps until a signal or broadcast releases this thread, or the
    /// time-out (INFINITE allowed) runs out. Returns 0 when released, and at
    /// once, without releasing the tied object, when it takes a kept signal or
    /// a broadcast is under way; WAIT_TIMEOUT (258) when the time-out ran out
    /// first (a release that comes as it runs out is taken, and gives 0);
    /// WAIT_FAILED when the system refused the wait. On every path that
    /// released the tied object, it is taken back (without limit) first.
    virtual int wait(zarvo::Dword timeout);
    /// Releases one waiter that no signal has released yet. With none: kept
    /// for a later wait() if keepSignals is nonzero, dropped otherwise.
    virtual void signal();
    /// Releases every waiter and returns once the last of them has woken; with
    /// no waiter returns at once and keeps nothing. Waits that begin meanwhile
    /// pass at once. A second broadcast waits until the first has returned.
    virtual void signalAll();

private:
    friend class OrvConditionTestPeer;  // lets tests read the inner state

    void nameInnerObjects();

    OrvEventObject event;          // auto-reset; waiters sleep on it
    OrvEventObject waitersDone;    // auto-reset; set by the last waiter of a broadcast
    OrvCriticalSection waitersLock;  // guards the counters and the flag below
    OrvCriticalSection broadcastLock;  // lets one broadcast run at a time
    int waitersCount;     // waiters counted in and not yet out
    int releaseCount;     // releases given and not yet taken by a waiter
    int pendingSignals;   // kept signals not yet taken
    int broadcasting;     // 1 while a broadcast releases and awaits its waiters
    OrvSyncObject* syncObject;
    int keepSignals;
};
