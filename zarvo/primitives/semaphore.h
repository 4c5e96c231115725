/// @class OrvSemaphore
/// OrvSemaphore: a kernel semaphore, a count of free units between 0 and a
/// maximum fixed at construction. lock() and wait() take a unit (blocking
/// while the count is 0); unlock() and signal() give units back, from any
/// thread. getCount() reads the count by taking a unit and giving it back; an
/// inner mutex serialises getCount() calls with one another.
///
/// Thread rules: the semaphore has no owner; any thread may take and release
/// units. The name is never handed to the system (two semaphores with the same
/// name are independent); the inner mutex is named after it, the name followed
/// directly by "CountMutex", for the deadlock log. Construction never fails
/// visibly: with a maximum not above 0, or an initial count below 0 or above
/// the maximum, there is no kernel semaphore, every wait gives WAIT_FAILED,
/// unlock gives 0 and getCount() gives 0.
#pragma once

#include <zarvo/core/sync_object.h>
#include <zarvo/primitives/mutex.h>

class ZARVO_API OrvSemaphore : public OrvSyncObject {
public:
    /// A semaphore with `initialCount` free units of at most `maximumCount`,
    /// and an empty name; none at all when the counts are refused (see above).
    OrvSemaphore(zarvo::Long initialCount, zarvo::Long maximumCount);
    /// The same, named `name`.
    OrvSemaphore(zarvo::Long initialCount, zarvo::Long maximumCount, const OrvString& name);
    /// Releases no waiter.
    ~OrvSemaphore() override;

    /// Gives `count` units back: nonzero on success, with the count before the
    /// release in *previous when previous is not null; 0, changing nothing,
    /// when count is not above 0, the sum would exceed the maximum or there is
    /// no semaphore.
    int unlock(zarvo::Long count, zarvo::Long* previous) override;
    /// unlock(1, nullptr) through its slot.
    int unlock() override;
    /// A snapshot of the count, 0 to the maximum; 0 without a semaphore. While
    /// it runs it holds one unit, so other threads see the count one lower.
    virtual int getCount();

private:
    friend class OrvSemaphoreTestPeer;  // lets tests read the inner mutex

    zarvo::Long maxCount;
    OrvMutex countMutex;
};
