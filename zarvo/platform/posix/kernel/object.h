// The kernel objects of the Linux layer: the base that every kind derives
// from, its table of operations and the builder that fills one, the state
// bits that the engine shares with the kinds, the object's lock and the lock
// order of the whole layer. The wait engine (wait_engine.h) serves every
// kind through the table; the thread record (thread_record.h) and the
// handle table (handle_table.h) are beside it.
//
// Floors. base/ includes nothing of the layer but the face (win32_api.h),
// kernel/ nothing above base/, and no folder one beside or above it; nor
// does a folder declare or call what a folder beside or above defines (two
// tests run cmake/ZarvoLayerFloors.cmake, which draws the floors: one over
// the includes, one over the symbols that nm shows the objects defining).
// Where they must reach a floor above, a hook that the floor above sets at
// its start stands between: the thread-exit hook (setThreadExitHook,
// thread_record.h) and the current-thread hook (setCurrentThreadObjectHook,
// handle_table.h), both set by threads/thread_object.cpp, and the hook that
// runs a deferred suspension when a thread leaves its last layer lock
// (setLeaveLayerLocksHook, base/layer_lock.h), set by threads/suspend.cpp.
//
// An object kind is a KernelObject (or a struct deriving from it) plus an
// ObjectOps table. To add a kind:
//   1. Derive from KernelObject, pass a static ObjectOps to its constructor,
//      and keep the kind's state under the object's lock (ObjectLock).
//   2. Fill isSignalled and satisfy (and acquired, if the waiting thread has
//      bookkeeping of its own to do after it won the object), and destroy.
//   3. insertHandle() gives the caller a HANDLE; referenceHandle() turns a
//      HANDLE back into a counted reference, checking the kind by its table.
//   4. When the state changes to signalled: take ObjectLock, change the state,
//      call wakeWaiters() before the lock is dropped.
//   5. Keep its Win32 calls in its own file in objects/. What the rest of the
//      layer knows of it is a slot (the wait board's describeWaited and
//      describeOwned) or is handed over by that file (a named kind gives the
//      name registry a NamedKind, its table and its page kind); code that
//      must tell kinds apart compares tables, and no enumeration of the
//      kinds stands beside them.
//
// Locking. Every object has its own lock (ObjectLock); a few layer locks
// are shared by the whole process. The order, outer first:
//   1. the name registry's lock (nameRegistryLock, names/named_object.cpp),
//      which takes
//   2. the handle table's lock (handleTableLock, handle_table.h) inside it
//      (insertHandle).
// The order is declared on the locks (ZARVO_ACQUIRED_BEFORE), and the Clang
// builds check it in every function that takes both.
// Object locks are never held together with either of them: a wait-all
// takes the locks of its objects in address order, every other path holds
// at most one object lock at a time. The message-queue registry
// (threads/message_queue.cpp), the locale cache (time/locale_format.cpp)
// and the time-zone lock (time/time_conversion.cpp) are leaves: taken with
// no other layer lock held, and nothing is taken inside them.
//
// Holding a layer lock, code waits for another thread of this process only
// by taking a further lock in the order above: never on an object, a futex
// of its own or a condition. Under an object
// lock only calls that do not sleep run (futex wakes, pthread_kill); the
// engine's wakes are made after the unlock. The shared locks are held
// across system calls that may sleep in the kernel for a short, bounded
// time: the handle table across the allocation of a block of slots, the
// locale cache across newlocale and freelocale (which read locale files),
// the time-zone lock across tzset (which reads the zone file), and the name
// registry across opening, mapping, locking and unlinking a segment (and
// taking a new segment's mutex, which nobody else can hold yet). Its one
// wait for another party, the segment's table lock, is a wait for a
// process that holds it only for a few system calls inside its own name
// registry, where a suspension is deferred, so it ends unless that process
// is stopped from outside (a debugger, SIGSTOP). A suspension that
// arrives under a layer lock is deferred (base/layer_lock.h) by at most so long.
//
// Data under a lock says so with ZARVO_GUARDED_BY, and functions that run
// with a lock held with ZARVO_REQUIRES (thread_annotations.h): the Clang
// builds check every access. The kinds' operations run under the object's
// lock through the table, which the analysis cannot follow; those that read
// guarded data are marked ZARVO_NO_THREAD_SAFETY_ANALYSIS, as is what runs
// on an object that no other thread can reach (before its first handle,
// after its last reference).
#pragma once

