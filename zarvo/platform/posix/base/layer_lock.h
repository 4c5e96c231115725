// The internal locks of the Linux layer, and the per-thread depth counter
// that lets a signal-based suspension wait until a thread holds none of them.
//
// Every lock of the layer is taken through LayerLockGuard (or the object
// locks of kernel/object.h, which use the same counter). A suspension request
// that arrives while the depth is above 0 calls deferUntilLayerLocksLeft()
// from its signal handler and returns; when the thread's depth next returns
// to 0, the hook set with setLeaveLayerLocksHook() runs on that thread, where
// the suspension can then take place. Code holding a layer lock waits for no
// other thread of this process except through another layer lock, and the
// system calls it makes meanwhile end soon (the lock order and what may
// sleep under which lock are in kernel/object.h), so a deferred stop is
// never long delayed.
#pragma once

#include <zarvo/platform/posix/base/thread_annotations.h>

#include <signal.h>

#include <atomic>
#include <cstdint>

namespace zarvo_posix {

struct LayerLockDepth {
    int depth;
    volatile sig_atomic_t deferred;
};

// Initial-exec: read from signal handlers, where a lazily allocated TLS block
// would not be safe.
extern __thread LayerLockDepth layerLockDepth __attribute__((tls_model("initial-exec")));

using LeaveLayerLocksHook = void (*)();

// Sets the function that runs when a thread with a deferred request leaves
// its last layer lock. Null removes it. The suspension (threads/suspend.cpp)
// sets it, which the lock does not include.
void setLeaveLayerLocksHook(LeaveLayerLocksHook hook);

// Async-signal-safe: whether the calling thread holds (or is taking) a layer
// lock right now.
inline bool insideLayerLocks() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return layerLockDepth.depth != 0;
}

// Async-signal-safe: asks for the hook to run when the calling thread's depth
// returns to 0.
inline void deferUntilLayerLocksLeft() { layerLockDepth.deferred = 1; }

void runDeferredLayerWork();

// Raised before the lock is taken, so that a request arriving while the
// thread waits for the lock is deferred too.
inline void enterLayerLock() {
    ++layerLockDepth.depth;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

inline void leaveLayerLock() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (--layerLockDepth.depth == 0 && layerLockDepth.deferred) runDeferredLayerWork();
}

// A small futex lock: no system call unless contended. Not recursive.
class ZARVO_CAPABILITY("mutex") LayerLock {
public:
    constexpr LayerLock() = default;
    LayerLock(const LayerLock&) = delete;
    LayerLock& operator=(const LayerLock&) = delete;

    // Takes the lock with the depth counter raised. Code that holds it for a
    // scope takes it with LayerLockGuard; these are for a lock taken and
    // dropped in different places (an object's lock, a lock held across
    // fork()).
    void lock() ZARVO_ACQUIRE() {
        enterLayerLock();
        lockRaw();
    }
    void unlock() ZARVO_RELEASE() {
        unlockRaw();
        leaveLayerLock();
    }
    // Drops the lock and runs `beforeLeaving` before the depth drops: work
    // that a suspension deferred until then must not hold back (the wakes
    // found under an object's lock).
    template <typename BeforeLeaving>
    void unlock(BeforeLeaving beforeLeaving) ZARVO_RELEASE() {
        unlockRaw();
        beforeLeaving();
        leaveLayerLock();
    }

private:
    // Without the depth counter: a suspension could stop the thread holding
    // the lock.
    void lockRaw() ZARVO_ACQUIRE() {
        uint32_t expected = 0;
        if (!word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            lockSlow();
    }
    void unlockRaw() ZARVO_RELEASE() {
        if (word.exchange(0, std::memory_order_release) == 2) wakeOne();
    }
    void lockSlow();
    void wakeOne();

    // 0 free, 1 held, 2 held with sleepers.
    std::atomic<uint32_t> word{0};
};

// Holds a suspension off for its scope as a layer lock does, with no lock:
// around the layer's calls into the allocator and the C library, which take
// locks of their own. A thread stopped inside malloc would keep the heap's
// lock while it is stopped, and every thread that then made or closed an
// object would wait for it. On Windows objects are made and freed in the
// kernel, where a suspension never stops a thread halfway through.
class StopsHeldOff {
public:
    [[nodiscard]] StopsHeldOff() { enterLayerLock(); }
    ~StopsHeldOff() { leaveLayerLock(); }
    StopsHeldOff(const StopsHeldOff&) = delete;
    StopsHeldOff& operator=(const StopsHeldOff&) = delete;
};

// Holds a layer lock for its scope. An unnamed one would be dropped at once:
// the compilers refuse it ([[nodiscard]], warnings being errors).
class ZARVO_SCOPED_CAPABILITY LayerLockGuard {
public:
    [[nodiscard]] explicit LayerLockGuard(LayerLock& lock) ZARVO_ACQUIRE(lock) : held(lock) { held.lock(); }
    ~LayerLockGuard() ZARVO_RELEASE() { held.unlock(); }
    LayerLockGuard(const LayerLockGuard&) = delete;
    LayerLockGuard& operator=(const LayerLockGuard&) = delete;

private:
    LayerLock& held;
};

}  // namespace zarvo_posix
