// The wait engine. A blocking call parks a WaitEntry on each object it waits
// for and sleeps on its thread's futex word, ThreadRecord::waitState:
//
//   kWaiting    asleep, or about to be
//   kBusy       a waker has won this wait and is satisfying the object
//   kDone | i   the wait ended with object i (kDoneAbandoned: abandoned;
//               kDoneUnlinked: the waker unlinked the wait's entry from it)
//   kPoked      (wait-all) some object changed: check all again;
//               (wait-any) a mutex was released: compete for it
//   kCancelled  the wait timed out; wakers pass it by
//
// A waiter about to sleep adds kSleeping to kWaiting (or kBusy), and a
// waker makes the futex call only for a waiter that says it sleeps: one that
// is still checking its objects sees the new state without a system call.
//
// A waker that finds an object signalled for a wait-any entry moves the
// waiter from kWaiting to kBusy with a compare-and-swap, so of several
// objects signalled at once only one wins the waiter; the others stay
// signalled for the next waiter. A waiter that times out moves itself to
// kCancelled the same way, so a time-out and a hand-over never both happen.
// A claimed waiter waits for its result whatever its time-out: the waker
// unlinks the entry under the object's lock and, once it has dropped the
// lock, publishes kDone and makes the futex call, so that the object's lock
// is free while the woken threads run and none of them has to take it again
// to unpark from that object. Wakers touch a waiter otherwise only while
// holding the lock of an object the waiter is parked on, and the waiter
// unparks from every other object under its lock before it returns, so a
// waiter never goes away under a waker.
//
// A wait on one object alone whose signal ends every wait on it (a
// manual-reset event), where the kernel can sleep on two words at once,
// sleeps on the object's wakeAllWord as well, a word nobody writes. A waker
// that ends several such waits publishes their results and wakes them with
// one call on that word, as a condition variable's broadcast does: one call
// per waiter would let each woken thread take the waker's processor before
// the next is woken. When such a wait stays parked (its thread suspended),
// each ended wait is woken on its own word instead, so that the one left is
// not woken for nothing. Other waits sleep on their own word alone, which
// costs the kernel less.
//
// A wait-all never takes objects one by one: it locks all of them in address
// order, checks that every one is signalled, and only then satisfies them
// all. Its entries only poke it awake when one of its objects is signalled.
// Over events alone it first tries without their locks: it claims the words
// that it changes and reads the others twice (takeAllWithoutLocks), at the
// cost of one compare-and-swap per auto-reset event and none per
// manual-reset one.
#include <zarvo/platform/posix/base/cpu_pause.h>
#include <zarvo/platform/posix/base/futex.h>
#include <zarvo/platform/posix/base/monotonic_clock.h>
#include <zarvo/platform/posix/kernel/handle_table.h>
#include <zarvo/platform/posix/kernel/wait_engine.h>

#include <limits.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <new>