#include <zarvo/platform/posix/base/deadline.h>
#include <zarvo/platform/posix/base/layer_lock.h>
#include <zarvo/platform/posix/win32_api.h>

#include <atomic>
#include <cstdint>

namespace zarvo_posix {

struct KernelObject;
struct OwnableObject;
struct ThreadRecord;
struct WaitEntry;

// What a kind's lock-free try of a wait found (ObjectOps::tryWaitFast).
enum class FastWait {
    Satisfied,     // the wait is satisfied, the kind's bookkeeping done
    NotSignalled,  // the object is not signalled now
    Undecided,     // the try cannot tell without the object's lock
};
// What a woken competitor's lock-free try found (ObjectOps::tryCompete).
enum class CompeteTry {
    Taken,      // the competitor took the object and cleared its bit
    Held,       // another thread holds the object, as `seen` shows
    Undecided,  // the try cannot tell without the object's lock
};
// What the claim of an object whose state lives outside the process found
// (ObjectOps::tryClaim).
enum class Claim {
    NotFree,
    Taken,
    TakenAbandoned,  // taken, and its last owner ended holding it
};

// What the wait board shows of an object. The key is the object's address
// unless the kind says otherwise (a named object's key is the same in every
// process); no owner is 0.
struct BoardDescription {
    uint64_t key = 0;
    bool named = false;
    int32_t ownerPid = 0;
    int32_t ownerTid = 0;
    uint32_t count = 0;  // the owner's recursion count
    // What the board calls an owned object: a zarvo_board::Kind
    // (core/internal/wait_board.h), 0 (Other) unless the kind says.
    uint32_t kind = 0;
};

// What the engine needs of a kind. Unless noted, an operation runs with the
// object's lock held and must not block. Tables are made with
// ObjectOpsBuilder, which names each slot where it is filled. A kind is
// known by its table alone: code that must tell one kind from another
// compares the table's address, and what differs between kinds is a slot.
struct ObjectOps {
    // Whether a wait by `waiter` would be satisfied now (a mutex is signalled
    // for its owner too).
    bool (*isSignalled)(const KernelObject* object, const ThreadRecord* waiter) = nullptr;
    // Consumes the signal on behalf of `waiter`, which may be another thread
    // than the caller (a releasing thread hands a mutex over to a sleeper).
    // Called only right after isSignalled gave true. Returns true when the
    // wait must report abandonment.
    bool (*satisfy)(KernelObject* object, ThreadRecord* waiter) = nullptr;
    // Optional. Runs without any lock on the thread whose wait won the
    // object, after satisfy: bookkeeping that belongs to that thread.
    void (*acquired)(KernelObject* object, ThreadRecord* self) = nullptr;
    // Optional, no lock held: tries to satisfy a wait without the lock,
    // acquired bookkeeping included.
    FastWait (*tryWaitFast)(KernelObject* object, ThreadRecord* self) = nullptr;
    // Optional, no lock held, for kinds that wake competitors (mutexes): the
    // try of a woken competitor whose wait is for this object alone. Takes
    // the object and clears kCompetitorWoken in one step (Taken); or leaves
    // the word as it is and gives the value that shows it taken in `seen`
    // (Held), so that the engine can clear the bit if nothing changed since;
    // or is Undecided (take the lock). The acquired bookkeeping is the
    // engine's.
    //
    // A kind that has it is released to a competitor, not handed over (see
    // wakeWaiters), and keeps its lock-free paths while threads sleep on it:
    // kHasWaiters says that they do, and the engine's slow-path bit stays set
    // only while the object's lock is held (see unlockObject).
    CompeteTry (*tryCompete)(KernelObject* object, ThreadRecord* self, uintptr_t& seen) = nullptr;
    // Optional: the single wait on a handle of the calling thread's handle
    // cache for objects of the kind (one with the kind's try inline, say);
    // waitForCachedObject otherwise. The time-out comes second, where
    // WaitForSingleObject has it, which then passes it on in place.
    DWORD (*cachedSingleWait)(KernelObject* object, DWORD milliseconds, ThreadRecord* self) = nullptr;
    // Optional, for kinds whose whole state for a wait is one bit of the
    // state word (events): that bit, set while the object is signalled at
    // any moment, lock held or not. A wait leaves the word as it is when the
    // object's signal ends every wait (signalEndsEveryWait); otherwise it
    // clears the bit and adds wordTakeCount, the unit of a change count in
    // the kind's bits that every clearing of the bit adds. A wait-all over
    // such objects alone takes no object lock (see wait_engine.cpp), and
    // marks a word that it changes with kSlowPath and wordClaim meanwhile.
    uintptr_t wordSignal = 0;
    uintptr_t wordClaim = 0;
    uintptr_t wordTakeCount = 0;
    // Optional, for kinds whose state lives outside this process (named
    // mutexes); such objects take no waiters: a multiple wait tries them and
    // sleeps on what their watch gives (or polls them where it cannot).
    // waitSingle blocks by itself; tryClaim takes the object if it is free;
    // unclaim undoes a claim in a failed wait-all.
    DWORD (*waitSingle)(KernelObject* object, ThreadRecord* self, const Deadline& deadline) = nullptr;
    Claim (*tryClaim)(KernelObject* object, ThreadRecord* self) = nullptr;
    void (*unclaim)(KernelObject* object, ThreadRecord* self) = nullptr;
    // Optional, for polled kinds, no lock held: a multiple wait about to
    // try the object announces that it may sleep on it, and gets the word
    // (shared among processes) that a release changes and wakes, with the
    // value to sleep on; null when nothing but time can change the object.
    // The try that follows sees any release that the announcement missed.
    std::atomic<uint32_t>* (*watch)(KernelObject* object, uint32_t& value) = nullptr;
    // Optional, for OwnableObject kinds: the owning thread `self` ends while it
    // owns the object. Runs on that thread, without locks.
    void (*abandon)(OwnableObject* object, ThreadRecord* self) = nullptr;
    // Optional: a handle to the object was closed (named objects give up
    // their name with their last handle, as on Windows). No lock held.
    void (*handleClosed)(KernelObject* object) = nullptr;
    // The last reference is gone. No lock held.
    void (*destroy)(KernelObject* object) = nullptr;
    // Optional, for kinds with an owner, no lock held, on the way into a
    // sleep only: the key and the owner now, as a waiter's board entry
    // shows them; `shown` comes with the address as its key.
    void (*describeWaited)(KernelObject* object, BoardDescription& shown) = nullptr;
    // Optional, for OwnableObject kinds, on the owner's thread only: the key,
    // the recursion count and the kind, as the owner's board entry shows them.
    void (*describeOwned)(const KernelObject* object, BoardDescription& shown) = nullptr;
};

// Whether objects of the kind are released to a woken competitor instead of
// handed over (see ObjectOps::tryCompete).
inline bool wakesCompetitors(const ObjectOps* ops) { return ops->tryCompete != nullptr; }

// For kinds that a wait never satisfies (the pseudo-handles) or whose
// waits are answered by other slots (polled kinds).
inline bool neverSignalled(const KernelObject*, const ThreadRecord*) { return false; }
// For kinds whose signal a wait leaves as it is (a thread's end, a queue's
// input, a manual-reset event).
inline bool consumesNothing(KernelObject*, ThreadRecord*) { return false; }

void badObjectOpsTable();  // never defined: a constexpr table that reaches it does not compile

// Fills an ObjectOps slot by slot, by name, so that two slots of the same
// type cannot be swapped unnoticed; build() refuses a table that lacks a
// required slot or has half of the polled set. Use it for constexpr tables:
//   constexpr ObjectOps eventOps = ObjectOpsBuilder()
//       .isSignalled(eventIsSignalled).satisfy(eventSatisfy)
//       .destroy(eventDestroy).build();
class ObjectOpsBuilder {
private:
    // Which slots are filled, kept apart from the pointers: a constant
    // expression may not compare a function's address with null in every
    // build (the sanitizers' builds refuse it).
    enum : unsigned {
        kIsSignalled = 1u << 0,
        kSatisfy = 1u << 1,
        kAcquired = 1u << 2,
        kTryWaitFast = 1u << 3,
        kWaitSingle = 1u << 4,
        kTryClaim = 1u << 5,
        kUnclaim = 1u << 6,
        kAbandon = 1u << 7,
        kHandleClosed = 1u << 8,
        kDestroy = 1u << 9,
        kTryCompete = 1u << 10,
        kCachedSingleWait = 1u << 11,
        kWordState = 1u << 12,
        kWatch = 1u << 13,
        kDescribeWaited = 1u << 14,
        kDescribeOwned = 1u << 15,
    };

