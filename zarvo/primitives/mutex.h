/// @file
/// OrvMutex: a mutex private to its process. OrvNamedMutex: a mutex shared by
/// name with every process of the user that builds one with the same name.
///
/// Both are owned by one thread at a time and recursive for it: lock() by the
/// owner succeeds at once and raises the count; unlock() must be called on the
/// owning thread as often as it locked. A thread that ends while owning the
/// mutex abandons it: the next wait returns WAIT_ABANDONED and owns it.
///
/// Only OrvNamedMutex hands its name to the system; an OrvMutex name serves
/// getName() and the deadlock log alone, so two OrvMutex objects with the same
/// name are unrelated. Construction never fails visibly: when the system
/// refuses the mutex (for a named mutex, also when the name is held by an
/// object of another kind), the handle stays null, waits give WAIT_FAILED and
/// unlock() gives 0.
#pragma once

#include <zarvo/core/sync_object.h>

/// A mutex private to its process, owned by one thread at a time and
/// recursive for it; a thread that ends while owning it abandons it. Its name
/// serves getName() and the deadlock log alone. Any thread may lock it;
/// unlock() must run on the owning thread, as often as it locked.
class ZARVO_API OrvMutex : public OrvSyncObject {
public:
    /// A free mutex with an empty name.
    OrvMutex();
    /// initialOwner nonzero: the constructing thread owns it with a count of 1.
    explicit OrvMutex(int initialOwner);
    /// A free mutex named `name`.
    explicit OrvMutex(const OrvString& name);
    /// As OrvMutex(int), named `name`.
    OrvMutex(int initialOwner, const OrvString& name);
    ~OrvMutex() override;

    // Keeps the base's unlock(count, previous) beside this class's unlock();
    // hidden from the reference, which lists the base's members apart.
    /// @cond
    using OrvSyncObject::unlock;
    /// @endcond
    /// ReleaseMutex: nonzero when the calling thread owned the mutex and gave
    /// up one level of ownership; 0 when it did not own it or there is none.
    int unlock() override;
};

/// A mutex shared by name with every process of the user that builds one
/// with the same name, with the ownership rules of OrvMutex; a process that
/// ends while one of its threads owns it abandons it. The name is handed to
/// the system as it is; on Linux it names a shared-memory object in a way
/// that no name can turn into another path.
class ZARVO_API OrvNamedMutex : public OrvSyncObject {
public:
    /// Opens the mutex of that name, or creates it free.
    explicit OrvNamedMutex(const OrvString& name);
    /// initialOwner takes effect only when this call creates the mutex; when
    /// the name exists already the object opens that mutex, unowned.
    OrvNamedMutex(int initialOwner, const OrvString& name);
    ~OrvNamedMutex() override;

    // Keeps the base's unlock(count, previous) beside this class's unlock();
    // hidden from the reference, which lists the base's members apart.
    /// @cond
    using OrvSyncObject::unlock;
    /// @endcond
    /// As OrvMutex::unlock.
    int unlock() override;
};
