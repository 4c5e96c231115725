// OrvGuard holds a lock on a synchronisation object for the length of a
// scope: it locks the object (lock(INFINITE) through the object's slot) when
// built and unlocks it (unlock()) when destroyed. OrvUnGuard is the inverse:
// it unlocks an object, or a guard's object, for its scope and locks it again
// at the end. Each class's own meaning of locking applies: a critical section
// is entered and left, a read-write section held for writing, an event waited
// on and set.
//
// Neither owns the object nor records whether it holds the lock: lock() and
// unlock() act at once, and the destructor acts whatever happened before, so
// pairing the calls is the caller's task. A null object makes every operation
// do nothing. The unbounded locks are watched by the deadlock watchdog.
//
// Thread rules: a guard belongs to the thread that built it and is destroyed
// there, since mutexes and critical sections are owned per thread. Not
// copyable: a copy would release the lock a second time.
#pragma once

#include <zarvo/core/sync_object.h>

class ZARVO_API OrvGuard {
public:
    // Locks the object if it is not null.
    explicit OrvGuard(OrvSyncObject* object);
    explicit OrvGuard(OrvSyncObject& object);
    // Unlocks the object if it is not null.
    virtual ~OrvGuard();

    OrvGuard(const OrvGuard&) = delete;
    OrvGuard& operator=(const OrvGuard&) = delete;

    // The object's lock(INFINITE) result; -1 for a null object.
    int lock();
    // The object's unlock() result; 0 for a null object.
    int unlock();

private:
    friend class OrvUnGuard;
    OrvSyncObject* object;
};

class ZARVO_API OrvUnGuard {
public:
    // Unlock the object (or the guard's object) if it is not null; a null
    // guard gives a null object. The guard itself is not changed.
    explicit OrvUnGuard(OrvSyncObject* object);
    explicit OrvUnGuard(OrvSyncObject& object);
    explicit OrvUnGuard(OrvGuard* guard);
    explicit OrvUnGuard(OrvGuard& guard);
    // Locks the object again (lock(INFINITE)) if it is not null.
    virtual ~OrvUnGuard();

    OrvUnGuard(const OrvUnGuard&) = delete;
    OrvUnGuard& operator=(const OrvUnGuard&) = delete;

    // As OrvGuard's: the object's result, or -1 and 0 for a null object.
    int lock();
    int unlock();

private:
    OrvSyncObject* object;
};
