/// @file
/// OrvMutex, a mutex private to its process, and OrvNamedMutex, a mutex
/// shared by name among the user's processes. Their contracts are on the
/// class pages.
#pragma once

#include <zarvo/core/sync_object.h>

/// A mutex private to its process.
///
/// Owned by one thread at a time and recursive for it: lock() by the owner
/// succeeds at once and raises the count, and the mutex is free again once
/// the owner has called unlock() as often as it locked. A thread that ends
/// while owning it abandons it: the next wait returns WAIT_ABANDONED and owns
/// it. The name serves getName() and the deadlock log alone, so two OrvMutex
/// objects with the same name are two unrelated mutexes.
///
/// Results of the waits (lock, wait, dispatchLock, dispatchWait; compare them
/// with zarvo::WaitResult):
/// - WAIT_OBJECT_0: the caller owns the mutex;
/// - WAIT_ABANDONED: the caller owns it, after its previous owner ended
///   holding it (what the mutex guards may be half changed);
/// - WAIT_TIMEOUT: the finite time-out ran out; the caller does not own it.
///   With INFINITE the wait is watched by the deadlock watchdog and never
///   ends so;
/// - WAIT_FAILED: the wait was refused (the mutex could not be made).
///
/// Thread rules: any thread may lock it, and any number at once; unlock()
/// must run on the owning thread, since a release by another thread fails and
/// changes nothing. The destructor does not release a mutex that the
/// destroying thread still owns; no thread may use the object while it is
/// destroyed.
///
/// Failed construction: construction never fails visibly. When the system
/// refuses the mutex the handle stays null (getHandle()), every wait gives
/// WAIT_FAILED and unlock() gives 0.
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
    // hidden from the reference, whose class page shows the base's own.
    /// @cond
    using OrvSyncObject::unlock;
    /// @endcond
    /// ReleaseMutex: nonzero when the calling thread owned the mutex and gave
    /// up one level of ownership; 0 when it did not own it or there is none.
    int unlock() override;
};

/// A mutex shared by name with every process of the user that builds one
/// with the same name: one mutex for all of them, in this process and in
/// others.
///
/// Ownership is as for OrvMutex: one thread at a time, recursive, released
/// only by its owner; a thread or a process that ends while owning it
/// abandons it, and the next wait returns WAIT_ABANDONED and owns it. The
/// first creation of a name makes the mutex, and only its initialOwner takes
/// effect; a later construction with that name, in any process, opens the
/// existing mutex unowned. The mutex lives while any object of any process
/// holds it. The name is handed to the system as it is; on Linux it names a
/// shared-memory object in a way that no name can turn into another path.
/// An empty name makes a private, unnamed mutex, as on Windows.
///
/// Whether the name existed: the constructor leaves the error of its
/// CreateMutexA, so GetLastError() right after it (before any other call
/// that may set the error) gives ERROR_ALREADY_EXISTS when the name existed
/// and the object opened that mutex, and ERROR_SUCCESS when it made a new
/// one. One running copy of a program at a time:
/// @code
/// OrvNamedMutex instance(OrvString("com.example.editor.instance"));
/// if (GetLastError() == ERROR_ALREADY_EXISTS) {
///     std::puts("another copy runs already");
///     return 1;
/// }
/// // ... this copy runs; the name is free again when the last copy ends
/// @endcode
/// (examples/single_instance.cpp does the same by locking the mutex, which
/// also tells a copy that started when the first has ended.)
///
/// Results of the waits are those of OrvMutex: WAIT_OBJECT_0 or
/// WAIT_ABANDONED when the caller owns it, WAIT_TIMEOUT when a finite
/// time-out ran out, WAIT_FAILED when the wait was refused.
///
/// Thread rules: as for OrvMutex; the object may be used from any thread of
/// the process, and unlock() must run on the owning thread.
///
/// Failed construction: never visible as such. When the system refuses the
/// mutex (the name is held by an object of another kind, or on Linux by
/// another user, or is not the library's), the handle stays null,
/// GetLastError() right after the constructor says why
/// (ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED), every wait gives WAIT_FAILED
/// and unlock() gives 0.
class ZARVO_API OrvNamedMutex : public OrvSyncObject {
public:
    /// Opens the mutex of that name, or creates it free; GetLastError() then
    /// tells which (ERROR_ALREADY_EXISTS or ERROR_SUCCESS).
    explicit OrvNamedMutex(const OrvString& name);
    /// initialOwner nonzero takes effect only when this call creates the
    /// mutex: the constructing thread owns it with a count of 1. When the name
    /// exists already the object opens that mutex, unowned, and GetLastError()
    /// gives ERROR_ALREADY_EXISTS.
    OrvNamedMutex(int initialOwner, const OrvString& name);
    ~OrvNamedMutex() override;

    // Keeps the base's unlock(count, previous) beside this class's unlock();
    // hidden from the reference, whose class page shows the base's own.
    /// @cond
    using OrvSyncObject::unlock;
    /// @endcond
    /// ReleaseMutex: nonzero when the calling thread owned the mutex and gave
    /// up one level of ownership; 0 when it did not own it or there is none.
    int unlock() override;
};
