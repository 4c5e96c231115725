/// @file
/// OrvGuard holds a lock for the length of a scope; OrvUnGuard gives one up
/// for the length of a scope. Their contracts are on the class pages.
#pragma once

#include <zarvo/core/sync_object.h>

/// Holds a lock on a synchronisation object for the length of a scope: the
/// object's lock(INFINITE) (through its slot) when built, its unlock() when
/// destroyed. Each class's own meaning of locking applies: a mutex is owned
/// and released, a critical section entered and left, a read-write section
/// held for writing, an event waited on and set.
///
/// The guard neither owns the object nor records whether it holds the lock:
/// lock() and unlock() act at once, and the destructor unlocks whatever
/// happened before, so pairing the calls is the caller's task (a guard whose
/// lock() was called locks a recursive object once more, which the destructor
/// releases only once). A null object makes every operation do nothing. The
/// unbounded locks are watched by the deadlock watchdog.
///
/// Results: lock() gives the object's lock(INFINITE) result (for a mutex
/// WAIT_OBJECT_0 or WAIT_ABANDONED, both owned, or WAIT_FAILED; for a critical
/// section 0), -1 for a null object; unlock() gives the object's unlock()
/// result (for a mutex nonzero when released, 0 when the thread did not own
/// it), 0 for a null object.
///
/// Failed construction: the constructor's lock has no result to give. On an
/// object whose kernel object could not be made, lock(INFINITE) fails at
/// once (WAIT_FAILED) and the guard's scope runs without the lock; where that
/// matters, check the object's getHandle() first or call lock() and look at
/// its result.
///
/// Thread rules: a guard belongs to the thread that built it and is destroyed
/// there, since mutexes and critical sections are owned per thread. Not
/// copyable: a copy would release the lock a second time.
class ZARVO_API OrvGuard {
public:
    /// Locks the object if it is not null.
    explicit OrvGuard(OrvSyncObject* object);
    /// Locks the object.
    explicit OrvGuard(OrvSyncObject& object);
    /// Unlocks the object if it is not null.
    virtual ~OrvGuard();

    /// Not copyable: a copy would release the lock a second time.
    OrvGuard(const OrvGuard&) = delete;
    /// Not assignable, for the same reason.
    OrvGuard& operator=(const OrvGuard&) = delete;

    /// The object's lock(INFINITE) result; -1 for a null object.
    int lock();
    /// The object's unlock() result; 0 for a null object.
    int unlock();

private:
    friend class OrvUnGuard;
    OrvSyncObject* object;
};

/// Gives up a lock for the length of a scope: unlock() when built,
/// lock(INFINITE) when destroyed, so that a region inside a guarded scope runs
/// without the lock. Built from an OrvGuard it acts on the guard's object and
/// leaves the guard as it is. Like OrvGuard it owns nothing, records nothing,
/// does nothing for a null object and gives the object's results (-1 and 0
/// for a null object). Belongs to the thread that holds the lock; not
/// copyable.
class ZARVO_API OrvUnGuard {
public:
    /// Unlocks the object if it is not null.
    explicit OrvUnGuard(OrvSyncObject* object);
    /// Unlocks the object.
    explicit OrvUnGuard(OrvSyncObject& object);
    /// Unlocks the guard's object if the guard and its object are not null;
    /// a null guard gives a null object. The guard itself is not changed.
    explicit OrvUnGuard(OrvGuard* guard);
    /// Unlocks the guard's object if it is not null; the guard is not changed.
    explicit OrvUnGuard(OrvGuard& guard);
    /// Locks the object again (lock(INFINITE)) if it is not null.
    virtual ~OrvUnGuard();

    /// Not copyable: a copy would take the lock a second time.
    OrvUnGuard(const OrvUnGuard&) = delete;
    /// Not assignable, for the same reason.
    OrvUnGuard& operator=(const OrvUnGuard&) = delete;

    /// The object's lock(INFINITE) result; -1 for a null object.
    int lock();
    /// The object's unlock() result; 0 for a null object.
    int unlock();

private:
    OrvSyncObject* object;
};