namespace zarvo_posix {

namespace {

constexpr uint32_t kWaiting = 0;
constexpr uint32_t kBusy = 1;
constexpr uint32_t kPoked = 2;
constexpr uint32_t kCancelled = 3;
constexpr uint32_t kDone = 0x10000;
constexpr uint32_t kDoneAbandoned = 0x20000;
constexpr uint32_t kDoneUnlinked = 0x40000;
constexpr uint32_t kSleeping = 0x80000000u;

bool isDone(uint32_t state) { return (state & kDone) != 0; }
bool isWaiting(uint32_t state) { return (state & ~kSleeping) == kWaiting; }

// A waker takes a waiting waiter into state `to`; false when the waiter is
// not waiting (busy with another waker, poked, cancelled or done). A waiter
// that slept keeps the sleeping mark in kBusy, for the final wake.
bool claimWaiter(ThreadRecord* waiter, uint32_t to, uint32_t& seen, std::memory_order order) {
    seen = waiter->waitState.load(std::memory_order_relaxed);
    while (isWaiting(seen)) {
        uint32_t next = to == kBusy ? (kBusy | (seen & kSleeping)) : to;
        if (waiter->waitState.compare_exchange_weak(seen, next, order, std::memory_order_relaxed)) return true;
    }
    return false;
}
constexpr uint32_t kIndexMask = 0xffff;

// Objects whose state lives in another process (named mutexes) take no
// waiters. A multiple wait that includes them parks on the others and
// sleeps on its own word and on each such object's watched word (see
// ObjectOps::watch), which a release in any process changes and wakes; it
// tries them again after every wake. The end of an owner's process runs no
// release, so such a sleep lasts at most kWatchedSleepMilliseconds between
// tries. Where the kernel cannot sleep on several words at once, they are
// polled at kPollMilliseconds instead.
constexpr uint32_t kPollMilliseconds = 1;
constexpr uint32_t kWatchedSleepMilliseconds = 1000;

constexpr DWORD kMaxObjects = MAXIMUM_WAIT_OBJECTS + 1;

// The competitor of an object whose kind wakes competitors, under its lock
// (see kCompetitorWoken); null for every other kind, whose state bits are
// their own.
WaitEntry* competitorOf(KernelObject& object) ZARVO_REQUIRES(object.lock) {
    if (!wakesCompetitors(object.ops)) return nullptr;
    return (object.state.load(std::memory_order_relaxed) & kCompetitorWoken) ? *object.ops->competitorSlot(&object)
                                                                            : nullptr;
}

// Only for a kind that wakes competitors. Under the lock the slow-path bit
// keeps every other writer off the word.
void setCompetitor(KernelObject& object, WaitEntry* entry) ZARVO_REQUIRES(object.lock) {
    *object.ops->competitorSlot(&object) = entry;
    const uintptr_t state = object.state.load(std::memory_order_relaxed);
    object.state.store(entry ? state | kCompetitorWoken : state & ~kCompetitorWoken, std::memory_order_relaxed);
}

void linkEntry(KernelObject& object, WaitEntry& entry) ZARVO_REQUIRES(object.lock) {
    entry.prev = object.waitersTail;
    entry.next = nullptr;
    if (object.waitersTail) {
        object.waitersTail->next = &entry;
    } else {
        object.waitersHead = &entry;
    }
    object.waitersTail = &entry;
    entry.linked = true;
}

void unlinkEntry(KernelObject& object, WaitEntry& entry) ZARVO_REQUIRES(object.lock) {
    if (entry.prev) {
        entry.prev->next = entry.next;
    } else {
        object.waitersHead = entry.next;
    }
    if (entry.next) {
        entry.next->prev = entry.prev;
    } else {
        object.waitersTail = entry.prev;
    }
    entry.prev = entry.next = nullptr;
    entry.linked = false;
}

bool isPolled(const KernelObject* object) { return object->ops->tryClaim != nullptr; }

// Whether a multiple wait sleeps until a polled object is released rather
// than polls it. Asked before any lock is taken: the first call asks the
// kernel.
bool watchesPolled() { return canWaitOnTwoWords(); }

// Announces a sleep on a polled object before its try (see ObjectOps::watch)
// and adds its word to `watched`, to be kept if the try fails.
std::atomic<uint32_t>* watchPolled(KernelObject* object, uint32_t& value) {
    return object->ops->watch ? object->ops->watch(object, value) : nullptr;
}

DWORD resultFor(uint32_t index, bool abandoned) {
    return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + index;
}

void finishAcquired(KernelObject* object, ThreadRecord* self) {
    if (object->ops->acquired) object->ops->acquired(object, self);
}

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

// Wakes found under an object's lock are made after the lock is released,
// so that other threads do not queue on the lock behind a system call. The
// waiter cannot miss one: its state word changed under the lock, and its
// futex wait returns at once on a changed word. A waiter may have gone by
// the time of the wake (it woke by itself, timed out, ended); the wake then
// lands on a word that nobody or someone else waits on, and every futex wait
// of the layer takes a wake as a reason to check again, not as a result.
//
// Waits that a waker claimed and handed an object to are chained through
// their thread records, as many as there are, and ended in one pass after
// the unlock (see the top of the file).
struct PendingWakes {
    std::atomic<uint32_t>* words[8];
    int count;
    ThreadRecord* endings;
};
__thread PendingWakes pendingWakes __attribute__((tls_model("initial-exec"))) = {{}, 0, nullptr};

void endAfterUnlock(ThreadRecord* waiter, uint32_t result, std::atomic<uint32_t>* sharedWord) {
    waiter->endingResult = result;
    waiter->endingWord = sharedWord;
    waiter->endingNext = pendingWakes.endings;
    pendingWakes.endings = waiter;
}

void wakeAfterUnlock(std::atomic<uint32_t>& word) {
    if (pendingWakes.count < 8) {
        pendingWakes.words[pendingWakes.count++] = &word;
    } else {
        futexWake(word, 1);
    }
}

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

// Sleeps until the deadline, or for one polling step.
void sleepUntil(const Deadline& deadline) {
    if (deadline.isInfinite()) return;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline.when(), nullptr) != 0) {
    }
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

DWORD waitAny(KernelObject* const objects[], DWORD count, ThreadRecord* self, const Deadline& deadline) {
    DWORD result = tryAnyOnce(objects, count, self);
    if (result != WAIT_TIMEOUT || deadline.hasPassed()) return result;
    bool polled = false;
    for (uint32_t i = 0; i < count; ++i) polled = polled || isPolled(objects[i]);
    if (polled && !watchesPolled()) return pollAny(objects, count, self, deadline);
    WatchedWord watched[kMaxWatchedWords];
    unsigned watchedCount = 0;

    // Each entry is made as the wait parks on its object: a wait for one
    // object does not clear the room of 65.
    alignas(WaitEntry) unsigned char entryRoom[sizeof(WaitEntry) * kMaxObjects];
    WaitEntry* const entries = reinterpret_cast<WaitEntry*>(entryRoom);
    uint32_t parked = 0;
    // Asked before any lock is taken: the first call asks the kernel.
    const bool shareable = count == 1 && objects[0]->signalEndsEveryWait && canWaitOnTwoWords();
    self->waitObjects = objects;
    self->waitEntries = entries;
    self->waitState.store(kWaiting, std::memory_order_relaxed);
    for (; parked < count; ++parked) {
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

    // The polled objects are tried after the wait parked on the others, and
    // again after every wake.
    bool tryPolled = polled;
    for (;;) {
        uint32_t state = self->waitState.load(std::memory_order_acquire);
        if (isDone(state)) break;
        if (tryPolled && isWaiting(state)) {
            tryPolled = false;
            if (tryPolledInWait(objects, entries, parked, self, watched, watchedCount)) break;
            continue;
        }
        if (state == kPoked) {
            if (count == 1 && parked == 1 && objects[0]->ops->tryCompete) {
                // A wait for one mutex tries it without its lock: busy
                // meanwhile, so that no waker hands it over as well.
                uint32_t poked = kPoked;
                if (!self->waitState.compare_exchange_strong(poked, kBusy, std::memory_order_acquire,
                                                             std::memory_order_relaxed))
                    continue;
                KernelObject& object = *objects[0];
                uintptr_t seen = 0;
                const CompeteTry taken = competeAlone(object, self, seen);
                if (taken == CompeteTry::Taken) {
                    self->waitState.store(kDone, std::memory_order_relaxed);
                    break;
                }
                // Waiting again before the competitor bit goes, so that the
                // release that finds it gone can poke this wait; the bit goes
                // only if the mutex is still held as seen, or that release
                // may have passed this wait by while it was busy.
                self->waitState.store(kWaiting, std::memory_order_seq_cst);
                if (taken == CompeteTry::Held && object.state.compare_exchange_strong(seen, seen & ~kCompetitorWoken,
                                                                       std::memory_order_acq_rel,
                                                                       std::memory_order_relaxed))
                    continue;
            } else {
                // Back to waiting before the pass, so that a release after it
                // pokes this wait again instead of finding it busy.
                self->waitState.store(kWaiting, std::memory_order_seq_cst);
            }
            competeAfterPoke(objects, entries, parked, self);
            continue;
        }
        if (!(state & kSleeping)) {
            if (!self->waitState.compare_exchange_weak(state, state | kSleeping, std::memory_order_acq_rel,
                                                       std::memory_order_acquire))
                continue;
            state |= kSleeping;
        }
        // A waker that claimed this wait ends it in a moment, whatever the
        // time-out.
        const bool claimed = (state & ~kSleeping) == kBusy;
        bool slept = false;
        if (claimed) {
            slept = sleepInWait(self, state, entries, parked, objects, Deadline::never());
        } else if (polled) {
            slept = futexWaitWatching(self->waitState, state, watched, watchedCount,
                                      deadline.capped(kWatchedSleepMilliseconds)) ||
                    !deadline.hasPassed();
            tryPolled = true;
        } else {
            slept = sleepInWait(self, state, entries, parked, objects, deadline);
        }
        if (!slept) {
            uint32_t expected = state;
            if (isWaiting(expected) &&
                self->waitState.compare_exchange_strong(expected, kCancelled, std::memory_order_acquire,
                                                        std::memory_order_relaxed))
                break;
            // Claimed meanwhile: the result follows. A poke is served above,
            // and the wait then times out on its next sleep.
        }
    }

    uint32_t ended = self->waitState.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < parked; ++i) {
        bool tookThis = isDone(ended) && (ended & kIndexMask) == i;
        // Its waker unlinked the entry and touches it no more.
        if (tookThis && (ended & kDoneUnlinked)) continue;
        KernelObject& object = *objects[i];
        if (isPolled(&object)) continue;
        lockObject(object);
        if (entries[i].linked) unlinkEntry(object, entries[i]);
        // A waiter woken to compete for a mutex that leaves without its try
        // wakes the next in line, which would otherwise sleep on a free mutex.
        bool wasCompetitor = competitorOf(object) == &entries[i];
        if (wasCompetitor) setCompetitor(object, nullptr);
        if (wasCompetitor && !tookThis && object.waitersHead) wakeWaiters(object);
        unlockObject(object);
    }
    self->waitParked = 0;

    uint32_t state = self->waitState.load(std::memory_order_acquire);
    if (!isDone(state)) return WAIT_TIMEOUT;
    uint32_t index = state & kIndexMask;
    finishAcquired(objects[index], self);
    return resultFor(index, (state & kDoneAbandoned) != 0);
}

// Locks every object (in address order), and takes all of them if all are
// signalled for `self`. Returns the wait result or WAIT_TIMEOUT. The analysis
// does not follow locks taken and dropped over an array; the two loops at the
// ends take and drop the same ones.
//
// With `watched`, each polled object's sleep is announced before its claim,
// and the word of the one whose claim failed is left in watched[0] (with
// watchedCount 1): what the wait sleeps on until it tries again.
DWORD tryAllOnce(KernelObject* const objects[], KernelObject* const sorted[], DWORD count, ThreadRecord* self,
                 WatchedWord* watched = nullptr, unsigned* watchedCount = nullptr) ZARVO_NO_THREAD_SAFETY_ANALYSIS {
    if (watchedCount) *watchedCount = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (!isPolled(sorted[i])) lockObject(*sorted[i]);
    bool all = true;
    for (uint32_t i = 0; i < count && all; ++i)
        if (!isPolled(objects[i])) all = objects[i]->ops->isSignalled(objects[i], self);
    bool abandoned = false;
    if (all) {
        // Claims of objects outside the process can fail; make them first so
        // that nothing in the process is touched when one does.
        uint32_t claimed = 0;
        for (; claimed < count; ++claimed) {
            KernelObject* object = objects[claimed];
            if (!isPolled(object)) continue;
            uint32_t value = 0;
            std::atomic<uint32_t>* word = watched ? watchPolled(object, value) : nullptr;
            const Claim result = object->ops->tryClaim(object, self);
            if (result == Claim::NotFree) {
                if (word) {
                    watched[0] = WatchedWord{word, value};
                    *watchedCount = 1;
                }
                break;
            }
            if (result == Claim::TakenAbandoned) abandoned = true;
        }
        if (claimed < count) {
            for (uint32_t i = 0; i < claimed; ++i)
                if (isPolled(objects[i])) objects[i]->ops->unclaim(objects[i], self);
            all = false;
            abandoned = false;
        } else {
            for (uint32_t i = 0; i < count; ++i)
                if (!isPolled(objects[i]) && objects[i]->ops->satisfy(objects[i], self)) abandoned = true;
        }
    }
    for (uint32_t i = count; i-- > 0;)
        if (!isPolled(sorted[i])) unlockObject(*sorted[i]);
    if (!all) return WAIT_TIMEOUT;
    for (uint32_t i = 0; i < count; ++i)
        if (!isPolled(objects[i])) finishAcquired(objects[i], self);
    // As Windows does, a wait-all that took an abandoned mutex reports
    // WAIT_ABANDONED_0 whatever the mutex's index.
    return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
}

// The tests' seam between the two reads of a wait-all without locks
// (zarvo_posix_between_wait_all_reads): null but in them.
std::atomic<void (*)()> betweenWaitAllReads{nullptr};

// The duplicate filter of a wait-all without locks: 1024 bits, one per
// object by the low bits of its address above the 64-byte alignment, which
// differ for objects made side by side.
constexpr uint32_t kDuplicateFilterWords = 16;
constexpr uint32_t kPairwiseDuplicateCheck = 8;
inline uint32_t duplicateFilterBit(const KernelObject* object) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object) >> 6) & (kDuplicateFilterWords * 64 - 1);
}

