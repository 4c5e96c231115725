/// @class OrvSynchronizedThread
/// OrvSynchronizedThread: a ready-made worker. A client derives from it and
/// overrides runBody() with one step of work; start() runs that step in a loop
/// on a new thread until a step returns 0 or the owner calls stop(). A monitor
/// (a critical section, recursive per thread) guards the run state, so that
/// starting, stopping and suspending are ordered against the work: a step that
/// does its work while holding `monitor` is never suspended in the middle of
/// it, and stop() and suspend() wait for it.
///
/// Run states: 0 not started, 1 running, 2 stop requested, 3 stopped. An
/// object runs its loop at most once.
///
/// Thread rules: start(), stop() and suspend() may be called from any thread;
/// runBody() runs on the worker. The object must not be destroyed on its own
/// worker thread. A derived class whose runBody() uses members of its own must
/// call stop() and waitThread(INFINITE) in its own destructor: this class's
/// destructor stops and waits only after those members are gone.
#pragma once

#include <zarvo/primitives/critical_section.h>
#include <zarvo/thread/thread.h>

#include <atomic>

class ZARVO_API OrvSynchronizedThread : public OrvThread {
private:
    std::atomic<int> runState;

public:
    /// Not started, with an empty name; the monitor is named
    /// "OrvSynchronizedThread.monitor".
    OrvSynchronizedThread();
    /// Not started, named `name`; the monitor is named `name` followed by
    /// ".monitor".
    explicit OrvSynchronizedThread(const OrvString& name);
    /// stop(), then waitThread(INFINITE): returns once the worker has ended (at
    /// once when there is none, or when called on the worker itself).
    ~OrvSynchronizedThread() override;

    /// Takes the monitor and suspends the worker (SuspendThread): the previous
    /// suspend count, or 0xFFFFFFFF. Waits while the worker holds the monitor.
    zarvo::Dword suspend() override;

    /// Starts the worker once, under the monitor: 0 when it was started; -1
    /// when the state is not 0 (nothing changes), and -1 when no thread could
    /// be made (the object is then left not started).
    virtual int start();
    /// Under the monitor: running becomes stop requested (the loop ends after
    /// its current step); not started and stopped become stopped.
    virtual void stop();

protected:
    /// The loop, on the worker: steps while the state is 1 and the step
    /// returns nonzero, then marks the state stopped. Always 0.
    int run() override;
    /// One step of work: nonzero to go on, 0 to end the loop. The default
    /// sleeps 100 ms and then checks in at the monitor.
    virtual int runBody();

    /// The run state, read without the monitor (it is written only under it).
    int getRunState() const { return runState; }

    /// Guards the run state; runBody() takes it around work that must not be
    /// suspended, stopped or started halfway.
    OrvCriticalSection monitor;
};
