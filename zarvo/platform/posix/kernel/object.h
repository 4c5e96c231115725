// The kernel objects of the Linux layer and the one wait engine that serves
// all of them: WaitForSingleObject, WaitForMultipleObjects (any and all) and
// the message-queue waits.
//
// An object kind is a KernelObject (or a struct deriving from it) plus an
// ObjectOps table. To add a kind:
//   1. Derive from KernelObject, pass a static ObjectOps to its constructor,
//      and keep the kind's state under the object's lock (ObjectLock).
//   2. Fill isSignalled and satisfy (and acquired, if the waiting thread has
//      bookkeeping of its own to do after it won the object), and destroy.
//   3. insertHandle() gives the caller a HANDLE; referenceHandle() turns a
//      HANDLE back into a counted reference, checking the kind.
//   4. When the state changes to signalled: take ObjectLock, change the state,
//      call wakeWaiters() before the lock is dropped.
// Waits keep a reference on every object until they return, so an object may
// be closed while others wait on it.
//
// An extra wake source (a thread's message queue) is simply one more object
// passed to waitForObjects() after the handles' objects; it need not be in
// the handle table. Its isSignalled says whether the wait should end for it.
//
// Locking. Every object has its own lock (ObjectLock); a few layer locks
// are shared by the whole process. The order, outer first:
//   1. the name registry (names/named_object.cpp), which takes
//   2. the handle table's lock (insertHandle) inside it.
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
#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/base/layer_lock.h>
#include <zarvo/platform/posix/win32_api.h>

#include <atomic>
#include <cstdint>

namespace zarvo_posix {

struct KernelObject;
struct OwnableObject;
struct ThreadRecord;
struct WaitEntry;
struct HandleSlot;

enum class ObjectKind : uint8_t { Mutex, NamedMutex, Event, Semaphore, Thread, MessageQueue, Other };

// What the engine needs of a kind. Unless noted, an operation runs with the
// object's lock held and must not block. Tables are made with
// ObjectOpsBuilder, which names each slot where it is filled.
struct ObjectOps {
    ObjectKind kind = ObjectKind::Other;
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
    // acquired bookkeeping included. Returns 1 (satisfied), 0 (not signalled
    // now) or -1 (undecided: take the lock).
    int (*tryWaitFast)(KernelObject* object, ThreadRecord* self) = nullptr;
    // Optional, no lock held, for kinds that wake competitors (mutexes): the
    // try of a woken competitor whose wait is for this object alone. Takes
    // the object and clears kCompetitorWoken in one step (1); or leaves the
    // word as it is and gives the value that shows it taken in `seen` (0), so
    // that the engine can clear the bit if nothing changed since; or -1
    // (undecided: take the lock). The acquired bookkeeping is the engine's.
    int (*tryCompete)(KernelObject* object, ThreadRecord* self, uintptr_t& seen) = nullptr;
    // Optional, for kinds whose state lives outside this process (named
    // mutexes); such objects take no waiters and are polled in multi-waits.
    // waitSingle blocks by itself; tryClaim returns 0 (not free), 1 (taken)
    // or 2 (taken, abandoned); unclaim undoes a claim in a failed wait-all.
    DWORD (*waitSingle)(KernelObject* object, ThreadRecord* self, const Deadline& deadline) = nullptr;
    int (*tryClaim)(KernelObject* object, ThreadRecord* self) = nullptr;
    void (*unclaim)(KernelObject* object, ThreadRecord* self) = nullptr;
    // Optional, for OwnableObject kinds: the owning thread `self` ends while it
    // owns the object. Runs on that thread, without locks.
    void (*abandon)(OwnableObject* object, ThreadRecord* self) = nullptr;
    // Optional: a handle to the object was closed (named objects give up
    // their name with their last handle, as on Windows). No lock held.
    void (*handleClosed)(KernelObject* object) = nullptr;
    // The last reference is gone. No lock held.
    void (*destroy)(KernelObject* object) = nullptr;
};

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
//   constexpr ObjectOps eventOps = ObjectOpsBuilder(ObjectKind::Event)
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
    constexpr explicit ObjectOpsBuilder(ObjectKind kind) : ops() { ops.kind = kind; }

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
    constexpr ObjectOpsBuilder& waitSingle(decltype(ObjectOps::waitSingle) slot) {
        return set(ops.waitSingle, slot, kWaitSingle);
    }
    constexpr ObjectOpsBuilder& tryClaim(decltype(ObjectOps::tryClaim) slot) {
        return set(ops.tryClaim, slot, kTryClaim);
    }
    constexpr ObjectOpsBuilder& unclaim(decltype(ObjectOps::unclaim) slot) { return set(ops.unclaim, slot, kUnclaim); }
    constexpr ObjectOpsBuilder& abandon(decltype(ObjectOps::abandon) slot) { return set(ops.abandon, slot, kAbandon); }
    constexpr ObjectOpsBuilder& handleClosed(decltype(ObjectOps::handleClosed) slot) {
        return set(ops.handleClosed, slot, kHandleClosed);
    }
    constexpr ObjectOpsBuilder& destroy(decltype(ObjectOps::destroy) slot) { return set(ops.destroy, slot, kDestroy); }

