/// @class OrvEventObject
/// OrvEventObject: a kernel event, a flag that is set or not set. Waiting on it
/// (lock, wait) blocks until it is set; unlock() and signal() set it. An
/// auto-reset event (the default) releases one waiter per setting and is reset
/// by the wait it releases; a manual-reset event stays set, releasing every
/// waiter, until resetEvent(). Settings are not counted. OrvManualEventObject
/// is always manual-reset.
///
/// Thread rules: an event has no owner; any thread may set, reset or wait on
/// it at any time. The name is never handed to the system (two events with the
/// same name are independent) and serves getName() and the deadlock log.
/// Construction never fails visibly: without a kernel event every wait gives
/// WAIT_FAILED, while unlock() and resetEvent() still return 1. Destruction
/// releases no waiter.
#pragma once

#include <zarvo/core/sync_object.h>

class ZARVO_API OrvEventObject : public OrvSyncObject {
public:
    /// Auto-reset, not set.
    OrvEventObject();
    /// Auto-reset, not set, named `name`.
    explicit OrvEventObject(const OrvString& name);
    /// Note the order: the initial state first, the manual-reset flag second
    /// (nonzero: TRUE).
    OrvEventObject(int initialState, int manualReset);
    /// As OrvEventObject(int, int), named `name`.
    OrvEventObject(int initialState, int manualReset, const OrvString& name);
    ~OrvEventObject() override;

    // Keeps the base's unlock(count, previous) beside this class's unlock();
    // hidden from the reference, whose class page shows the base's own.
    /// @cond
    using OrvSyncObject::unlock;
    /// @endcond
    /// Sets the event; returns 1 whatever the system did.
    int unlock() override;
    /// Resets the event; returns 1 whatever the system did.
    int resetEvent();
};

/// A manual-reset event: once set it stays set, releasing every waiter, until
/// resetEvent(). Otherwise as OrvEventObject, with the same thread rules.
class ZARVO_API OrvManualEventObject : public OrvEventObject {
public:
    /// Manual-reset, not set.
    OrvManualEventObject();
    /// Manual-reset, not set, named `name`.
    explicit OrvManualEventObject(const OrvString& name);
    /// Manual-reset, set when initialState is nonzero.
    explicit OrvManualEventObject(int initialState);
    /// Manual-reset, set when initialState is nonzero, named `name`.
    OrvManualEventObject(int initialState, const OrvString& name);
    ~OrvManualEventObject() override;
};
