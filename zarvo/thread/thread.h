/// @class OrvThread
/// OrvThread: the library's thread. A client derives from it, supplies the
/// body as run() and calls create(). The handle is the thread's handle, which
/// the system signals when the thread ends, so every wait of OrvSyncObject
/// (lock, wait, dispatchLock, lockMultiple) waits for the thread to end.
///
/// Start-up is a handshake: the thread is made suspended, reports that it has
/// taken its start-up data, and is let into run() only once its creator is
/// done with it; create(1) leaves it held before the first line of its body
/// until resume().
///
/// The class also carries the static message pump dispatchMessages(), which
/// the message-pumping waits use.
///
/// Thread rules: getThreadId(), waitThread() and waitThreads() may be called
/// from any thread. create() must not be called while the object's earlier
/// thread still runs, and the object must outlive its thread (wait for it
/// before destroying the object): the destructor neither waits for the thread
/// nor ends it.
#pragma once

#include <zarvo/core/sync_object.h>

#include <atomic>

class ZARVO_API OrvThread : public OrvSyncObject {
public:
    /// No thread yet (create() starts it), and an empty name.
    OrvThread();
    /// No thread yet, and `name` as the name.
    explicit OrvThread(const OrvString& name);
    /// Closes the thread's handle; does not wait for the thread or end it.
    ~OrvThread() override;

    // unlock(count, previous), signal() and signal(count, previous) reach the
    // protected unlock() below: on a thread they do nothing and return 0.
    // Hidden from the reference, whose class page shows the base's own.
    /// @cond
    using OrvSyncObject::unlock;
    /// @endcond

    /// Starts a thread that runs run(). The handle of an earlier thread is
    /// closed first, without waiting for that thread. suspended == 1 leaves the
    /// new thread suspended before its body; any other value lets it run.
    /// 1 when the thread was started; 0 when the events or the thread could not
    /// be made or the first resume failed (handle null, getThreadId() 0, the
    /// body never runs).
    virtual int create(int suspended);
    /// As create(int), but waits at most startTimeout ms for the new thread to
    /// report. A thread that does not report in time is ended before its body
    /// with exit code 0 (by force only if it does not end by itself within a
    /// grace period), and the call returns 0 once it has ended.
    virtual int create(zarvo::Dword startTimeout, int suspended);

    /// ResumeThread on the handle: the previous suspend count, or 0xFFFFFFFF
    /// when there is no thread or the call failed.
    virtual zarvo::Dword resume();
    /// SuspendThread on the handle: the previous suspend count, or 0xFFFFFFFF
    /// when there is no thread or the call failed. A suspended thread keeps
    /// whatever it holds.
    virtual zarvo::Dword suspend();

    /// Waits for the thread to end: -1 at once when called on this thread
    /// itself; 0 at once when no body can still run (getThreadId() is 0);
    /// otherwise OrvSyncObject::lock(timeout), watched for INFINITE.
    virtual int waitThread(zarvo::Dword timeout);

    /// The thread's id while its body may run; 0 before create(), after a
    /// failed create() and from the moment run() has returned.
    virtual zarvo::Dword getThreadId() const;

    /// The id of the calling thread, whichever started it.
    static zarvo::Dword getCurrentThreadId();
    /// Sleep with the argument passed on unchanged.
    static void sleep(int milliseconds);

    /// Pumps the calling thread's message queue: dispatches every message that
    /// waits, and goes on waiting for input (in 1 ms steps) until the queue is
    /// found empty once `milliseconds` have passed. 1 as soon as WM_QUIT is
    /// taken (the quit is not dispatched and not posted again), else 0. With 0
    /// or less it dispatches what waits and returns when the queue is empty.
    /// Every message goes to DispatchMessageA, so thread messages (posted with
    /// PostThreadMessageA, without a window) are dropped, as on Windows; a
    /// thread that expects them takes them with PeekMessageA itself
    /// (OrvSyncObject::dispatchLock shows the loop).
    static int dispatchMessages(int milliseconds);

    /// Waits, through lockMultiple, for the entries of `threads` that are not
    /// null, not the calling thread and still hold an id, kept in their order;
    /// an index in the result counts the kept entries. 0 when none is kept; -1
    /// when memory runs out; otherwise what lockMultiple returns.
    static int waitThreads(OrvThread* threads[], int count, int waitAll, zarvo::Dword timeout);

protected:
    /// A thread has nothing to release: always 0.
    int unlock() override;

    /// The thread's body, run on the new thread; its result is the thread's
    /// exit code.
    virtual int run() = 0;

    /// @name Priorities
    /// SetThreadPriority on the handle; the result is dropped, so they do
    /// nothing visible when there is no thread. Any thread may call them. On
    /// Linux the priorities above normal need privileges; without them the
    /// thread keeps the priority it had.
    ///@{
    void setIdlePriority();          ///< THREAD_PRIORITY_IDLE.
    void setLowestPriority();        ///< THREAD_PRIORITY_LOWEST.
    void setBelowNormalPriority();   ///< THREAD_PRIORITY_BELOW_NORMAL.
    void setNormalPriority();        ///< THREAD_PRIORITY_NORMAL.
    void setAboveNormalPriority();   ///< THREAD_PRIORITY_ABOVE_NORMAL.
    void setHighestPriority();       ///< THREAD_PRIORITY_HIGHEST.
    void setTimeCriticalPriority();  ///< THREAD_PRIORITY_TIME_CRITICAL.
    ///@}

private:
    struct StartRecord;
    static unsigned ZARVO_STDCALL threadEntry(void* record);
    int start(zarvo::Dword startTimeout, int suspended);
    void callOffStart(zarvo::Handle ready, zarvo::Handle go, zarvo::Dword startTimeout);
    void setPriority(int priority);

    std::atomic<zarvo::Dword> threadId;
};