    constexpr ObjectOps build() const {
        constexpr unsigned required = kIsSignalled | kSatisfy | kDestroy;
        constexpr unsigned polledSet = kWaitSingle | kTryClaim | kUnclaim;
        if ((filled & required) != required) badObjectOpsTable();
        if ((filled & polledSet) != 0 && (filled & polledSet) != polledSet) badObjectOpsTable();
        return ops;
    }
};

// Bit 0 of KernelObject::state belongs to the engine: set while the object's
// lock is held and, for every kind but the mutex, while the object has
// waiters. Kinds with lock-free fast paths change the state word only by
// compare-and-swap on values where this bit is clear, and take the lock
// otherwise; while it is set, only the lock's holder changes the word. The
// other bits are the kind's, but for the two below.
constexpr uintptr_t kSlowPath = 1;
// A mutex keeps its lock-free acquire and release while threads sleep on it:
// "has waiters" is a bit of its own, which the fast paths carry over. The
// engine sets both bits when it lets go of the object's lock.
constexpr uintptr_t kHasWaiters = 8;
// A waiter has been woken to compete for the mutex and has not had its try
// yet, so a release need not wake anyone (see wakeWaiters). Set by the engine
// under the lock with KernelObject::competitor; cleared by the competitor's
// try, lock-free when its wait is for the mutex alone (tryCompete). A clear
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
    alignas(64) LayerLock lock;
    std::atomic<uintptr_t> state{0};
    // Sleeping waits, oldest first; under the lock.
    WaitEntry* waitersHead ZARVO_GUARDED_BY(lock) = nullptr;
    WaitEntry* waitersTail ZARVO_GUARDED_BY(lock) = nullptr;
    // Mutexes: the waiter woken to compete that has not had its try yet;
    // under the lock, and meaningful only while kCompetitorWoken is set (a
    // competitor that clears the bit lock-free leaves it as it is).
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
// it at once; on another thread it calls orphanOwned, and the owner frees
// it through the kind's abandon when it next takes an object while owning
// another, or at its end, so that what such closes leave stays bounded
// (see linkOwned).
struct OwnableObject : KernelObject {
    using KernelObject::KernelObject;
    OwnableObject* ownedPrev = nullptr;
    OwnableObject* ownedNext = nullptr;
    // Set once no reference is left; the owner's to free.
    std::atomic<bool> orphaned{false};

protected:
    ~OwnableObject() = default;
};

// One object of one sleeping wait: lives on the waiting thread's stack.
struct WaitEntry {
    WaitEntry* prev = nullptr;
    WaitEntry* next = nullptr;
    ThreadRecord* thread = nullptr;
    uint32_t index = 0;
    bool waitAll = false;
    bool linked = false;
    // Releases of a mutex that woke this waiter to compete (see wakeWaiters);
    // under the object's lock.
    uint16_t pokes = 0;
    // The waiter sleeps on the object's wakeAllWord too.
    bool sharesWake = false;
};

// One entry of a thread's handle cache: a handle that the thread looked up,
// with a reference on its object that the entry holds.
struct CachedHandle {
    HANDLE handle = nullptr;
    KernelObject* object = nullptr;
    // The object's operations, and the single wait for its kind
    // (waitForCachedMutex or waitForCachedObject): kept here, so that a call
    // on a cached handle reaches the object only for the words it changes.
    const ObjectOps* ops = nullptr;
    DWORD (*singleWait)(KernelObject* object, ThreadRecord* self, DWORD milliseconds) = nullptr;
    // The handle's slot word, and its value while this handle is open (the
    // generation and the open bit; the lookup count masked off).
    const std::atomic<uint64_t>* slotWord = nullptr;
    uint64_t openWord = 0;
};
constexpr uint32_t kHandleCacheSize = 64;
// The lookup count of a slot word (handle_table.cpp).
constexpr uint64_t kSlotLookupMask = (uint64_t(1) << 31) - 1;

