// Named mutexes. Across processes the owner is a process-shared robust
// pthread mutex in the name's segment: the kernel marks it when its owning
// thread or process dies, and the next locker sees EOWNERDEAD, which is
// WAIT_ABANDONED. In this process one local object per name keeps the owner
// thread and the recursion count on top, so ownership is per thread and
// recursive as on Windows.
//
// Closing the last handle of this process gives the object up with its name
// as on Windows, however it is owned. A mutex that this process owns is let
// go when no other process holds the name (nobody can see it any more): at
// once when the closing thread owns it, else by its owner thread when that
// thread next takes a mutex while owning another, or at its end. One that another process
// still holds stays owned until its owner thread ends (it can no longer
// release it) and is then abandoned, and the name stays held by this process
// until then.
//
// The owner fields of the segment repeat who owns the mutex, for viewers.
//
// No in-process event tells of a release by another process, so in a
// multiple wait with other objects a named mutex is polled every millisecond;
// a wait on it alone blocks in the kernel.
#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/kernel/board_view.h>
#include <zarvo/platform/posix/kernel/thread_record.h>
#include <zarvo/platform/posix/names/named_object.h>

#include <errno.h>
#include <unistd.h>
#include <time.h>

#include <new>

namespace zarvo_posix {

namespace {

extern const ObjectOps namedMutexOps;

struct NamedMutexObject : OwnableObject {
    explicit NamedMutexObject(NamedEntry* nameEntry)
        : OwnableObject(&namedMutexOps),
          entry(nameEntry),
          shared(namedMutexState(nameEntry)),
          processId(namedEntryView(nameEntry).pid) {}
    NamedEntry* const entry;
    SharedMutexState* const shared;
    const pid_t processId;  // of the process that opened the name
    // Owner-local; atomic because the sanitizer cannot see the ordering that
    // the shared mutex gives between owners.
    std::atomic<uint32_t> count{0};
    // Released by every unlock and acquired after every lock, so that the
    // in-process ordering between owners is visible to ThreadSanitizer.
    std::atomic<uint32_t> handoffs{0};
    bool claimAbandoned = false;  // owner-local
};

NamedMutexObject* asNamed(KernelObject* object) { return static_cast<NamedMutexObject*>(object); }

bool ownedBy(const NamedMutexObject* mutex, const ThreadRecord* self) {
    return mutex->state.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(self);
}

// The owner's record in the segment, for viewers, written by the owner only
// (holding the shared mutex), so the sequence needs no read-modify-write. The
// fields are stored with release, so that a viewer that reads one of them
// also sees the odd sequence stored before it.
struct OwnerRecordChange {
    explicit OwnerRecordChange(SharedMutexState* changed)
        : shared(changed), sequence(changed->ownerSequence.load(std::memory_order_relaxed) + 1) {
        shared->ownerSequence.store(sequence, std::memory_order_relaxed);
    }
    ~OwnerRecordChange() { shared->ownerSequence.store(sequence + 1, std::memory_order_release); }
    OwnerRecordChange(const OwnerRecordChange&) = delete;
    OwnerRecordChange& operator=(const OwnerRecordChange&) = delete;
    SharedMutexState* const shared;
    const uint32_t sequence;
};

void recordOwner(NamedMutexObject* mutex, pid_t pid, pid_t tid, uint32_t count) {
    SharedMutexState* shared = mutex->shared;
    OwnerRecordChange change(shared);
    shared->ownerPid.store(pid, std::memory_order_release);
    shared->ownerTid.store(tid, std::memory_order_release);
    shared->ownerCount.store(count, std::memory_order_release);
}

void countChanged(NamedMutexObject* mutex, uint32_t count) {
    OwnerRecordChange change(mutex->shared);
    mutex->shared->ownerCount.store(count, std::memory_order_release);
}

void addRecursion(NamedMutexObject* mutex) {
    countChanged(mutex, mutex->count.fetch_add(1, std::memory_order_relaxed) + 1);
}

// After the shared mutex was locked (result 0 or EOWNERDEAD).
bool tookShared(NamedMutexObject* mutex, ThreadRecord* self, int result) {
    bool abandoned = result == EOWNERDEAD;
    if (abandoned) {
        pthread_mutex_consistent(&mutex->shared->mutex);
        // The dead owner may have stopped inside its record.
        if (mutex->shared->ownerSequence.load(std::memory_order_relaxed) & 1)
            mutex->shared->ownerSequence.fetch_add(1, std::memory_order_release);
    }
    if (mutex->shared->abandonedPending.load(std::memory_order_relaxed)) {
        mutex->shared->abandonedPending.store(0, std::memory_order_relaxed);
        abandoned = true;
    }
    mutex->handoffs.load(std::memory_order_acquire);
    mutex->state.store(reinterpret_cast<uintptr_t>(self), std::memory_order_relaxed);
    mutex->count.store(1, std::memory_order_relaxed);
    mutex->claimAbandoned = abandoned;
    recordOwner(mutex, mutex->processId, static_cast<pid_t>(self->threadId), 1);
    mutex->retain();
    linkOwned(self, mutex);
    return abandoned;
}

// The owner lets the shared mutex go; `self` has unlinked the mutex from its
// owned list already. The owner's reference stays for the caller to drop.
void letGo(NamedMutexObject* mutex, bool asAbandoned) {
    recordOwner(mutex, 0, 0, 0);
    mutex->count.store(0, std::memory_order_relaxed);
    mutex->state.store(0, std::memory_order_seq_cst);
    if (asAbandoned) mutex->shared->abandonedPending.store(1, std::memory_order_relaxed);
    // Only the owner writes it: a store, not a read-modify-write.
    mutex->handoffs.store(mutex->handoffs.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    pthread_mutex_unlock(&mutex->shared->mutex);
}

// After the owner let go: a name kept for the owner goes with it.
void ownerGone(NamedMutexObject* mutex) {
    if (namedNameKept(mutex->entry)) namedKeptNameDone(mutex->entry);
    mutex->release();
}

int lockShared(NamedMutexObject* mutex, const Deadline& deadline) {
    pthread_mutex_t* shared = &mutex->shared->mutex;
    if (deadline.isInfinite()) return pthread_mutex_lock(shared);
    if (deadline.hasPassed()) return pthread_mutex_trylock(shared);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer follows pthread_mutex_trylock fully (EOWNERDEAD too),
    // but neither the clock-taking timed lock nor an abandoned timed lock:
    // under it, bounded waits poll.
    for (;;) {
        int result = pthread_mutex_trylock(shared);
        if (result != EBUSY) return result;
        if (deadline.hasPassed()) return ETIMEDOUT;
        timespec step{0, 1000000L};
        nanosleep(&step, nullptr);
    }
#else
    return pthread_mutex_clocklock(shared, CLOCK_MONOTONIC, &deadline.when());
#endif
}

DWORD namedMutexWaitSingle(KernelObject* object, ThreadRecord* self, const Deadline& deadline) {
    NamedMutexObject* mutex = asNamed(object);
    if (!namedEntryLive(mutex->entry)) {
        setLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (ownedBy(mutex, self)) {
        addRecursion(mutex);
        return WAIT_OBJECT_0;
    }
    int result = lockShared(mutex, deadline);
    if (result == 0 || result == EOWNERDEAD) return tookShared(mutex, self, result) ? WAIT_ABANDONED : WAIT_OBJECT_0;
    if (result == ETIMEDOUT || result == EBUSY) return static_cast<DWORD>(WAIT_TIMEOUT);
    setLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

// A fork's copy never counts as free: the parent's state is not the child's.
Claim namedMutexTryClaim(KernelObject* object, ThreadRecord* self) {
    NamedMutexObject* mutex = asNamed(object);
    if (!namedEntryLive(mutex->entry)) return Claim::NotFree;
    if (ownedBy(mutex, self)) {
        addRecursion(mutex);
        return Claim::Taken;
    }
    int result = pthread_mutex_trylock(&mutex->shared->mutex);
    if (result != 0 && result != EOWNERDEAD) return Claim::NotFree;
    return tookShared(mutex, self, result) ? Claim::TakenAbandoned : Claim::Taken;
}

void namedMutexUnclaim(KernelObject* object, ThreadRecord* self) {
    NamedMutexObject* mutex = asNamed(object);
    uint32_t count = mutex->count.load(std::memory_order_relaxed);
    if (count > 1) {
        mutex->count.store(count - 1, std::memory_order_relaxed);
        countChanged(mutex, count - 1);
        return;
    }
    // The claim is undone; an abandonment it found stays for the next.
    unlinkOwned(self, mutex);
    letGo(mutex, mutex->claimAbandoned);
    ownerGone(mutex);
}

// Released as abandoned at once, rather than when the kernel sees the thread
// go. A fork's copy is only dropped: the parent's thread owns the original.
void namedMutexAbandon(OwnableObject* object, ThreadRecord*) {
    NamedMutexObject* mutex = static_cast<NamedMutexObject*>(object);
    if (namedEntryLive(mutex->entry)) {
        // Under the object's lock, which a thread that orphans the mutex
        // holds: this thread's record outlives that (thread_record.h). The
        // lock alone: lockObject would mark the state word, which holds the
        // owner here.
        LayerLockGuard guard(mutex->lock);
        letGo(mutex, true);
    }
    ownerGone(mutex);
}

void namedMutexHandleClosed(KernelObject* object) {
    NamedMutexObject* mutex = asNamed(object);
    const uintptr_t owner = mutex->state.load(std::memory_order_seq_cst);
    const bool live = namedEntryLive(mutex->entry);
    NameClosed closed = namedHandleClosed(mutex->entry, live && owner != 0);
    if (closed == NameClosed::Kept) {
        // The owner may have let go before the name was marked kept.
        if (mutex->state.load(std::memory_order_seq_cst) == 0) namedKeptNameDone(mutex->entry);
        return;
    }
    if (closed != NameClosed::GivenUp || !live || owner == 0) return;
    // No process holds the name any more: the object goes, and its
    // ownership with it.
    ThreadRecord* self = existingThreadRecord();
    if (self && owner == reinterpret_cast<uintptr_t>(self)) {
        unlinkOwned(self, mutex);
        letGo(mutex, false);
        mutex->release();
        return;
    }
    // Owned by another thread here: that thread frees it (see linkOwned).
    LayerLockGuard guard(mutex->lock);
    const uintptr_t current = mutex->state.load(std::memory_order_relaxed);
    if (current != 0) orphanOwned(reinterpret_cast<ThreadRecord*>(current), mutex);
}

void namedMutexDestroy(KernelObject* object) {
    NamedMutexObject* mutex = asNamed(object);
    namedObjectDestroyed(mutex->entry);
    delete mutex;
}

// Polled, never parked on: the engine asks tryClaim instead of isSignalled.
constexpr ObjectOps namedMutexOps = ObjectOpsBuilder(ObjectKind::NamedMutex)
                                        .isSignalled(neverSignalled)
                                        .satisfy(consumesNothing)
                                        .waitSingle(namedMutexWaitSingle)
                                        .tryClaim(namedMutexTryClaim)
                                        .unclaim(namedMutexUnclaim)
                                        .abandon(namedMutexAbandon)
                                        .handleClosed(namedMutexHandleClosed)
                                        .destroy(namedMutexDestroy)
                                        .build();

struct MutexRequest {
    bool initialOwner;
};

KernelObject* makeNamedMutex(NamedEntry* entry, bool created, void* context) {
    const MutexRequest* request = static_cast<const MutexRequest*>(context);
    NamedMutexObject* mutex = new (std::nothrow) NamedMutexObject(entry);
    if (mutex && created && request->initialOwner) tookShared(mutex, currentThreadRecord(), 0);
    return mutex;
}

}  // namespace

HANDLE createNamedMutex(LPCSTR name, BOOL initialOwner) {
    ThreadRecord* self = initialOwner ? currentThreadRecord() : nullptr;
    if (initialOwner && !self) {
        setOutOfMemory();
        return nullptr;
    }
    MutexRequest request{initialOwner != FALSE};
    return openNamedObject(name, ObjectKind::NamedMutex, makeNamedMutex, &request, initialOwner != FALSE);
}

HANDLE openNamedMutex(LPCSTR name) {
    MutexRequest request{false};
    return openNamedObject(name, ObjectKind::NamedMutex, makeNamedMutex, &request, false, true);
}

BOOL releaseNamedMutex(KernelObject* object) {
    NamedMutexObject* mutex = asNamed(object);
    if (!namedEntryLive(mutex->entry)) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ThreadRecord* self = existingThreadRecord();
    if (!self || !ownedBy(mutex, self)) {
        setLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    uint32_t count = mutex->count.load(std::memory_order_relaxed);
    if (count > 1) {
        mutex->count.store(count - 1, std::memory_order_relaxed);
        countChanged(mutex, count - 1);
        return TRUE;
    }
    unlinkOwned(self, mutex);
    letGo(mutex, false);
    ownerGone(mutex);
    return TRUE;
}

uint64_t namedMutexKeyForBoard(const KernelObject* object) {
    const SharedSegment* segment = namedEntryView(static_cast<const NamedMutexObject*>(object)->entry).segment;
    uint64_t hash = 14695981039346656037ull;
    const uint32_t length = segment->keyLength < sizeof segment->key ? segment->keyLength : sizeof segment->key;
    for (uint32_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(segment->key[i])) * 1099511628211ull;
    return hash;
}

void namedMutexOwnerForBoard(const KernelObject* object, int32_t& ownerPid, int32_t& ownerTid) {
    const SharedMutexState* shared = static_cast<const NamedMutexObject*>(object)->shared;
    ownerPid = shared->ownerPid.load(std::memory_order_acquire);
    ownerTid = ownerPid ? shared->ownerTid.load(std::memory_order_acquire) : 0;
}

uint32_t namedMutexCountForBoard(const KernelObject* object) {
    return static_cast<const NamedMutexObject*>(object)->count.load(std::memory_order_relaxed);
}

}  // namespace zarvo_posix
