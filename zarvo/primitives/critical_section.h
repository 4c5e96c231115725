/// @class OrvCriticalSection
/// OrvCriticalSection: a region of code that one thread at a time may run. It
/// is an OrvMutex (a kernel mutex, not a Win32 CRITICAL_SECTION): owned by a
/// thread, recursive for it, free when built.
///
/// lock() and unlock() are routed through the virtual enterSection() and
/// leaveSection(), which reach the mutex by fixed calls. A derived class thus
/// redefines what locking means (and what a guard does) by overriding those
/// two alone. dispatchLock() and lockMultiple() bypass the routing and take the
/// mutex itself.
///
/// Thread rules: any thread may enter; a thread that holds the section may
/// enter again and must leave as often, on the same thread. A leave on a thread
/// that does not hold it changes nothing. No operation reports a failure, and
/// an unbounded wait to enter is reported to the deadlock log every ten minutes
/// under the section's name. The name is never handed to the system: two
/// sections with the same name are independent.
#pragma once

#include <zarvo/primitives/mutex.h>

class ZARVO_API OrvCriticalSection : public OrvMutex {
public:
    /// A free section with an empty name.
    OrvCriticalSection();
    /// A free section named `name` (for the deadlock log alone).
    explicit OrvCriticalSection(const OrvString& name);
    /// Does not leave a section that the destroying thread still holds.
    ~OrvCriticalSection() override;

    // Keeps the base's unlock(count, previous) beside this class's unlock();
    // hidden from the reference, whose class page shows the base's own.
    /// @cond
    using OrvMutex::unlock;
    /// @endcond
    /// Calls enterSection() through its slot and returns 0 once it holds the
    /// section. The time-out is not used: lock(0) waits as long as entering
    /// takes and never returns WAIT_TIMEOUT.
    int lock(zarvo::Dword timeout) override;
    /// Calls leaveSection() through its slot; returns 1 whether or not the
    /// release succeeded.
    int unlock() override;

    /// Waits without limit (watched) for the mutex itself, never through
    /// lock(), so an override of lock() cannot recurse into it.
    virtual void enterSection();
    /// Releases the mutex once (a plain OrvMutex release).
    virtual void leaveSection();
};