inline uint32_t handleCacheIndex(HANDLE handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle) >> 2) & (kHandleCacheSize - 1);
}

// Per-thread state of the layer, made on a thread's first blocking or owning
// call and freed when the thread ends (any thread, not only the library's).
struct alignas(64) ThreadRecord {
    DWORD threadId = 0;
    // The futex word of the thread's current wait (see wait_engine.cpp).
    std::atomic<uint32_t> waitState{0};
    // Owned mutexes; touched only by this thread. The first one a thread
    // takes while it owns none sits in ownedFirst, off the list, so that a
    // thread holding one mutex at a time never touches the list; the others
    // are on the list, newest first (see linkOwned).
    OwnableObject* ownedFirst = nullptr;
    OwnableObject* ownedHead = nullptr;
    // How many of them other threads have orphaned since this thread last
    // freed its orphans.
    std::atomic<uint32_t> orphans{0};
    // Set while the thread is suspended: wakers pass its waits by, so that a
    // suspended thread takes nothing, as on Windows (see wait_engine.cpp).
    std::atomic<uint32_t> suspended{0};
    // The wait-any under way, for the thread's own stop handler: its objects,
    // its entries and how many of them are parked (0: none).
    KernelObject* const* waitObjects = nullptr;
    WaitEntry* waitEntries = nullptr;
    volatile uint32_t waitParked = 0;
    // A waker that has claimed this thread's wait keeps it on its list of
    // waits to end, with their results, until it has dropped the object's
    // lock (see wait_engine.cpp); the waker's alone meanwhile.
    ThreadRecord* endingNext = nullptr;
    uint32_t endingResult = 0;
    // The object's wakeAllWord when the wait is ended by one wake of all
    // its sleepers, else null.
    std::atomic<uint32_t>* endingWord = nullptr;
    // For the thread and message-queue parts of the layer; the engine only
    // hands them to the thread-exit hook.
    KernelObject* threadObject = nullptr;
    KernelObject* messageQueue = nullptr;
    // Handles this thread used lately, by slot; touched only by this thread.
    CachedHandle handleCache[kHandleCacheSize];
};

// Drops the references of a thread's handle cache; on the thread's end.
void dropHandleCache(ThreadRecord* self);

// The calling thread's record once it has one (thread_record.cpp). Initial-exec,
// as the layer's other thread-locals: read on every fast path.
extern __thread ThreadRecord* threadRecordOfThisThread __attribute__((tls_model("initial-exec")));

// The calling thread's record, made on first use; null when out of memory.
ThreadRecord* currentThreadRecord();
// The calling thread's record if it has one.
inline ThreadRecord* existingThreadRecord() { return threadRecordOfThisThread; }

// The calling thread's cache entry of a handle while the handle is still
// open, else null: two loads and compares, no write.
inline const CachedHandle* cachedHandle(const ThreadRecord& self, HANDLE handle) {
    const CachedHandle& entry = self.handleCache[handleCacheIndex(handle)];
    if (entry.handle != handle || !entry.object) return nullptr;
    if ((entry.slotWord->load(std::memory_order_acquire) & ~kSlotLookupMask) != entry.openWord) return nullptr;
    return &entry;
}
inline KernelObject* cachedHandleObject(const ThreadRecord& self, HANDLE handle) {
    const CachedHandle* entry = cachedHandle(self, handle);
    return entry ? entry->object : nullptr;
}
// The object of a cached handle of the kind `kind`, else null.
inline KernelObject* cachedHandleObject(HANDLE handle, const ObjectOps* kind) {
    ThreadRecord* self = threadRecordOfThisThread;
    const CachedHandle* entry = self ? cachedHandle(*self, handle) : nullptr;
    return entry && entry->ops == kind ? entry->object : nullptr;
}
// The calling thread's id: gettid(), cached per thread.
DWORD currentThreadId();

// Runs on a thread that ends, after its mutexes were abandoned, before its
// record is freed.
using ThreadExitHook = void (*)(ThreadRecord* self);
void setThreadExitHook(ThreadExitHook hook);

// Resolves the pseudo-handle of GetCurrentThread(): a new reference to the
// calling thread's thread object, or null.
using CurrentThreadObjectHook = KernelObject* (*)();
void setCurrentThreadObjectHook(CurrentThreadObjectHook hook);

// Frees the owned objects of the calling thread that other threads have
// orphaned: unlinks each and hands it to its kind's abandon, which frees it.
void freeOrphans(ThreadRecord* self);

