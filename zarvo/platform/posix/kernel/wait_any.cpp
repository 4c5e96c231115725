// The wait for any one of several objects (WaitForMultipleObjects with
// bWaitAll FALSE, the message-queue waits, and the single waits of kinds
// without a wait of their own): park on each object, take the first that is
// signalled, compete for a released mutex, sleep, unpark.
#include <zarvo/platform/posix/base/cpu_pause.h>
#include <zarvo/platform/posix/base/monotonic_clock.h>
#include <zarvo/platform/posix/kernel/wait_state.h>

#include <new>

namespace zarvo_posix {

namespace {

// One pass over the objects in index order, taking the first that is
// signalled. Returns a wait result, or WAIT_TIMEOUT when none is.
DWORD tryAnyOnce(KernelObject* const objects[], DWORD count, ThreadRecord* self) {
    for (uint32_t i = 0; i < count; ++i) {
        KernelObject* object = objects[i];
        if (isPolled(object)) {
            const Claim claimed = object->ops->tryClaim(object, self);
            if (claimed != Claim::NotFree) return resultFor(i, claimed == Claim::TakenAbandoned);
            continue;
        }
        const FastWait fast = object->ops->tryWaitFast ? object->ops->tryWaitFast(object, self) : FastWait::Undecided;
        if (fast == FastWait::Satisfied) return resultFor(i, false);
        if (fast == FastWait::NotSignalled) continue;
        bool taken = false;
        bool abandoned = false;
        lockObject(*object);
        if (object->ops->isSignalled(object, self)) {
            abandoned = object->ops->satisfy(object, self);
            taken = true;
        }
        unlockObject(*object);
        if (taken) {
            finishAcquired(object, self);
            return resultFor(i, abandoned);
        }
    }
    return WAIT_TIMEOUT;
}

// Under the object's lock, which isSignalled found signalled: the waiting
// thread takes it as object `index` of its own wait, moving itself from
// state `from` to busy as a waker would, unless a waker got in first.
void takeForOwnWait(KernelObject& object, ThreadRecord* self, uint32_t from, uint32_t index) {
    if (self->waitState.compare_exchange_strong(from, kBusy, std::memory_order_acquire, std::memory_order_relaxed)) {
        bool abandoned = object.ops->satisfy(&object, self);
        self->waitState.store(kDone | index | (abandoned ? kDoneAbandoned : 0), std::memory_order_relaxed);
    }
}

// After a poke: one pass over the objects in index order while still parked
// on all of them, taking the first that is signalled. The wait claims itself
// (kWaiting to kBusy) under the object's lock, as a waker would, so that it
// never takes two objects; a waker that got in first ends the pass.
void competeAfterPoke(KernelObject* const objects[], WaitEntry entries[], DWORD count, ThreadRecord* self) {
    for (uint32_t i = 0; i < count; ++i) {
        KernelObject& object = *objects[i];
        if (isPolled(&object)) continue;
        lockObject(object);
        // This is the try it was woken for: the next release wakes again.
        if (competitorOf(object) == &entries[i]) setCompetitor(object, nullptr);
        if (self->waitState.load(std::memory_order_acquire) != kWaiting) {
            unlockObject(object);
            return;
        }
        if (object.ops->isSignalled(&object, self)) {
            takeForOwnWait(object, self, kWaiting, i);
            unlockObject(object);
            return;
        }
        unlockObject(object);
    }
}

// A woken competitor that finds its mutex held tries again a few times
// before it sleeps, after pauses that double from the first. Meanwhile its
// bit stays set, so the holder's releases stay lock-free and wake nobody, and
// the pauses keep the waiter off the mutex's cache line: asleep at once, it
// would be poked by the next release, a few instructions later, and keep the
// holder making a system call for it on every few rounds.
constexpr int kCompeteTries = 4;
constexpr int64_t kFirstCompetePauseNanoseconds = 1000;

CompeteTry competeAlone(KernelObject& object, ThreadRecord* self, uintptr_t& seen) {
    CompeteTry taken = object.ops->tryCompete(&object, self, seen);
    int64_t pause = kFirstCompetePauseNanoseconds;
    for (int tries = 1; taken == CompeteTry::Held && tries < kCompeteTries; ++tries, pause *= 2) {
        const int64_t until = monotonicNanoseconds() + pause;
        while (monotonicNanoseconds() < until) cpuPause();
        taken = object.ops->tryCompete(&object, self, seen);
    }
    return taken;
}

DWORD pollAny(KernelObject* const objects[], DWORD count, ThreadRecord* self, const Deadline& deadline) {
    for (;;) {
        DWORD result = tryAnyOnce(objects, count, self);
        if (result != WAIT_TIMEOUT || deadline.hasPassed()) return result;
        sleepUntil(deadline.capped(kPollMilliseconds));
    }
}

// A wait-any parked on its other objects tries its polled ones, each after
// the announcement of its sleep, claimed by itself (busy) meanwhile so that
// no waker hands it an object as well. Returns true when the wait ended (it
// took one, or an object it is parked on after the try); `watched` then
// holds the words of the polled objects to sleep on.
bool tryPolledInWait(KernelObject* const objects[], WaitEntry entries[], DWORD parked, ThreadRecord* self,
                     WatchedWord watched[], unsigned& watchedCount) {
    uint32_t seen = self->waitState.load(std::memory_order_acquire);
    if (!isWaiting(seen) ||
        !self->waitState.compare_exchange_strong(seen, kBusy, std::memory_order_acquire, std::memory_order_relaxed))
        return false;
    watchedCount = 0;
    for (uint32_t i = 0; i < parked; ++i) {
        KernelObject* object = objects[i];
        if (!isPolled(object)) continue;
        uint32_t value = 0;
        std::atomic<uint32_t>* word = watchPolled(object, value);
        const Claim claimed = object->ops->tryClaim(object, self);
        if (claimed != Claim::NotFree) {
            self->waitState.store(kDone | i | (claimed == Claim::TakenAbandoned ? kDoneAbandoned : 0),
                                  std::memory_order_relaxed);
            return true;
        }
        if (word) watched[watchedCount++] = WatchedWord{word, value};
    }
    self->waitState.store(kWaiting, std::memory_order_seq_cst);
    // Wakers passed the wait by while it was busy: a look at the objects it
    // is parked on finds what they left signalled.
    competeAfterPoke(objects, entries, parked, self);
    return isDone(self->waitState.load(std::memory_order_acquire));
}

// Sleeps while the wait's state is `state`; false once the deadline passed.
// A wait parked on one object alone sleeps on that object's shared word too.
bool sleepInWait(ThreadRecord* self, uint32_t state, const WaitEntry entries[], uint32_t parked,
                 KernelObject* const objects[], const Deadline& deadline) {
    if (parked == 1 && entries[0].sharesWake)
        return futexWaitEither(self->waitState, state, objects[0]->wakeAllWord, 0, deadline);
    return futexWait(self->waitState, state, deadline);
}

// A wait-any from its first sleep on: the objects and the entries it parks
// on them, on the waiting thread's stack, and the words of the polled
// objects it sleeps on.
struct AnyWait {
    KernelObject* const* objects;
    DWORD count;
    ThreadRecord* self;
    WaitEntry* entries;
    uint32_t parked;
    // The polled objects are tried after the wait parked on the others, and
    // again after every wake.
    bool polled;
    bool tryPolled;
    WatchedWord watched[kMaxWatchedWords];
    unsigned watchedCount;
};

// Parks on each object in turn, unless one parked on already was handed to
// the wait meanwhile or the next is signalled, which the wait then takes.
void parkOnAll(AnyWait& wait) {
    KernelObject* const* const objects = wait.objects;
    ThreadRecord* const self = wait.self;
    WaitEntry* const entries = wait.entries;
    // Asked before any lock is taken: the first call asks the kernel.
    const bool shareable = wait.count == 1 && objects[0]->signalEndsEveryWait && canWaitOnTwoWords();
    self->waitObjects = objects;
    self->waitEntries = entries;
    self->waitState.store(kWaiting, std::memory_order_relaxed);
    uint32_t& parked = wait.parked;
    for (; parked < wait.count; ++parked) {
        KernelObject& object = *objects[parked];
        if (isPolled(&object)) {
            // Tried in the loop below, never parked on.
            WaitEntry& entry = *new (&entries[parked]) WaitEntry;
            entry.thread = self;
            entry.index = parked;
            self->waitParked = parked + 1;
            continue;
        }
        lockObject(object);
        uint32_t now = self->waitState.load(std::memory_order_acquire);
        if (now != kWaiting && now != kPoked) {
            // An object parked on already has been handed to this wait.
            unlockObject(object);
            break;
        }
        if (object.ops->isSignalled(&object, self)) {
            // A poke (a mutex parked on already was released) does not stop
            // this wait from taking a signalled object.
            takeForOwnWait(object, self, now, parked);
            unlockObject(object);
            break;
        }
        WaitEntry& entry = *new (&entries[parked]) WaitEntry;
        entry.thread = self;
        entry.index = parked;
        entry.sharesWake = shareable;
        linkEntry(object, entry);
        unlockObject(object);
        self->waitParked = parked + 1;
    }
}

// A poke: the wait competes for what was released. True when it took it.
bool competeAfterPokeOf(AnyWait& wait) {
    ThreadRecord* const self = wait.self;
    if (wait.count == 1 && wait.parked == 1 && wait.objects[0]->ops->tryCompete) {
        // A wait for one mutex tries it without its lock: busy
        // meanwhile, so that no waker hands it over as well.
        uint32_t poked = kPoked;
        if (!self->waitState.compare_exchange_strong(poked, kBusy, std::memory_order_acquire,
                                                     std::memory_order_relaxed))
            return false;
        KernelObject& object = *wait.objects[0];
        uintptr_t seen = 0;
        const CompeteTry taken = competeAlone(object, self, seen);
        if (taken == CompeteTry::Taken) {
            self->waitState.store(kDone, std::memory_order_relaxed);
            return true;
        }
        // Waiting again before the competitor bit goes, so that the
        // release that finds it gone can poke this wait; the bit goes
        // only if the mutex is still held as seen, or that release
        // may have passed this wait by while it was busy.
        self->waitState.store(kWaiting, std::memory_order_seq_cst);
        if (taken == CompeteTry::Held && object.state.compare_exchange_strong(seen, seen & ~kCompetitorWoken,
                                                               std::memory_order_acq_rel,
                                                               std::memory_order_relaxed))
            return false;
    } else {
        // Back to waiting before the pass, so that a release after it
        // pokes this wait again instead of finding it busy.
        self->waitState.store(kWaiting, std::memory_order_seq_cst);
    }
    competeAfterPoke(wait.objects, wait.entries, wait.parked, self);
    return false;
}

// One sleep of the wait, from `state`. False once the wait timed out and
// cancelled itself.
bool sleepOnce(AnyWait& wait, uint32_t state, const Deadline& deadline) {
    ThreadRecord* const self = wait.self;
    if (!(state & kSleeping)) {
        if (!self->waitState.compare_exchange_weak(state, state | kSleeping, std::memory_order_acq_rel,
                                                   std::memory_order_acquire))
            return true;
        state |= kSleeping;
    }
    // A waker that claimed this wait ends it in a moment, whatever the
    // time-out.
    const bool claimed = (state & ~kSleeping) == kBusy;
    bool slept = false;
    if (claimed) {
        slept = sleepInWait(self, state, wait.entries, wait.parked, wait.objects, Deadline::never());
    } else if (wait.polled) {
        slept = futexWaitWatching(self->waitState, state, wait.watched, wait.watchedCount,
                                  deadline.capped(kWatchedSleepMilliseconds)) ||
                !deadline.hasPassed();
        wait.tryPolled = true;
    } else {
        slept = sleepInWait(self, state, wait.entries, wait.parked, wait.objects, deadline);
    }
    if (!slept) {
        uint32_t expected = state;
        if (isWaiting(expected) &&
            self->waitState.compare_exchange_strong(expected, kCancelled, std::memory_order_acquire,
                                                    std::memory_order_relaxed))
            return false;
        // Claimed meanwhile: the result follows. A poke is served by the
        // wait's loop, and the wait then times out on its next sleep.
    }
    return true;
}

// Unparks from every object but the one whose waker unlinked the wait's
// entry, which touches it no more.
void unparkFromAll(AnyWait& wait) {
    ThreadRecord* const self = wait.self;
    uint32_t ended = self->waitState.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < wait.parked; ++i) {
        bool tookThis = isDone(ended) && (ended & kIndexMask) == i;
        if (tookThis && (ended & kDoneUnlinked)) continue;
        KernelObject& object = *wait.objects[i];
        if (isPolled(&object)) continue;
        lockObject(object);
        if (wait.entries[i].linked) unlinkEntry(object, wait.entries[i]);
        // A waiter woken to compete for a mutex that leaves without its try
        // wakes the next in line, which would otherwise sleep on a free mutex.
        bool wasCompetitor = competitorOf(object) == &wait.entries[i];
        if (wasCompetitor) setCompetitor(object, nullptr);
        if (wasCompetitor && !tookThis && object.waitersHead) wakeWaiters(object);
        unlockObject(object);
    }
    self->waitParked = 0;
}

}  // namespace

