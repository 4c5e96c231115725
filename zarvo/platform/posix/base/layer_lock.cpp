#include <zarvo/platform/posix/base/cpu_pause.h>
#include <zarvo/platform/posix/base/futex.h>
#include <zarvo/platform/posix/base/layer_lock.h>

namespace zarvo_posix {

__thread LayerLockDepth layerLockDepth __attribute__((tls_model("initial-exec"))) = {0, 0};

namespace {
std::atomic<LeaveLayerLocksHook> leaveHook{nullptr};
}

void setLeaveLayerLocksHook(LeaveLayerLocksHook hook) { leaveHook.store(hook, std::memory_order_release); }

void runDeferredLayerWork() {
    layerLockDepth.deferred = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    LeaveLayerLocksHook hook = leaveHook.load(std::memory_order_acquire);
    if (hook) hook();
}

void LayerLock::lockSlow() {
    // Holders keep the lock for a few instructions: spin briefly before
    // sleeping.
    for (int spin = 0; spin < 100; ++spin) {
        uint32_t expected = 0;
        if (word.load(std::memory_order_relaxed) == 0 &&
            word.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        cpuPause();
    }
    while (word.exchange(2, std::memory_order_acquire) != 0) futexWait(word, 2, Deadline::never());
}

void LayerLock::wakeOne() { futexWake(word, 1); }

}  // namespace zarvo_posix