// The last reference to `object` went on another thread than its owner.
// Called under the object's lock, which keeps the owner from ending (and
// from abandoning the object) meanwhile.
inline void orphanOwned(ThreadRecord* owner, OwnableObject* object) {
    object->orphaned.store(true, std::memory_order_relaxed);
    owner->orphans.fetch_add(1, std::memory_order_release);
}

// Adds `object` to the calling thread's owned objects / removes it (owner
// only). An object's links are null while it is not on the list, also while
// it sits in ownedFirst.
//
// Orphans are freed when an object goes on the list, which is when the
// thread takes one while it owns another, and at the thread's end. An
// orphan stays owned until it is freed, so while one sits in ownedFirst
// every taking frees it, and all of a thread's orphans are owned at once:
// it keeps no more of them than the objects it owns at once. A thread that
// takes one object at a time pays nothing for them.
inline void linkOwned(ThreadRecord* self, OwnableObject* object) {
    if (!self->ownedFirst) {
        self->ownedFirst = object;
        return;
    }
    object->ownedPrev = nullptr;
    object->ownedNext = self->ownedHead;
    if (self->ownedHead) self->ownedHead->ownedPrev = object;
    self->ownedHead = object;
    // Last, so that nothing of the caller's is left to keep across the call.
    if (self->orphans.load(std::memory_order_relaxed) != 0) freeOrphans(self);
}

inline void unlinkOwned(ThreadRecord* self, OwnableObject* object) {
    if (self->ownedFirst == object) {
        self->ownedFirst = nullptr;
        return;
    }
    if (object->ownedPrev) {
        object->ownedPrev->ownedNext = object->ownedNext;
    } else if (self->ownedHead == object) {
        self->ownedHead = object->ownedNext;
    }
    if (object->ownedNext) object->ownedNext->ownedPrev = object->ownedPrev;
    object->ownedPrev = nullptr;
    object->ownedNext = nullptr;
}

// Takes the object's lock (and the layer-lock depth), marking the slow path.
class ZARVO_SCOPED_CAPABILITY ObjectLock {
public:
    explicit ObjectLock(KernelObject& object) ZARVO_ACQUIRE(object.lock);
    ~ObjectLock() ZARVO_RELEASE();
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    KernelObject& locked;
};
void lockObject(KernelObject& object) ZARVO_ACQUIRE(object.lock);
void unlockObject(KernelObject& object) ZARVO_RELEASE(object.lock);

// Under the object's lock, after it became signalled: hands it to sleeping
// wait-any waiters in arrival order for as long as it stays signalled
// (satisfy runs for each), and wakes wait-all waiters to re-check. The waits
// it hands the object to end, and their threads wake, once the caller has
// dropped the lock.
//
// A released mutex is not handed over at once: the first waiter in line is
// woken to compete for it, and the releasing thread, or any other, may take
// it first (as a futex mutex does), so that a thread that releases and locks
// again in a loop does not wait for a thread switch each time. Until that
// competitor has had its tries (a few, over some microseconds, when its wait
// is for the mutex alone), releases wake nobody. A waiter that has been woken
// and beaten kHandOverAfterPokes times gets the mutex handed over on the
// next release that finds it asleep, which bounds how often it can be passed
// over.
void wakeWaiters(KernelObject& object) ZARVO_REQUIRES(object.lock);

// The thread of `record` was resumed: its wait, if it is in one, checks its
// objects again, since wakers passed it by while it was suspended.
void resumeWaiter(ThreadRecord* record);
// On a thread about to stop (its stop handler, no layer lock held): a
// mutex that woke it to compete wakes another waiter instead.
void yieldCompetitions(ThreadRecord* self);
constexpr uint16_t kHandOverAfterPokes = 4;

// A counted reference to the object behind a handle; empty when the handle is
// not open (null, closed, stale, invented) or of another kind.
class HandleRef {
public:
    HandleRef() = default;
    HandleRef(HandleRef&& other) noexcept : slot(other.slot), object(other.object), borrowed(other.borrowed) {
        other.slot = nullptr;
        other.object = nullptr;
        other.borrowed = false;
    }
    HandleRef& operator=(HandleRef&& other) noexcept {
        if (this != &other) {
            if (object && !borrowed) reset();
            slot = other.slot;
            object = other.object;
            borrowed = other.borrowed;
            other.slot = nullptr;
            other.object = nullptr;
            other.borrowed = false;
        }
        return *this;
    }
    HandleRef(const HandleRef&) = delete;
    HandleRef& operator=(const HandleRef&) = delete;
    ~HandleRef() {
        if (object && !borrowed) reset();
    }

    // A reference that the calling thread's handle cache holds.
    static HandleRef borrow(KernelObject* cached) {
        HandleRef ref;
        ref.object = cached;
        ref.borrowed = true;
        return ref;
    }