DWORD waitAny(KernelObject* const objects[], DWORD count, ThreadRecord* self, const Deadline& deadline) {
    DWORD result = tryAnyOnce(objects, count, self);
    if (result != WAIT_TIMEOUT || deadline.hasPassed()) return result;
    bool polled = false;
    for (uint32_t i = 0; i < count; ++i) polled = polled || isPolled(objects[i]);
    if (polled && !watchesPolled()) return pollAny(objects, count, self, deadline);

    // Each entry is made as the wait parks on its object: a wait for one
    // object does not clear the room of 65.
    alignas(WaitEntry) unsigned char entryRoom[sizeof(WaitEntry) * kMaxObjects];
    AnyWait wait;
    wait.objects = objects;
    wait.count = count;
    wait.self = self;
    wait.entries = reinterpret_cast<WaitEntry*>(entryRoom);
    wait.parked = 0;
    wait.polled = polled;
    wait.tryPolled = polled;
    wait.watchedCount = 0;
    parkOnAll(wait);
    for (;;) {
        const uint32_t state = self->waitState.load(std::memory_order_acquire);
        if (isDone(state)) break;
        if (wait.tryPolled && isWaiting(state)) {
            wait.tryPolled = false;
            if (tryPolledInWait(objects, wait.entries, wait.parked, self, wait.watched, wait.watchedCount)) break;
        } else if (state == kPoked) {
            if (competeAfterPokeOf(wait)) break;
        } else if (!sleepOnce(wait, state, deadline)) {
            break;
        }
    }
    unparkFromAll(wait);

    const uint32_t state = self->waitState.load(std::memory_order_acquire);
    if (!isDone(state)) return WAIT_TIMEOUT;
    const uint32_t index = state & kIndexMask;
    finishAcquired(objects[index], self);
    return resultFor(index, (state & kDoneAbandoned) != 0);
}

}  // namespace zarvo_posix