    template <typename Slot>
    constexpr ObjectOpsBuilder& set(Slot& field, Slot slot, unsigned bit) {
        // A slot filled twice is a slip of the table's author.
        if (filled & bit) badObjectOpsTable();
        filled |= bit;
        field = slot;
        return *this;
    }

    ObjectOps ops;
    unsigned filled = 0;

public:
    constexpr ObjectOpsBuilder() : ops() {}

    constexpr ObjectOpsBuilder& isSignalled(decltype(ObjectOps::isSignalled) slot) {
        return set(ops.isSignalled, slot, kIsSignalled);
    }
    constexpr ObjectOpsBuilder& satisfy(decltype(ObjectOps::satisfy) slot) { return set(ops.satisfy, slot, kSatisfy); }
    constexpr ObjectOpsBuilder& acquired(decltype(ObjectOps::acquired) slot) {
        return set(ops.acquired, slot, kAcquired);
    }
    constexpr ObjectOpsBuilder& tryWaitFast(decltype(ObjectOps::tryWaitFast) slot) {
        return set(ops.tryWaitFast, slot, kTryWaitFast);
    }
    constexpr ObjectOpsBuilder& tryCompete(decltype(ObjectOps::tryCompete) slot) {
        return set(ops.tryCompete, slot, kTryCompete);
    }
    constexpr ObjectOpsBuilder& cachedSingleWait(decltype(ObjectOps::cachedSingleWait) slot) {
        return set(ops.cachedSingleWait, slot, kCachedSingleWait);
    }
    constexpr ObjectOpsBuilder& wordState(uintptr_t signal, uintptr_t claim, uintptr_t takeCount) {
        // Three distinct single bits, the count above the other two, none of
        // them the engine's slow-path bit (bit 0).
        auto single = [](uintptr_t bit) { return bit > 1 && (bit & (bit - 1)) == 0; };
        if (!single(signal) || !single(claim) || !single(takeCount) || signal == claim || takeCount <= signal ||
            takeCount <= claim)
            badObjectOpsTable();
        if (filled & kWordState) badObjectOpsTable();
        filled |= kWordState;
        ops.wordSignal = signal;
        ops.wordClaim = claim;
        ops.wordTakeCount = takeCount;
        return *this;
    }
    constexpr ObjectOpsBuilder& waitSingle(decltype(ObjectOps::waitSingle) slot) {
        return set(ops.waitSingle, slot, kWaitSingle);
    }
    constexpr ObjectOpsBuilder& tryClaim(decltype(ObjectOps::tryClaim) slot) {
        return set(ops.tryClaim, slot, kTryClaim);
    }
    constexpr ObjectOpsBuilder& unclaim(decltype(ObjectOps::unclaim) slot) { return set(ops.unclaim, slot, kUnclaim); }
    constexpr ObjectOpsBuilder& watch(decltype(ObjectOps::watch) slot) { return set(ops.watch, slot, kWatch); }
    constexpr ObjectOpsBuilder& abandon(decltype(ObjectOps::abandon) slot) { return set(ops.abandon, slot, kAbandon); }
    constexpr ObjectOpsBuilder& handleClosed(decltype(ObjectOps::handleClosed) slot) {
        return set(ops.handleClosed, slot, kHandleClosed);
    }
    constexpr ObjectOpsBuilder& destroy(decltype(ObjectOps::destroy) slot) { return set(ops.destroy, slot, kDestroy); }
    constexpr ObjectOpsBuilder& describeWaited(decltype(ObjectOps::describeWaited) slot) {
        return set(ops.describeWaited, slot, kDescribeWaited);
    }
    constexpr ObjectOpsBuilder& describeOwned(decltype(ObjectOps::describeOwned) slot) {
        return set(ops.describeOwned, slot, kDescribeOwned);
    }

