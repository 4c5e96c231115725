// The thread kind of the Linux layer: the object behind a thread handle, which
// is signalled once its thread has ended, and the suspension of a running
// thread by signal.
//
// A thread made with CREATE_SUSPENDED waits at its gate, before any code of
// its own, until its suspend count first drops to 0. A running thread is
// stopped by a signal whose handler parks it; a thread that holds one of the
// layer's locks when the signal arrives parks only once it has left the last
// of them, so a stopped thread never holds a layer lock.
#pragma once

#include <zarvo/platform/posix/kernel/object.h>
#include <zarvo/platform/posix/kernel/thread_record.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace zarvo_posix {

enum ThreadGate : uint32_t { kGateClosed = 0, kGateOpen = 1, kGateTerminated = 2 };

struct ThreadObject : KernelObject {
    ThreadObject();

    // Set before the thread can be reached through a handle, then fixed.
    unsigned (*start)(void*) = nullptr;
    void* argument = nullptr;
    pthread_t pthread{};
    // 0 until the new thread has reported its id (futex word).
    std::atomic<uint32_t> threadId{0};
    // Whether the layer started the thread (false for one that met the layer
    // only through GetCurrentThread()).
    bool ownStart = false;
    // The thread's record once it has one; cleared under the lock when the
    // thread ends, so that under the lock a record found is alive.
    std::atomic<ThreadRecord*> record{nullptr};

    // Under the object's lock.
    bool ended ZARVO_GUARDED_BY(lock) = false;
    DWORD exitCode ZARVO_GUARDED_BY(lock) = STILL_ACTIVE;
    int priority ZARVO_GUARDED_BY(lock) = 0;
    // Set once SetThreadAffinityMask has pinned the thread: the threads it
    // creates then start on the process's mask, as on Windows, instead of
    // inheriting its own as Linux threads do.
    std::atomic<bool> pinned{false};
    LONG suspendCount ZARVO_GUARDED_BY(lock) = 0;
    // kGateClosed until the first resume; futex word, written under the lock.
    std::atomic<uint32_t> gate{kGateOpen};
    // Set on the thread itself: what its start routine returned.
    DWORD returnedCode = 0;

    // Suspension of a running thread. parkWord holds the number of the stop
    // request in force while the thread must stay stopped, 0 while it may
    // run (written under the lock, read and waited on by the thread);
    // requests numbers the stop requests (never 0), acknowledged is the last
    // of them the thread has seen.
    std::atomic<uint32_t> parkWord{0};
    std::atomic<uint32_t> requests{0};
    std::atomic<uint32_t> acknowledged{0};
};

extern const ObjectOps threadOps;

// The calling thread's object, if the layer has one for it (no reference).
// Async-signal-safe.
ThreadObject* currentThreadObject();

// Installs, once, what every thread's end and the stop signal rely on; called
// by every entry point that makes per-thread state of these kinds.
void ensureThreadLayer();

// Suspension, in suspend.cpp. Both run with the object's lock held.
//   requestStop: the count went from 0 to 1 on a running thread other than
//   the caller; signals it and returns the request number to wait for.
//   raiseOwnStop: the same for the calling thread, which then parks itself.
//   releaseStop: the count went back to 0.
uint32_t requestStop(ThreadObject& thread) ZARVO_REQUIRES(thread.lock);
void raiseOwnStop(ThreadObject& thread) ZARVO_REQUIRES(thread.lock);
void releaseStop(ThreadObject& thread) ZARVO_REQUIRES(thread.lock);
// Without locks: waits until the thread has seen request `request` (briefly
// bounded, since a stop takes effect asynchronously on Windows too).
void awaitStopSeen(ThreadObject& thread, uint32_t request);
// Without locks, on the calling thread itself: stays stopped while parkWord
// is set.
void parkSelf(ThreadObject& thread);
// Installs the stop signal's handler and the layer-lock hook, once.
void installStopSignal();
// Unblocks the stop signal on the calling thread, should its creator have
// blocked it.
void allowStopSignal();

}  // namespace zarvo_posix
