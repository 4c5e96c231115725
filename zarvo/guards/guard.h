/// @file
/// OrvGuard holds a lock on a synchronisation object for the length of a
/// scope: it locks the object (lock(INFINITE) through the object's slot) when
/// built and unlocks it (unlock()) when destroyed. OrvUnGuard is the inverse:
/// it unlocks an object, or a guard's object, for its scope and locks it again
/// at the end. Each class's own meaning of locking applies: a critical section
/// is entered and left, a read-write section held for writing, an event waited
/// on and set.
///
/// Neither owns the object nor records whether it holds the lock: lock() and
/// unlock() act at once, and the destructor acts whatever happened before, so
/// pairing the calls is the caller's task. A null object makes every operation
/// do nothing. The unbounded locks are watched by the deadlock watchdog.
///
/// Thread rules: a guard belongs to the thread that built it and is destroyed
/// there, since mutexes and critical sections are owned per thread. Not
/// copyable: a copy would release the lock a second time.
#pragma once

#include <zarvo/core/sync_object.h>

/// Holds a lock on a synchronisation object for the length of a scope:
/// lock(INFINITE) when built, unlock() when destroyed, in the object's own
/// meaning of locking. Does not own the object or record whether it holds
/// the lock. A guard belongs to the thread that built it and is destroyed
/// there.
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
/// lock(INFINITE) when destroyed. Belongs to the thread that holds the lock.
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