// Whether an object comes twice: pairwise for a few, else through a small
// open-addressed table of indexes.
__attribute__((noinline)) bool hasDuplicate(KernelObject* const objects[], DWORD count) {
    if (count <= kPairwiseDuplicateCheck) {
        for (uint32_t i = 1; i < count; ++i)
            for (uint32_t j = 0; j < i; ++j)
                if (objects[i] == objects[j]) return true;
        return false;
    }
    constexpr uint32_t kSlots = 256;
    static_assert(kMaxObjects < kSlots / 2 && kMaxObjects < 255, "the table keeps an index + 1 per slot");
    uint8_t slots[kSlots] = {};
    for (uint32_t i = 0; i < count; ++i) {
        // Objects are 64-byte aligned: the bits above mix into the slot.
        uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(objects[i]) >> 6);
        uint32_t slot = static_cast<uint32_t>((key * 0x9e3779b97f4a7c15ULL) >> 56);
        while (slots[slot]) {
            if (objects[slots[slot] - 1] == objects[i]) return true;
            slot = (slot + 1) % kSlots;
        }
        slots[slot] = static_cast<uint8_t>(i + 1);
    }
    return false;
}

// A wait-all over objects whose state is one bit of their word (wordSignal),
// without their locks. An object that the wait changes (an auto-reset event)
// is claimed: its word is frozen by a compare-and-swap that sets kSlowPath and
// the kind's claim bit, on a word without them (no lock held, no waiters).
// The others (manual-reset events) are read twice, all of them, and must
// read the same, change count included: each was then signalled from its
// first read to its second, and so all of them at once after the last first
// read, while every claimed word is frozen. Then each claimed word takes its
// value after the wait, which ends its claim; if anything fails, every claim
// gives its word back unchanged and the locked way decides. No object is
// taken unless all are.
inline __attribute__((always_inline)) bool takeAllWithoutLocks(KernelObject* const objects[], DWORD count) {
    // The words read first; then the claims, from this list alone, so that
    // no claim waits for reads of the objects and their tables.
    struct Claim {
        std::atomic<uintptr_t>* word;
        uintptr_t seen;
        uintptr_t claimed;  // seen with kSlowPath and the claim bit
        uintptr_t after;    // what the wait leaves
    };
    Claim claims[kMaxObjects];
    // What each word must read at the second look: as first read, or as
    // claimed, which no other thread changes while the claim holds.
    uintptr_t words[kMaxObjects];
    uint32_t toClaim = 0;
    // Over more than a few objects a bit per object, from its address: only
    // a set whose bits meet can hold one object twice, and only such a set
    // is looked at object by object. A few are compared pairwise.
    const bool filtered = count > kPairwiseDuplicateCheck;
    uint64_t filter[kDuplicateFilterWords];
    if (filtered) std::fill(filter, filter + kDuplicateFilterWords, 0);
    bool bitsMeet = !filtered;
    for (uint32_t i = 0; i < count; ++i) {
        KernelObject& object = *objects[i];
        const ObjectOps& ops = *object.ops;
        const uintptr_t state = object.state.load(std::memory_order_seq_cst);
        // Also every kind without a signal bit; a word with kSlowPath or a
        // claim set is the locked way's.
        if (!(state & ops.wordSignal)) return false;
        if (filtered) {
            const uint32_t bit = duplicateFilterBit(&object);
            uint64_t& filterWord = filter[bit / 64];
            bitsMeet |= ((filterWord >> (bit % 64)) & 1) != 0;
            filterWord |= uint64_t(1) << (bit % 64);
        }
        words[i] = state;
        if (object.signalEndsEveryWait) continue;
        if (state & (kSlowPath | ops.wordClaim)) return false;
        words[i] = state | kSlowPath | ops.wordClaim;
        claims[toClaim++] = {&object.state, state, words[i], (state & ~ops.wordSignal) + ops.wordTakeCount};
    }
    // One object twice cannot be taken all at once: the locked way refuses it.
    if (bitsMeet && hasDuplicate(objects, count)) return false;
    // Inside a layer lock while claims are held: a suspension waits for the end.
    enterLayerLock();
    uint32_t claimed = 0;
    while (claimed < toClaim) {
        Claim& claim = claims[claimed];
        uintptr_t expected = claim.seen;
        if (!claim.word->compare_exchange_strong(expected, claim.claimed, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed))
            break;
        ++claimed;
    }
    bool taken = claimed == toClaim;
    if (taken && toClaim < count) {
        if (void (*seam)() = betweenWaitAllReads.load(std::memory_order_acquire)) seam();
        // The words left as they are: each must read as before, change count
        // included; a claimed word reads as claimed.
        uintptr_t changed = 0;
        for (uint32_t i = 0; i < count; ++i) changed |= objects[i]->state.load(std::memory_order_seq_cst) ^ words[i];
        taken = changed == 0;
    }
    for (uint32_t k = 0; k < claimed; ++k)
        claims[k].word->store(taken ? claims[k].after : claims[k].seen, std::memory_order_release);
    leaveLayerLock();
    return taken;
}

