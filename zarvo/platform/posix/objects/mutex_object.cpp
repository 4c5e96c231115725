// Process-private mutexes. The state word holds the owner's ThreadRecord
// (zero when free) plus the engine's slow-path, has-waiters and
// competitor-woken bits, an abandoned bit and an orphaned bit; the count of
// recursive takes and the owned-list links belong to the owner thread alone. Lock and
// unlock are one compare-and-swap each, also while other threads sleep on
// the mutex; a release takes the object's lock only to wake a waiter, when
// there are waiters and none has been woken already.
//
// Ownership holds no reference on the object, so that taking and giving up a
// mutex costs no reference counting. When the last reference goes while a
// thread owns the mutex, the object goes with it, as on Windows: at once on
// the owner's thread; on another thread it stays on the owner's list, marked
// orphaned, and the owner frees it instead of abandoning it when it next
// takes an object or ends (thread_record.h). With no handle left nobody can
// wait for it or release it meanwhile.
#include <zarvo/core/internal/wait_board.h>
#include <zarvo/platform/posix/base/futex.h>
#include <zarvo/platform/posix/kernel/handle_table.h>
#include <zarvo/platform/posix/kernel/object.h>
#include <zarvo/platform/posix/kernel/thread_record.h>
#include <zarvo/platform/posix/kernel/wait_engine.h>
#include <zarvo/platform/posix/names/named_object.h>
#include <zarvo/platform/posix/objects/named_mutex.h>

#include <unistd.h>

#include <new>

