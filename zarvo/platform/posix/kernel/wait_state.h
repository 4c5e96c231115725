// The wait engine's shared parts (wait_any.cpp, wait_all.cpp, wake.cpp,
// wait_engine.cpp): the state word of a wait and its protocol, the waiter
// lists, the mutex competitor's slot and the wakes made after an unlock.
// Internal to the engine.
//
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
#pragma once

#include <zarvo/platform/posix/base/deadline.h>
#include <zarvo/platform/posix/base/futex.h>
#include <zarvo/platform/posix/kernel/object.h>
#include <zarvo/platform/posix/kernel/thread_record.h>
#include <zarvo/platform/posix/kernel/wait_engine.h>

#include <time.h>

#include <cstdint>

namespace zarvo_posix {

constexpr uint32_t kWaiting = 0;
constexpr uint32_t kBusy = 1;
constexpr uint32_t kPoked = 2;
constexpr uint32_t kCancelled = 3;
constexpr uint32_t kDone = 0x10000;
constexpr uint32_t kDoneAbandoned = 0x20000;
constexpr uint32_t kDoneUnlinked = 0x40000;
constexpr uint32_t kSleeping = 0x80000000u;

inline bool isDone(uint32_t state) { return (state & kDone) != 0; }
inline bool isWaiting(uint32_t state) { return (state & ~kSleeping) == kWaiting; }

// A waker takes a waiting waiter into state `to`; false when the waiter is
// not waiting (busy with another waker, poked, cancelled or done). A waiter
// that slept keeps the sleeping mark in kBusy, for the final wake.
inline bool claimWaiter(ThreadRecord* waiter, uint32_t to, uint32_t& seen, std::memory_order order) {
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
inline WaitEntry* competitorOf(KernelObject& object) ZARVO_REQUIRES(object.lock) {
    if (!wakesCompetitors(object.ops)) return nullptr;
    return (object.state.load(std::memory_order_relaxed) & kCompetitorWoken) ? object.competitor : nullptr;
}

// Only for a kind that wakes competitors. Under the lock the slow-path bit
// keeps every other writer off the word.
inline void setCompetitor(KernelObject& object, WaitEntry* entry) ZARVO_REQUIRES(object.lock) {
    object.competitor = entry;
    const uintptr_t state = object.state.load(std::memory_order_relaxed);
    object.state.store(entry ? state | kCompetitorWoken : state & ~kCompetitorWoken, std::memory_order_relaxed);
}

inline void linkEntry(KernelObject& object, WaitEntry& entry) ZARVO_REQUIRES(object.lock) {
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

inline void unlinkEntry(KernelObject& object, WaitEntry& entry) ZARVO_REQUIRES(object.lock) {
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

inline bool isPolled(const KernelObject* object) { return object->ops->tryClaim != nullptr; }

// Whether a multiple wait sleeps until a polled object is released rather
// than polls it. Asked before any lock is taken: the first call asks the
// kernel.
inline bool watchesPolled() { return canWaitOnTwoWords(); }

// Announces a sleep on a polled object before its try (see ObjectOps::watch)
// and adds its word to `watched`, to be kept if the try fails.
inline std::atomic<uint32_t>* watchPolled(KernelObject* object, uint32_t& value) {
    return object->ops->watch ? object->ops->watch(object, value) : nullptr;
}

inline DWORD resultFor(uint32_t index, bool abandoned) {
    return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + index;
}

inline void finishAcquired(KernelObject* object, ThreadRecord* self) {
    if (object->ops->acquired) object->ops->acquired(object, self);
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
extern __thread PendingWakes pendingWakes __attribute__((tls_model("initial-exec")));

inline void endAfterUnlock(ThreadRecord* waiter, uint32_t result, std::atomic<uint32_t>* sharedWord) {
    waiter->endingResult = result;
    waiter->endingWord = sharedWord;
    waiter->endingNext = pendingWakes.endings;
    pendingWakes.endings = waiter;
}

inline void wakeAfterUnlock(std::atomic<uint32_t>& word) {
    if (pendingWakes.count < 8) {
        pendingWakes.words[pendingWakes.count++] = &word;
    } else {
        futexWake(word, 1);
    }
}

// Makes the wakes found under a lock, once it is dropped.
void wakePending();

// Sleeps until the deadline, or for one polling step.
inline void sleepUntil(const Deadline& deadline) {
    if (deadline.isInfinite()) return;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline.when(), nullptr) != 0) {
    }
}

// The two kinds of wait (wait_any.cpp, wait_all.cpp), for waitForObjects:
// `objects` as it takes them, count 1 to 65 for a wait-any, 2 to 64 for a
// wait-all.
DWORD waitAny(KernelObject* const objects[], DWORD count, ThreadRecord* self, const Deadline& deadline);
DWORD waitAll(KernelObject* const objects[], DWORD count, ThreadRecord* self, const Deadline& deadline);
// The wait-all of WaitForMultipleObjects before its handles are looked up,
// for handles that are all in the calling thread's cache with objects whose
// word alone decides a wait-all (CachedHandle::setWord, manual-reset events)
// and that are all signalled: true when it took them, reading each word
// twice. False when it cannot tell or they are not all signalled, having
// changed nothing: the usual way then gives the result.
bool waitAllSetCached(ThreadRecord& self, const HANDLE handles[], DWORD count);

}  // namespace zarvo_posix