DWORD waitAll(KernelObject* const objects[], DWORD count, ThreadRecord* self, const Deadline& deadline) {
    KernelObject* sorted[kMaxObjects];
    std::copy(objects, objects + count, sorted);
    std::sort(sorted, sorted + count, std::less<KernelObject*>());
    if (std::adjacent_find(sorted, sorted + count) != sorted + count) {
        // One object twice (through one handle or two) cannot be taken "all
        // at once"; Windows refuses it.
        setLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    bool polled = false;
    for (uint32_t i = 0; i < count; ++i) polled = polled || isPolled(objects[i]);

    if (polled && !watchesPolled()) {
        for (;;) {
            DWORD result = tryAllOnce(objects, sorted, count, self);
            if (result != WAIT_TIMEOUT || deadline.hasPassed()) return result;
            sleepUntil(deadline.capped(kPollMilliseconds));
        }
    }

    DWORD result = tryAllOnce(objects, sorted, count, self);
    if (result != WAIT_TIMEOUT || deadline.hasPassed()) return result;

    WaitEntry entries[kMaxObjects];
    WatchedWord watched[1];
    unsigned watchedCount = 0;
    for (uint32_t i = 0; i < count; ++i) {
        entries[i].thread = self;
        entries[i].index = i;
        entries[i].waitAll = true;
        if (isPolled(objects[i])) continue;
        lockObject(*objects[i]);
        linkEntry(*objects[i], entries[i]);
        unlockObject(*objects[i]);
    }
    for (;;) {
        // Reset before checking: a poke after this point is not lost.
        self->waitState.store(kWaiting, std::memory_order_seq_cst);
        result = tryAllOnce(objects, sorted, count, self, polled ? watched : nullptr, &watchedCount);
        if (result != WAIT_TIMEOUT) break;
        while (isWaiting(self->waitState.load(std::memory_order_acquire))) {
            // A poke that lands before the mark makes the sleep return at once.
            uint32_t expected = kWaiting;
            self->waitState.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel,
                                                    std::memory_order_acquire);
            if (polled) {
                // Any wake, of its own word or of the watched one, is a
                // reason to try again.
                futexWaitWatching(self->waitState, kSleeping, watched, watchedCount,
                                  deadline.capped(kWatchedSleepMilliseconds));
                break;
            }
            if (!futexWait(self->waitState, kSleeping, deadline)) break;
        }
        if (isWaiting(self->waitState.load(std::memory_order_acquire)) && deadline.hasPassed()) break;
    }
    self->waitState.store(kCancelled, std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) {
        if (isPolled(objects[i])) continue;
        lockObject(*objects[i]);
        if (entries[i].linked) unlinkEntry(*objects[i], entries[i]);
        unlockObject(*objects[i]);
    }
    return result;
}

}  // namespace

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

