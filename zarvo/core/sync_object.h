/// @class OrvSyncObject
/// OrvSyncObject: the base of every waitable object. It owns one kernel handle
/// (null when the derived class could not create its object) and a name that
/// serves diagnostics. To lock is to wait on the handle; to unlock is whatever
/// the derived class defines; wait and signal are other names for the two and
/// go through the same virtual slots, so an override changes both.
///
/// Thread rules: any number of threads may wait on one object at once; the
/// kernel object decides who is released. The handle and the name change only
/// in construction and setName, which must not overlap other uses.
#pragma once

#include <zarvo/platform/platform.h>

namespace zarvo {

/// The results of the waits as the `int` that lock(), wait(), dispatchLock()
/// and lockMultiple() return, so that a comparison with them is free of sign
/// warnings (WAIT_OBJECT_0 and WAIT_FAILED are unsigned DWORDs):
/// `if (mutex.lock(0) == zarvo::WaitResult::Timeout)`. A multiple wait gives
/// Object0 + i or Abandoned + i for the object at index i.
struct WaitResult {
    static constexpr int Object0 = 0;       ///< WAIT_OBJECT_0: signalled (and taken).
    static constexpr int Abandoned = 0x80;  ///< WAIT_ABANDONED: taken from an owner that ended.
    static constexpr int Timeout = 258;     ///< WAIT_TIMEOUT: the time-out ran out.
    static constexpr int Failed = -1;       ///< WAIT_FAILED (0xFFFFFFFF) as an int: refused.
};

}  // namespace zarvo

class ZARVO_API OrvSyncObject {
public:
    /// No handle (the derived class creates it) and an empty name.
    OrvSyncObject();
    /// No handle, and `name` as the name.
    explicit OrvSyncObject(const OrvString& name);
    /// Closes the handle if there is one; neither releases nor signals it.
    virtual ~OrvSyncObject();

    /// Not copyable: each kernel handle has exactly one owner.
    OrvSyncObject(const OrvSyncObject&) = delete;
    /// Not assignable, for the same reason.
    OrvSyncObject& operator=(const OrvSyncObject&) = delete;

    /// Waits on the handle. Finite time-out: WAIT_OBJECT_0, WAIT_ABANDONED,
    /// WAIT_TIMEOUT or WAIT_FAILED. INFINITE: the watched wait, which writes
    /// the deadlock log every ten minutes and never returns WAIT_TIMEOUT.
    virtual int lock(zarvo::Dword timeout);
    /// The same wait while the calling thread's messages are dispatched, with
    /// the same results and the same watch for INFINITE; the time-out is kept
    /// however many messages arrive. The wait goes to the kernel handle
    /// itself, past a derived class's lock().
    ///
    /// Every message that arrives is dispatched, through
    /// OrvThread::dispatchMessages, to its window. Thread messages (posted
    /// with PostThreadMessageA, without a window) have none and are dropped,
    /// as on Windows; a thread that expects them waits on the handle with
    /// MsgWaitForMultipleObjects and takes them in its own loop:
    /// @code
    /// HANDLE handles[] = {object.getHandle()};
    /// for (;;) {
    ///     DWORD woke = MsgWaitForMultipleObjects(1, handles, FALSE, INFINITE, QS_ALLINPUT);
    ///     if (woke != WAIT_OBJECT_0 + 1) break;  // the object (taken), or a failure
    ///     MSG message;
    ///     while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    ///         if (message.hwnd == nullptr && message.message != WM_TIMER) {
    ///             onThreadMessage(message);        // PostThreadMessageA's
    ///         } else {
    ///             TranslateMessage(&message);
    ///             DispatchMessageA(&message);
    ///         }
    ///     }
    /// }
    /// @endcode
    /// (a WM_QUIT that the loop takes is the caller's to act on or post
    /// again; that wait is not watched by the deadlock watchdog).
    virtual int dispatchLock(zarvo::Dword timeout);
    /// Calls unlock(); both arguments are ignored, previous is never written.
    virtual int unlock(zarvo::Long count, zarvo::Long* previous);
    /// Releases the object in the way of the derived class; the result is
    /// the derived class's (see each class).
    virtual int unlock() = 0;
    /// Calls unlock(count, previous) through its slot.
    virtual int signal(zarvo::Long count, zarvo::Long* previous);

    /// unlock() through its slot.
    int signal();
    /// lock(timeout) through its slot.
    int wait(zarvo::Dword timeout);
    /// dispatchLock(timeout) through its slot: the wait that keeps the
    /// thread's windows alive. It drops thread messages, which have no window
    /// (see dispatchLock for the loop that receives them).
    int dispatchWait(zarvo::Dword timeout);

    /// Replaces the name; must not overlap another use of the object.
    void setName(const OrvString& name);
    /// The name itself: valid while the object lives and its name is unchanged.
    const OrvString& getName() const;

    /// Waits on the handles of several objects at once (not watched): the
    /// result of WaitForMultipleObjects, where an index is the index in
    /// `objects`; 0 for a count of 0 (nothing waited on); -1 for a negative
    /// count, a null entry, an entry with a null handle, or no memory.
    static int lockMultiple(OrvSyncObject* const objects[], int count, int waitAll, zarvo::Dword timeout);
    /// lockMultiple under its other name.
    static int waitMultiple(OrvSyncObject* const objects[], int count, int waitAll, zarvo::Dword timeout);

    /// The wait report, for a program's own diagnostics: one line for each
    /// thread of this process that sleeps in an unbounded or multiple wait of
    /// the library (process, thread, what it waits for, since when, and the
    /// owner of an owned object), then a "DEADLOCK:" line for each cycle of
    /// such waits that a thread of this process is part of (on Linux also
    /// through other processes of the user) and a "BLOCKED:" line for each
    /// chain from this process that ends in an object nobody owns. A suspected cycle is looked at twice, a tenth of a second
    /// apart, so the call may take that long. Any thread may call it; it
    /// takes no object of the library.
    static OrvString getWaitReport();

    /// The kernel handle, for the library's own classes and their tests.
    zarvo::Handle getHandle() const { return handle; }

protected:
    /// Writes one line to the deadlock log: "OrvSyncObject: ", the text,
    /// " timed out at: ", the current local time's short text, " (", its
    /// milliseconds, ")".
    static void reportDeadlock(const OrvString& text);

    /// The kernel handle that the derived class created, or null.
    zarvo::Handle handle;

private:
    friend class OrvWatchdog;
    OrvString objectName;
};