    constexpr ObjectOps build() const {
        constexpr unsigned required = kIsSignalled | kSatisfy | kDestroy;
        constexpr unsigned polledSet = kWaitSingle | kTryClaim | kUnclaim;
        if ((filled & required) != required) badObjectOpsTable();
        if ((filled & polledSet) != 0 && (filled & polledSet) != polledSet) badObjectOpsTable();
        return ops;
    }
};

// Bit 0 of KernelObject::state belongs to the engine: set while the object's
// lock is held and, for every kind that does not wake competitors (see
// ObjectOps::tryCompete), while the object has waiters. Kinds with lock-free fast paths change the state word only by
// compare-and-swap on values where this bit is clear, and take the lock
// otherwise; while it is set, only the lock's holder changes the word. The
// other bits are the kind's, but for the two below.
//
// A wait-all without object locks (kinds with wordSignal) sets this bit
// together with the kind's wordClaim on a word where it was clear, which keeps
// the lock-free paths off the word as the lock does, and lockObject waits
// until such a claim is gone: it lasts a few instructions, and the claimant
// is inside a layer lock meanwhile, so it is not suspended with it.
constexpr uintptr_t kSlowPath = 1;
// A kind that wakes competitors (a mutex) keeps its lock-free acquire and
// release while threads sleep on it: "has waiters" is a bit of its own, which
// the fast paths carry over. The engine sets both bits when it lets go of the
// object's lock.
constexpr uintptr_t kHasWaiters = 8;
// A waiter has been woken to compete for the object and has not had its try
// yet, so a release need not wake anyone (see wakeWaiters). Set by the engine
// under the lock with KernelObject::competitor;
// cleared by the competitor's try, lock-free when its wait is for the object
// alone (tryCompete). A clear
// too many costs a wake; a set bit with no competitor on its way would lose
// one, so it is set only for a waiter just poked.
constexpr uintptr_t kCompetitorWoken = 16;

// On cache lines of its own: objects that unrelated threads use, allocated
// side by side (an array of mutexes made by one thread for many), must not
// share a line, or they would contend without sharing anything. The fields
// that waits and releases write sit on a second line, so that the ones every
// call reads and nobody changes (the kind's operations) stay in every
// core's cache while the object is contended.
struct alignas(64) KernelObject {
    constexpr explicit KernelObject(const ObjectOps* kindOps) : ops(kindOps) {}
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    // References: one per handle, one per wait or call in progress, one per
    // owner (mutexes); created with one, which the creator holds.
    void retain() { refs.fetch_add(1, std::memory_order_relaxed); }
    void release();