DWORD waitForObjects(KernelObject* const objects[], DWORD count, bool waitAllObjects, const Deadline& deadline) {
    if (count == 0 || count > kMaxObjects) {
        setLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Made on the first wait, also one that needs no record: the thread's
    // handle cache comes with it.
    ThreadRecord* self = existingThreadRecord();
    if (!self) self = currentThreadRecord();
    if (!self) {
        setOutOfMemory();
        return WAIT_FAILED;
    }
    if (waitAllObjects && count > 1 && takeAllWithoutLocks(objects, count)) return WAIT_OBJECT_0;
    if (count == 1 && objects[0]->ops->waitSingle) return objects[0]->ops->waitSingle(objects[0], self, deadline);
    if (waitAllObjects && count > 1) return waitAll(objects, count, self, deadline);
    return waitAny(objects, count, self, deadline);
}

}  // namespace zarvo_posix

using namespace zarvo_posix;

extern "C" {

namespace {

constexpr DWORD kUndecided = ~DWORD(0) - 1;

// Whether a single wait tries the kind lock-free before it goes to the
// engine: kinds with such a try whose state lives in this process.
inline bool triesBeforeTheEngine(const ObjectOps* ops) {
    return ops->tryWaitFast && !ops->waitSingle && !ops->tryClaim;
}

// What a single wait makes of the kind's try, which gave `fast`, before it
// goes to the engine.
inline __attribute__((always_inline)) DWORD afterSingleTry(FastWait fast, DWORD milliseconds) {
    if (fast == FastWait::Satisfied) return WAIT_OBJECT_0;
    // A held mutex is not watched before the wait sleeps: a thread that
    // takes it back at once would trade it with the watcher on every round,
    // moving the mutex's cache line each time; asleep, the waiter leaves it
    // to the holder until a release wakes it to compete.
    return milliseconds == 0 && fast == FastWait::NotSignalled ? WAIT_TIMEOUT : kUndecided;
}

// The uncontended case first, as the engine's first pass would take it,
// without the engine's set-up.
inline DWORD waitSingleFast(KernelObject* target, ThreadRecord* self, DWORD milliseconds) {
    const ObjectOps* ops = target->ops;
    if (!triesBeforeTheEngine(ops)) return kUndecided;
    return afterSingleTry(ops->tryWaitFast(target, self), milliseconds);
}

// A handle not in the calling thread's cache: kept out of
// WaitForSingleObject, whose fast path then needs no frame for the handle
// reference and the deadline.
__attribute__((noinline)) DWORD waitForUncached(HANDLE object, DWORD milliseconds) {
    HandleRef ref = referenceSingleHandle(object);
    if (!ref) return WAIT_FAILED;
    KernelObject* target = ref.get();
    if (ThreadRecord* self = existingThreadRecord()) {
        DWORD result = waitSingleFast(target, self, milliseconds);
        if (result != kUndecided) return result;
    }
    KernelObject* objects[1] = {target};
    return waitForObjects(objects, 1, false, Deadline::afterMilliseconds(milliseconds));
}

}  // namespace

}  // extern "C"