namespace zarvo_posix {

namespace {

constexpr uintptr_t kAbandoned = 2;
constexpr uintptr_t kOrphaned = 4;
// Thread records are aligned to 64 bytes, which leaves the low bits free.
constexpr uintptr_t kOwnerMask = ~uintptr_t(63);
static_assert(alignof(ThreadRecord) >= 64, "the owner's low bits carry the mutex flags");
static_assert(((kSlowPath | kAbandoned | kOrphaned | kHasWaiters | kCompetitorWoken) & kOwnerMask) == 0,
              "the flags fit below the owner");

extern const ObjectOps mutexOps;

struct MutexObject : OwnableObject {
    MutexObject() : OwnableObject(&mutexOps) {}
    // OwnableObject::recursions counts the owner's takes beyond its first:
    // 0 while free, so that the first take and the last release write
    // nothing there.
};

uintptr_t ownerValue(const ThreadRecord* thread) { return reinterpret_cast<uintptr_t>(thread); }

MutexObject* asMutex(KernelObject* object) { return static_cast<MutexObject*>(object); }

// Whether the owner `self` already had the mutex before the take it now
// counts: it is on self's list of owned objects (or in its first place)
// from its first take to its last release.
bool alreadyOwned(const MutexObject* mutex, const ThreadRecord* self) {
    return self->ownedFirst == mutex || self->ownedHead == mutex || mutex->ownedPrev != nullptr;
}

// A take that the engine gave `self`, which may own the mutex already.
void becameOwner(MutexObject* mutex, ThreadRecord* self) {
    if (alreadyOwned(mutex, self))
        ++mutex->recursions;
    else
        linkOwned(self, mutex);
}

bool mutexIsSignalled(const KernelObject* object, const ThreadRecord* waiter) {
    uintptr_t owner = object->state.load(std::memory_order_relaxed) & kOwnerMask;
    return owner == 0 || owner == ownerValue(waiter);
}

bool mutexSatisfy(KernelObject* object, ThreadRecord* waiter) {
    uintptr_t state = object->state.load(std::memory_order_relaxed);
    if ((state & kOwnerMask) != 0) return false;  // the waiter owns it already
    // A competitor on its way keeps its bit: it clears it at its try.
    object->state.store(ownerValue(waiter) | kSlowPath | (state & kCompetitorWoken), std::memory_order_relaxed);
    return (state & kAbandoned) != 0;
}

void mutexAcquired(KernelObject* object, ThreadRecord* self) { becameOwner(asMutex(object), self); }

// A free mutex has no recursions left, since every way of letting go of one
// clears them first: a take of a free one needs no look at them.
inline __attribute__((always_inline)) void tookFree(MutexObject* mutex, ThreadRecord* self) {
    linkOwned(self, mutex);
}

// The try of a mutex that is not free with no bit set, whose word the
// caller read as `state`.
FastWait mutexTryWaitFlagged(MutexObject* mutex, ThreadRecord* self, uintptr_t state) {
    if ((state & kOwnerMask) == ownerValue(self)) {
        ++mutex->recursions;
        return FastWait::Satisfied;
    }
    // Free: taken whether or not others sleep on it.
    while ((state & (kOwnerMask | kSlowPath | kAbandoned)) == 0) {
        if (mutex->state.compare_exchange_weak(state, state | ownerValue(self), std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
            tookFree(mutex, self);
            return FastWait::Satisfied;
        }
    }
    if ((state & (kSlowPath | kAbandoned)) == 0) return FastWait::NotSignalled;
    return FastWait::Undecided;
}

// Free with no bit set, as a mutex that nobody else wants is: one test
// before the compare-and-swap, which leaves `state` as the word is now when
// it fails. False for any other state.
inline __attribute__((always_inline)) bool tookUncontended(MutexObject* mutex, ThreadRecord* self, uintptr_t& state) {
    state = mutex->state.load(std::memory_order_acquire);
    if (state != 0 || !mutex->state.compare_exchange_strong(state, ownerValue(self), std::memory_order_acquire,
                                                            std::memory_order_relaxed))
        return false;
    tookFree(mutex, self);
    return true;
}

FastWait mutexTryWaitFast(KernelObject* object, ThreadRecord* self) {
    MutexObject* mutex = asMutex(object);
    uintptr_t state = 0;
    if (tookUncontended(mutex, self, state)) return FastWait::Satisfied;
    return mutexTryWaitFlagged(mutex, self, state);
}

// A woken competitor's try: the waiter never owns the mutex here.
CompeteTry mutexTryCompete(KernelObject* object, ThreadRecord* self, uintptr_t& seen) {
    uintptr_t state = object->state.load(std::memory_order_acquire);
    for (;;) {
        if (state & (kSlowPath | kAbandoned)) return CompeteTry::Undecided;
        if (state & kOwnerMask) {
            seen = state;
            return CompeteTry::Held;
        }
        if (object->state.compare_exchange_weak(state, (state | ownerValue(self)) & ~kCompetitorWoken,
                                                std::memory_order_acquire, std::memory_order_relaxed))
            return CompeteTry::Taken;
    }
}

void mutexAbandon(OwnableObject* object, ThreadRecord*) {
    MutexObject* mutex = static_cast<MutexObject*>(object);
    bool orphaned = false;
    {
        ObjectLock lock(*mutex);
        orphaned = (mutex->state.load(std::memory_order_relaxed) & kOrphaned) != 0;
        if (!orphaned) {
            mutex->recursions = 0;
            mutex->state.store(kAbandoned | kSlowPath, std::memory_order_relaxed);
            wakeWaiters(*mutex);
        }
    }
    if (orphaned) delete mutex;
}

void mutexDestroy(KernelObject* object) {
    MutexObject* mutex = asMutex(object);
    ThreadRecord* self = existingThreadRecord();
    uintptr_t owner = 0;
    {
        ObjectLock lock(*mutex);
        const uintptr_t state = mutex->state.load(std::memory_order_relaxed);
        owner = state & kOwnerMask;
        if (owner != 0 && owner != ownerValue(self)) {
            // Owned by another thread: that thread frees it (see the top of
            // the file).
            mutex->state.store(state | kOrphaned | kSlowPath, std::memory_order_relaxed);
            orphanOwned(reinterpret_cast<ThreadRecord*>(owner), mutex);
            return;
        }
    }
    if (owner != 0) unlinkOwned(self, mutex);
    delete mutex;
}

// The object's lock keeps the owner from letting go or ending meanwhile, so
// its record stays. Its thread id was written once, before the record went
// into any mutex; the lock-free take that put it here orders nothing for
// ThreadSanitizer, and what this read could miss on a weakly ordered machine
// is the id shown for a running owner, never the record itself.
__attribute__((no_sanitize("thread"))) void mutexDescribeWaited(KernelObject* object, BoardDescription& shown) {
    ObjectLock locked(*object);
    const uintptr_t owner = object->state.load(std::memory_order_relaxed) & kOwnerMask;
    if (!owner) return;
    shown.ownerTid = static_cast<int32_t>(reinterpret_cast<const ThreadRecord*>(owner)->threadId);
    shown.ownerPid = static_cast<int32_t>(getpid());
}

void mutexDescribeOwned(const KernelObject* object, BoardDescription& shown) {
    shown.count = static_cast<const MutexObject*>(object)->recursions + 1;
    shown.kind = static_cast<uint32_t>(zarvo_board::Kind::Mutex);
}

// The single wait on a cached handle, with the mutex's try inline.
DWORD waitForCachedMutex(KernelObject* object, DWORD milliseconds, ThreadRecord* self);

constexpr ObjectOps mutexOps = ObjectOpsBuilder()
                                   .isSignalled(mutexIsSignalled)
                                   .satisfy(mutexSatisfy)
                                   .acquired(mutexAcquired)
                                   .tryWaitFast(mutexTryWaitFast)
                                   .tryCompete(mutexTryCompete)
                                   .cachedSingleWait(waitForCachedMutex)
                                   .abandon(mutexAbandon)
                                   .destroy(mutexDestroy)
                                   .describeWaited(mutexDescribeWaited)
                                   .describeOwned(mutexDescribeOwned)
                                   .build();

// The release that has a waiter to wake, under the object's lock.
__attribute__((noinline)) void releaseAndWake(MutexObject* mutex) {
    ObjectLock lock(*mutex);
    const uintptr_t state = mutex->state.load(std::memory_order_relaxed);
    mutex->state.store(state & ~kOwnerMask, std::memory_order_relaxed);
    wakeWaiters(*mutex);
}

__attribute__((noinline)) BOOL notOwner() {
    setLastError(ERROR_NOT_OWNER);
    return FALSE;
}

// The owner's release up to its state word: false while the owner keeps
// the mutex (a recursive release).
inline __attribute__((always_inline)) bool letGo(MutexObject* mutex, ThreadRecord* self) {
    if (mutex->recursions != 0) {
        --mutex->recursions;
        return false;
    }
    unlinkOwned(self, mutex);
    return true;
}

// The owner's state word cleared after its last release; `state` is the
// word as last read. Lock-free unless a waiter has to be woken: with no
// waiters, or with one woken already that has not had its try yet.
__attribute__((noinline)) void clearOwner(MutexObject* mutex, uintptr_t state) {
    while (!(state & kSlowPath) && (!(state & kHasWaiters) || (state & kCompetitorWoken))) {
        if (mutex->state.compare_exchange_weak(state, state & ~kOwnerMask, std::memory_order_release,
                                               std::memory_order_relaxed))
            return;
    }
    releaseAndWake(mutex);
}

// The release of a mutex whose word, read as `state`, is not its owner's
// record alone: another owner, none, or a bit set.
__attribute__((noinline)) BOOL releaseFlaggedMutex(MutexObject* mutex, ThreadRecord* self, uintptr_t state) {
    if ((state & kOwnerMask) != ownerValue(self)) return notOwner();
    if (letGo(mutex, self)) clearOwner(mutex, state);
    return TRUE;
}

// Inline in ReleaseMutex's cached path: an uncontended release is this and
// one compare-and-swap. `self` is the calling thread's record, not null.
inline __attribute__((always_inline)) BOOL releaseMutex(MutexObject* mutex, ThreadRecord* self) {
    uintptr_t state = mutex->state.load(std::memory_order_relaxed);
    // The owner alone, no bit set, as when nobody else wants the mutex: the
    // word read here is the one to replace. A bit that a waiter set since
    // fails the exchange, which then leaves the word as it is now.
    if (state != ownerValue(self)) return releaseFlaggedMutex(mutex, self, state);
    if (letGo(mutex, self) &&
        !mutex->state.compare_exchange_strong(state, 0, std::memory_order_release, std::memory_order_relaxed))
        clearOwner(mutex, state);
    return TRUE;
}

// A handle not in the calling thread's cache, or not of a mutex.
__attribute__((noinline)) BOOL releaseMutexSlow(HANDLE handle, ThreadRecord* self) {
    HandleRef ref = referenceSingleHandle(handle);
    if (!ref) return FALSE;
    if (ref.get()->ops == &mutexOps) {
        // A thread without a record has never owned a mutex.
        if (!self) return notOwner();
        return releaseMutex(ref.as<MutexObject>(), self);
    }
    if (ref.get()->ops == &namedMutexOps) return releaseNamedMutex(ref.get());
    setLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

// The rest of a single wait on a cached handle whose mutex was not free with
// no bit set.
__attribute__((noinline)) DWORD waitForCachedFlaggedMutex(MutexObject* mutex, DWORD milliseconds, ThreadRecord* self,
                                                          uintptr_t state) {
    const FastWait fast = mutexTryWaitFlagged(mutex, self, state);
    if (fast == FastWait::Satisfied) return WAIT_OBJECT_0;
    return waitForCachedAfterTry(mutex, fast, milliseconds);
}

ZARVO_HOT_CALL DWORD waitForCachedMutex(KernelObject* object, DWORD milliseconds, ThreadRecord* self) {
    MutexObject* mutex = asMutex(object);
    uintptr_t state = 0;
    if (tookUncontended(mutex, self, state)) return WAIT_OBJECT_0;
    return waitForCachedFlaggedMutex(mutex, milliseconds, self, state);
}

}  // namespace

}  // namespace zarvo_posix

using namespace zarvo_posix;

extern "C" {

ZARVO_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    StopsHeldOff held;
    // An empty name makes an unnamed mutex, as on Windows.
    if (name && *name) return createNamedMutex(name, initialOwner);
    ThreadRecord* self = initialOwner ? currentThreadRecord() : nullptr;
    if (initialOwner && !self) {
        setOutOfMemory();
        return nullptr;
    }
    MutexObject* mutex = new (std::nothrow) MutexObject;
    HANDLE handle = insertNewObject(mutex);
    // Owned only once the handle exists, so that a failed creation leaves
    // nothing on the owner's list; nobody else can reach the mutex yet.
    if (handle && self) {
        mutex->state.store(ownerValue(self), std::memory_order_relaxed);
        becameOwner(mutex, self);
    }
    return handle;
}

ZARVO_API HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
    if (!nameToOpen(name)) return nullptr;
    StopsHeldOff held;
    return openNamedMutex(name);
}

ZARVO_HOT_CALL ZARVO_API BOOL ReleaseMutex(HANDLE handle) {
    // The owner has its handle at hand, as a rule: its cache's reference
    // keeps the object alive for the call.
    ThreadRecord* self = existingThreadRecord();
    if (self) {
        const CachedHandle* cached = cachedHandle(*self, handle);
        if (cached) {
            if (cached->ops == &mutexOps) return releaseMutex(asMutex(cached->object), self);
            // The cache's reference keeps a named mutex alive for the call too.
            if (cached->ops == &namedMutexOps) return releaseNamedMutex(cached->object);
        }
    }
    return releaseMutexSlow(handle, self);
}

}  // extern "C"