    explicit operator bool() const { return object != nullptr; }
    KernelObject* get() const { return object; }
    template <typename T>
    T* as() const {
        return static_cast<T*>(object);
    }
    void reset();

private:
    friend void lookUpHandle(HandleRef& ref, HANDLE handle, const ObjectOps* kind, uint64_t& borrowedEntries);
    HandleSlot* slot = nullptr;  // null for a reference held on the object itself
    KernelObject* object = nullptr;
    // The calling thread's handle cache holds the reference; reset() leaves it.
    bool borrowed = false;
};

// Looks a handle up without any global lock. `kind` null accepts any kind.
// On failure sets ERROR_INVALID_HANDLE and returns an empty reference.
//
// A handle found in the calling thread's cache costs no atomic write: the
// slot is checked to be still open under the same generation, and the
// cache's own reference keeps the object alive for the call, also when
// another thread closes the handle meanwhile (the call then counts as made
// before the close). referenceHandle only fills free cache entries, so any
// number of its references may be held at once.
HandleRef referenceHandle(HANDLE handle, const ObjectOps* kind = nullptr);
// The same for an operation on one handle, which holds no other reference
// from a lookup while it runs: it may also replace a cache entry and drop a
// stale one, which can destroy their objects.
HandleRef referenceSingleHandleSlow(HANDLE handle, const ObjectOps* kind);
inline HandleRef referenceSingleHandle(HANDLE handle, const ObjectOps* kind = nullptr) {
    ThreadRecord* self = threadRecordOfThisThread;
    const CachedHandle* entry = self ? cachedHandle(*self, handle) : nullptr;
    if (entry && (!kind || entry->ops == kind)) return HandleRef::borrow(entry->object);
    return referenceSingleHandleSlow(handle, kind);
}
static_assert(kHandleCacheSize == 64, "a multiple lookup marks its cache entries in 64 bits");

// The objects behind the handles of a multiple wait, each referenced for as
// long as this lives. Most references rest on the calling thread's handle
// cache; the others are made here, only for the handles that need one, so
// that a call on cached handles constructs and destroys nothing per handle.
class HandleSetRef {
public:
    HandleSetRef() = default;
    ~HandleSetRef();
    HandleSetRef(const HandleSetRef&) = delete;
    HandleSetRef& operator=(const HandleSetRef&) = delete;

    // Fills objects[0, count) for count (at most 64) handles. False, with
    // ERROR_INVALID_HANDLE set, when one of them is not open or is a
    // pseudo-handle.
    bool lookUp(const HANDLE* handles, DWORD count, KernelObject* objects[]);

private:
    uint32_t made = 0;
    alignas(HandleRef) unsigned char storage[MAXIMUM_WAIT_OBJECTS][sizeof(HandleRef)];
};
// A new handle holding its own reference to `object`; null with
// ERROR_NOT_ENOUGH_MEMORY when the table is full.
HANDLE insertHandle(KernelObject* object);
// The first handle of a new unnamed object whose destruction only frees it
// (so that handle caches may hold it), taking over the creator's reference:
// the error is 0 on success; a null object (its allocation failed) or a full
// table give null with ERROR_NOT_ENOUGH_MEMORY.
HANDLE insertNewObject(KernelObject* object);
// Closes a handle: FALSE with ERROR_INVALID_HANDLE unless it is open.
BOOL closeHandle(HANDLE handle);

// Single waits on a handle of the calling thread's cache, whose reference
// keeps `object` alive for the call: on a process-private mutex
// (mutex_object.cpp, its try inline) and on any other kind.
DWORD waitForCachedMutex(KernelObject* object, ThreadRecord* self, DWORD milliseconds);
DWORD waitForCachedObject(KernelObject* object, ThreadRecord* self, DWORD milliseconds);
// The rest of such a wait once the kind's try gave `fast` (1, 0 or -1 as
// tryWaitFast; kSingleWaitNotTried for a kind without one).
DWORD waitForCachedAfterTry(KernelObject* object, int fast, DWORD milliseconds);
constexpr int kSingleWaitNotTried = -2;

// The wait engine. `objects` are held by the caller for the whole call;
// count is 1 to 64 + 1 (the last may be an extra wake source). Returns
// WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT, or WAIT_FAILED with
// the error set (out of memory; ERROR_INVALID_PARAMETER for one object twice
// in a wait-all). A zero time-out never sleeps.
DWORD waitForObjects(KernelObject* const objects[], DWORD count, bool waitAll, const Deadline& deadline);

}  // namespace zarvo_posix