    const ObjectOps* const ops;
    std::atomic<int32_t> refs{1};
    // Set by the creator when destroying the object does nothing but free it
    // (unnamed mutexes, events, semaphores): per-thread handle caches may then
    // keep it alive past its last handle (see referenceHandle).
    bool cacheable = false;
    // Set by the creator when the object's signal ends every wait on it at
    // once (a manual-reset event): waits on it alone then sleep on its
    // wakeAllWord too (see wait_engine.cpp).
    bool signalEndsEveryWait = false;
    // Set by the creator when the object has one handle for its whole life
    // (unnamed objects, through insertNewObject): two handles that differ
    // then name objects that differ.
    bool soleHandle = false;
    alignas(64) LayerLock lock;
    std::atomic<uintptr_t> state{0};
    // Sleeping waits, oldest first; under the lock.
    WaitEntry* waitersHead ZARVO_GUARDED_BY(lock) = nullptr;
    WaitEntry* waitersTail ZARVO_GUARDED_BY(lock) = nullptr;
    // For kinds that wake competitors: the waiter woken to compete that has
    // not had its try yet; meaningful only while kCompetitorWoken is set (a
    // competitor that clears the bit lock-free leaves it as it is). On this
    // line, which the waiter and the releaser touch under the lock anyway:
    // the kind's own fields after it (a mutex's recursion count) are written
    // by the owner on every take and release, and a waiter that read the
    // competitor there would pull that line away from the owner under the
    // lock, which the owner's next release with waiters then waits out.
    WaitEntry* competitor ZARVO_GUARDED_BY(lock) = nullptr;
    // Never written: waits on this object alone sleep on it besides their
    // own word, so that a waker that ends all of them wakes them in one call.
    std::atomic<uint32_t> wakeAllWord{0};

protected:
    ~KernelObject() = default;
};

// An object with an owner thread (mutexes): it sits on the owner's list so
// that the owner's end abandons it. The links belong to the owner thread.
//
// Its last reference may go while it is owned (its last handle closed):
// Windows frees it then. On the owner's thread the kind unlinks and frees
// it at once; on another thread it calls orphanOwned (or, for a kind whose
// owner may let go without the object's lock, orphanOwnedByAnother), and
// the owner frees it through the kind's abandon when it next takes an
// object while owning another, or at its end, so that what such closes
// leave stays bounded (see linkOwned).
struct OwnableObject : KernelObject {
    using KernelObject::KernelObject;
    // The owner's takes beyond its first, for a kind that keeps them here
    // (an unnamed mutex); the owner's alone. First, so that it fills the
    // hole at the end of the base, on the line of the state word: a take
    // and a release then touch one line of the object.
    uint32_t recursions = 0;
    OwnableObject* ownedPrev = nullptr;
    OwnableObject* ownedNext = nullptr;
    // Set once no reference is left; the owner's to free.
    std::atomic<bool> orphaned{false};

protected:
    ~OwnableObject() = default;
};

// Takes the object's lock (and the layer-lock depth), marking the slow path,
// for its scope; refused unnamed, as LayerLockGuard is.
class ZARVO_SCOPED_CAPABILITY ObjectLock {
public:
    [[nodiscard]] explicit ObjectLock(KernelObject& object) ZARVO_ACQUIRE(object.lock);
    ~ObjectLock() ZARVO_RELEASE();
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    KernelObject& locked;
};
// The object lock's raw calls, for the engine, whose waits take and drop
// several objects' locks in loops (a wait-all in address order); a kind
// takes its object's lock with ObjectLock.
void lockObject(KernelObject& object) ZARVO_ACQUIRE(object.lock);
void unlockObject(KernelObject& object) ZARVO_RELEASE(object.lock);

}  // namespace zarvo_posix