__attribute__((noinline)) DWORD zarvo_posix::waitForCachedAfterTry(KernelObject* object, FastWait fast,
                                                                   DWORD milliseconds) {
    DWORD result = afterSingleTry(fast, milliseconds);
    if (result != kUndecided) return result;
    return waitForObjects(&object, 1, false, Deadline::afterMilliseconds(milliseconds));
}

ZARVO_HOT_CALL DWORD zarvo_posix::waitForCachedObject(KernelObject* object, ThreadRecord* self, DWORD milliseconds) {
    const ObjectOps* ops = object->ops;
    // A kind without a try goes to the engine as an undecided try would.
    FastWait fast = FastWait::Undecided;
    if (triesBeforeTheEngine(ops)) {
        fast = ops->tryWaitFast(object, self);
        if (fast == FastWait::Satisfied) return WAIT_OBJECT_0;
    }
    return waitForCachedAfterTry(object, fast, milliseconds);
}

extern "C" {

ZARVO_HOT_CALL ZARVO_API DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    // A handle this thread used lately: its cache's reference keeps the
    // object alive for the call, and the entry names the wait for its kind.
    if (ThreadRecord* self = existingThreadRecord()) {
        if (const CachedHandle* cached = cachedHandle(*self, object))
            return cached->singleWait(cached->object, self, milliseconds);
    }
    return waitForUncached(object, milliseconds);
}

ZARVO_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAllObjects,
                                       DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        setLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    HandleSetRef refs;
    KernelObject* objects[MAXIMUM_WAIT_OBJECTS];
    if (!refs.lookUp(handles, count, objects)) return WAIT_FAILED;
    return waitForObjects(objects, count, waitAllObjects != FALSE, Deadline::afterMilliseconds(milliseconds));
}

}  // extern "C"

// For tests linked with the static library, never exported: `seam` runs on
// the waiting thread between the first and the second read of a wait-all
// that takes its objects without their locks, with any auto-reset event of
// the wait claimed. Null removes it.
extern "C" void zarvo_posix_between_wait_all_reads(void (*seam)()) {
    zarvo_posix::betweenWaitAllReads.store(seam, std::memory_order_release);
}
