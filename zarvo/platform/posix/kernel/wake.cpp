// Waking: the object lock and what its unlock wakes, the hand-over of a
// signalled object to its waiters (wakeWaiters), and the wakes of a resumed
// or stopping waiter.
#include <zarvo/platform/posix/base/cpu_pause.h>
#include <zarvo/platform/posix/kernel/wait_state.h>

#include <limits.h>
#include <sched.h>

namespace zarvo_posix {

__thread PendingWakes pendingWakes __attribute__((tls_model("initial-exec"))) = {{}, 0, nullptr};

void wakePending() {
    for (int i = 0; i < pendingWakes.count; ++i) futexWake(*pendingWakes.words[i], 1);
    pendingWakes.count = 0;
    ThreadRecord* waiter = pendingWakes.endings;
    pendingWakes.endings = nullptr;
    // Waits that sleep on one object's shared word as well are woken
    // together, after all of them have their results: one system call, and
    // no woken thread takes the waker's processor before the rest are awake.
    std::atomic<uint32_t>* shared = nullptr;
    while (waiter) {
        // Read before the wait ends: its thread may then wait again at once.
        ThreadRecord* next = waiter->endingNext;
        std::atomic<uint32_t>* word = waiter->endingWord;
        uint32_t before = waiter->waitState.exchange(waiter->endingResult, std::memory_order_release);
        if (before & kSleeping) {
            if (word && (!shared || word == shared)) {
                shared = word;
            } else {
                futexWake(waiter->waitState, 1);
            }
        }
        waiter = next;
    }
    if (shared) futexWake(*shared, INT_MAX);
}
void KernelObject::release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        StopsHeldOff held;
        ops->destroy(this);
    }
}

namespace {

// The lock is held and the word showed `before`, with a wait-all's claim on
// it (see kSlowPath): waits until the claim is gone and sets the slow-path
// bit again, since the claimant's last store clears it.
__attribute__((noinline)) void waitOutClaim(KernelObject& object, uintptr_t before) {
    const uintptr_t claimBit = object.ops->wordClaim;
    int spins = 0;
    while (before & claimBit) {
        while (object.state.load(std::memory_order_acquire) & claimBit) {
            if (++spins < 100) {
                cpuPause();
            } else {
                sched_yield();
            }
        }
        before = object.state.fetch_or(kSlowPath, std::memory_order_acq_rel);
    }
}

}  // namespace

void lockObject(KernelObject& object) {
    object.lock.lock();
    const uintptr_t before = object.state.fetch_or(kSlowPath, std::memory_order_acq_rel);
    if (before & object.ops->wordClaim) waitOutClaim(object, before);
}

void unlockObject(KernelObject& object) {
    if (wakesCompetitors(object.ops)) {
        // Nobody else writes the word while the slow-path bit is set.
        // The competitor bit stays as the engine set it; with nobody in line
        // nobody competes.
        uintptr_t state = object.state.load(std::memory_order_relaxed) & ~(kSlowPath | kHasWaiters);
        state = object.waitersHead ? state | kHasWaiters : state & ~kCompetitorWoken;
        object.state.store(state, std::memory_order_release);
    } else if (!object.waitersHead) {
        object.state.fetch_and(~kSlowPath, std::memory_order_release);
    }
    // Before the depth drops: a suspension deferred until then must not hold
    // back the wakes.
    object.lock.unlock([] {
        if (pendingWakes.count || pendingWakes.endings) wakePending();
    });
}

ObjectLock::ObjectLock(KernelObject& object) : locked(object) { lockObject(object); }

ObjectLock::~ObjectLock() { unlockObject(locked); }

void wakeWaiters(KernelObject& object) {
    const bool compete = wakesCompetitors(object.ops);
    ThreadRecord* const endedBefore = pendingWakes.endings;
    // Waits ended here that sleep on the object's shared word too, and
    // whether one that does stays parked (it must not be woken for nothing).
    uint32_t sharersEnded = 0;
    bool sharerStays = false;
    WaitEntry* entry = object.waitersHead;
    while (entry) {
        WaitEntry* next = entry->next;
        ThreadRecord* waiter = entry->thread;
        // A suspended waiter takes nothing and competes for nothing: the
        // object goes to a running waiter or stays signalled, and the waiter
        // looks again once resumed (resumeWaiter).
        if (!waiter->suspended.load(std::memory_order_seq_cst) && object.ops->isSignalled(&object, waiter)) {
            uint32_t seen = 0;
            if (entry->waitAll) {
                if (claimWaiter(waiter, kPoked, seen, std::memory_order_release) && (seen & kSleeping))
                    wakeAfterUnlock(waiter->waitState);
            } else if (compete && (competitorOf(object) || entry->pokes < kHandOverAfterPokes)) {
                // One competitor at a time, the first waiting one, unless
                // one is on its way already.
                if (!competitorOf(object) && claimWaiter(waiter, kPoked, seen, std::memory_order_release)) {
                    ++entry->pokes;
                    setCompetitor(object, entry);
                    if (seen & kSleeping) wakeAfterUnlock(waiter->waitState);
                }
            } else if (claimWaiter(waiter, kBusy, seen, std::memory_order_acquire)) {
                bool abandoned = object.ops->satisfy(&object, waiter);
                unlinkEntry(object, *entry);
                endAfterUnlock(waiter, kDone | kDoneUnlinked | entry->index | (abandoned ? kDoneAbandoned : 0),
                               entry->sharesWake ? &object.wakeAllWord : nullptr);
                if (entry->sharesWake) ++sharersEnded;
            }
        }
        if (entry->linked && entry->sharesWake) sharerStays = true;
        entry = next;
    }
    // A single ending is woken on its own word all the same.
    if (sharersEnded < 2 || sharerStays)
        for (ThreadRecord* ended = pendingWakes.endings; ended != endedBefore; ended = ended->endingNext)
            ended->endingWord = nullptr;
}

void resumeWaiter(ThreadRecord* record) {
    uint32_t seen = 0;
    if (claimWaiter(record, kPoked, seen, std::memory_order_seq_cst) && (seen & kSleeping))
        futexWake(record->waitState, 1);
}

void yieldCompetitions(ThreadRecord* self) {
    const uint32_t parked = self->waitParked;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    for (uint32_t i = 0; i < parked; ++i) {
        KernelObject& object = *self->waitObjects[i];
        if (isPolled(&object)) continue;
        lockObject(object);
        if (competitorOf(object) == &self->waitEntries[i]) {
            setCompetitor(object, nullptr);
            wakeWaiters(object);
        }
        unlockObject(object);
    }
}

}  // namespace zarvo_posix
