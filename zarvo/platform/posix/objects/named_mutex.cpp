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
// thread next takes a mutex while owning another, or at its end. One that
// another process still holds stays owned until its owner thread ends (it
// can no longer release it) and is then abandoned, and the name stays held
// by this process until then.
//
// Ownership holds no reference on the object, so that a lock and its
// release count no references. The thread that closes the last handle
// while another thread owns the mutex never touches the owner's record (the
// owner's release takes no lock that would keep the record alive): it marks
// the object and tells every thread of the process (orphanOwnedByAnother).
// When the last reference goes while a thread owns the mutex, the owner
// frees the object when it lets go of it.
//
// The owner fields of the segment repeat who owns the mutex, for viewers.
//
// Handles of named mutexes enter the threads' handle caches: a cache entry
// only keeps the local object (and the page's mapping) for a while after
// the last handle went; the name goes with the last handle all the same.
//
// A wait on the mutex alone blocks in the kernel, in the shared mutex. A
// multiple wait that includes it sleeps on the page's wake word besides its
// own (futex_waitv): it sets the word's sleeper bit before it tries the
// mutex, and a release that finds the bit set wakes it. The death of an
// owner's process does not run a release: such a wait looks again at least
// once a second (wait_engine.cpp). Where the
// kernel lacks futex_waitv the wait polls the mutex every millisecond.
#include <zarvo/core/internal/wait_board.h>
#include <zarvo/platform/posix/base/futex.h>
#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/kernel/thread_record.h>
#include <zarvo/platform/posix/kernel/wait_engine.h>
#include <zarvo/platform/posix/names/named_object.h>
#include <zarvo/platform/posix/objects/named_mutex.h>

#include <errno.h>
#include <limits.h>
#include <unistd.h>
#include <time.h>

#include <new>

namespace zarvo_posix {

namespace {

// The named mutex's own part of its page's object area: the process-shared
// robust mutex that decides the owner among all processes. The owner's
// record and the wake word beside it are the page's (ObjectArea).
struct SharedMutexState {
    pthread_mutex_t mutex;
};
static_assert(sizeof(SharedMutexState) <= kKindAreaSize && alignof(SharedMutexState) <= 8,
              "a named mutex's own state fits its kind's area");

inline pthread_mutex_t* sharedMutex(ObjectArea* area) {
    return &reinterpret_cast<SharedMutexState*>(area->kindArea)->mutex;
}

struct NamedMutexObject : OwnableObject {
    explicit NamedMutexObject(NamedEntry* nameEntry)
        : OwnableObject(&namedMutexOps),
          entry(nameEntry),
          shared(&namedEntryView(nameEntry).segment->object),
          processId(namedEntryView(nameEntry).pid) {}
    NamedEntry* const entry;
    ObjectArea* const shared;
    const pid_t processId;  // of the process that opened the name
    // Owner-local; atomic because the sanitizer cannot see the ordering that
    // the shared mutex gives between owners.
    std::atomic<uint32_t> count{0};
    // Released by every unlock and acquired after every lock, so that the
    // in-process ordering between owners is visible to ThreadSanitizer.
    std::atomic<uint32_t> handoffs{0};
    bool claimAbandoned = false;  // owner-local
    // No reference is left while a thread owns it (or leaves it in its
    // abandon): that thread frees it once it let go. Under the object's lock.
    bool referencesGone ZARVO_GUARDED_BY(lock) = false;
    // Owners' abandons that have let go of the mutex and still use the
    // object: more than one when a thread took it from an ending owner and
    // ended in turn before that owner was done.
    uint32_t ownersLeaving ZARVO_GUARDED_BY(lock) = 0;
};

NamedMutexObject* asNamed(KernelObject* object) { return static_cast<NamedMutexObject*>(object); }

// The tests' seam (zarvo_posix_between_named_close_and_keep).
std::atomic<void (*)()> afterOwnerRead{nullptr};

// The state word holds the owner's ThreadRecord, 0 while no thread of this
// process owns the mutex; written by the owner only. Other threads compare
// it and never follow it.
bool ownedBy(const NamedMutexObject* mutex, const ThreadRecord* self) {
    return mutex->state.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(self);
}

// What follows the release of the shared mutex on this thread: the unlock's
// store against a store that another thread made before its load (a
// waiter's sleeper bit before its try, a kept name's mark before its look
// at the owner), so that one of the two sees the other. On x86 the unlock
// is a locked instruction, which orders them already.
inline void fenceAfterUnlock() {
#if defined(__x86_64__) || defined(__i386__)
    std::atomic_signal_fence(std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// The owner's record in the segment, for viewers, written by the owner only
// (holding the shared mutex), so the sequence needs no read-modify-write: a
// sequence lock whose writer stores the odd sequence, then the fields and
// the even sequence with release, all plain stores where stores keep their
// order (x86). A viewer that reads any field (with acquire) sees the odd
// sequence too.
struct OwnerRecordChange {
    explicit OwnerRecordChange(ObjectArea* changed)
        : shared(changed), sequence(changed->ownerSequence.load(std::memory_order_relaxed) + 1) {
        shared->ownerSequence.store(sequence, std::memory_order_relaxed);
    }
    ~OwnerRecordChange() { shared->ownerSequence.store(sequence + 1, std::memory_order_release); }
    OwnerRecordChange(const OwnerRecordChange&) = delete;
    OwnerRecordChange& operator=(const OwnerRecordChange&) = delete;
    ObjectArea* const shared;
    const uint32_t sequence;
};

void recordOwner(NamedMutexObject* mutex, pid_t pid, pid_t tid, uint32_t count) {
    ObjectArea* shared = mutex->shared;
    OwnerRecordChange change(shared);
    shared->ownerPid.store(pid, std::memory_order_release);
    shared->ownerTid.store(tid, std::memory_order_release);
    shared->ownerCount.store(count, std::memory_order_release);
}

// A free mutex's record is its owner's process id 0; viewers read the
// thread and the count of an owner only. Two stores fewer while the shared
// mutex is still held.
void recordNoOwner(NamedMutexObject* mutex) {
    OwnerRecordChange change(mutex->shared);
    mutex->shared->ownerPid.store(0, std::memory_order_release);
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
        pthread_mutex_consistent(sharedMutex(mutex->shared));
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
    linkOwned(self, mutex);
    return abandoned;
}

// Wakes the multiple waits that sleep on the mutex's wake word, in any
// process: the release that finds the sleeper bit set clears it.
__attribute__((noinline)) void wakeSleepers(ObjectArea* shared, uint32_t seen) {
    while ((seen & 1) && !shared->wakeWord.compare_exchange_weak(seen, seen + 1, std::memory_order_release,
                                                                 std::memory_order_relaxed)) {
    }
    futexWakeShared(shared->wakeWord, INT_MAX);
}

// The owner lets the shared mutex go; `self` has unlinked the mutex from its
// owned list already. Then, on the same thread, ownerGone.
void letGo(NamedMutexObject* mutex, bool asAbandoned) {
    recordNoOwner(mutex);
    mutex->count.store(0, std::memory_order_relaxed);
    mutex->state.store(0, std::memory_order_relaxed);
    if (asAbandoned) mutex->shared->abandonedPending.store(1, std::memory_order_relaxed);
    // Only the owner writes it: a store, not a read-modify-write.
    mutex->handoffs.store(mutex->handoffs.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    ObjectArea* shared = mutex->shared;
    pthread_mutex_unlock(sharedMutex(shared));
    fenceAfterUnlock();
    const uint32_t seen = shared->wakeWord.load(std::memory_order_relaxed);
    if (seen & 1) wakeSleepers(shared, seen);
}

// After the owner let go: a name kept for the owner goes with it. The
// caller holds a reference to the object.
void ownerGone(NamedMutexObject* mutex) {
    if (namedNameKept(mutex->entry)) namedKeptNameDone(mutex->entry);
}

// After a try that found the mutex held.
int lockShared(NamedMutexObject* mutex, const Deadline& deadline) {
    pthread_mutex_t* shared = sharedMutex(mutex->shared);
    if (deadline.isInfinite()) return pthread_mutex_lock(shared);
    if (deadline.hasPassed()) return EBUSY;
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

__attribute__((noinline)) DWORD waitFailed() {
    setLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

DWORD afterLock(NamedMutexObject* mutex, ThreadRecord* self, int result) {
    if (result == 0 || result == EOWNERDEAD) return tookShared(mutex, self, result) ? WAIT_ABANDONED : WAIT_OBJECT_0;
    if (result == ETIMEDOUT || result == EBUSY) return static_cast<DWORD>(WAIT_TIMEOUT);
    return waitFailed();
}

// A single wait tries the mutex first: the deadline (and the clock) only
// matter when it is held, and then `waitHeld` waits for it.
template <typename WaitHeld>
inline DWORD waitSingle(NamedMutexObject* mutex, ThreadRecord* self, WaitHeld waitHeld) {
    if (!namedEntryLive(mutex->entry)) return waitFailed();
    if (ownedBy(mutex, self)) {
        addRecursion(mutex);
        return WAIT_OBJECT_0;
    }
    int result = pthread_mutex_trylock(sharedMutex(mutex->shared));
    if (result == EBUSY) result = waitHeld();
    return afterLock(mutex, self, result);
}

DWORD namedMutexWaitSingle(KernelObject* object, ThreadRecord* self, const Deadline& deadline) {
    NamedMutexObject* mutex = asNamed(object);
    return waitSingle(mutex, self, [mutex, &deadline] { return lockShared(mutex, deadline); });
}

// A fork's copy never counts as free: the parent's state is not the child's.
Claim namedMutexTryClaim(KernelObject* object, ThreadRecord* self) {
    NamedMutexObject* mutex = asNamed(object);
    if (!namedEntryLive(mutex->entry)) return Claim::NotFree;
    if (ownedBy(mutex, self)) {
        addRecursion(mutex);
        return Claim::Taken;
    }
    int result = pthread_mutex_trylock(sharedMutex(mutex->shared));
    if (result != 0 && result != EOWNERDEAD) return Claim::NotFree;
    return tookShared(mutex, self, result) ? Claim::TakenAbandoned : Claim::Taken;
}

// Sets the sleeper bit of the mutex's wake word, before the try that the
// caller makes next, and gives the word with its value after the setting.
std::atomic<uint32_t>* namedMutexWatch(KernelObject* object, uint32_t& value) {
    NamedMutexObject* mutex = asNamed(object);
    // A fork's copy is never free: nothing to watch.
    if (!namedEntryLive(mutex->entry)) return nullptr;
    std::atomic<uint32_t>& word = mutex->shared->wakeWord;
    value = word.fetch_or(1, std::memory_order_seq_cst) | 1;
    return &word;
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

void freeNamedMutex(NamedMutexObject* mutex) {
    namedObjectDestroyed(mutex->entry);
    delete mutex;
}

// Released as abandoned at once, rather than when the kernel sees the thread
// go, also when the name was given up meanwhile (orphaned: nobody sees the
// abandonment then). A fork's copy is only dropped: the parent's thread owns
// the original. Under the object's lock, the let-go and the last
// reference's going decide who frees the object. The lock alone: lockObject
// would mark the state word, which holds the owner here.
void namedMutexAbandon(OwnableObject* object, ThreadRecord*) {
    NamedMutexObject* mutex = static_cast<NamedMutexObject*>(object);
    {
        LayerLockGuard guard(mutex->lock);
        if (namedEntryLive(mutex->entry)) {
            letGo(mutex, true);
        } else {
            mutex->state.store(0, std::memory_order_relaxed);
        }
        // Until ownerGone is done, a last reference that goes leaves the
        // object to the last of the leaving owners.
        ++mutex->ownersLeaving;
    }
    ownerGone(mutex);
    bool freeIt = false;
    {
        LayerLockGuard guard(mutex->lock);
        --mutex->ownersLeaving;
        // Another thread may own it again by now, or be leaving it still:
        // then that one frees it.
        freeIt = mutex->referencesGone && mutex->state.load(std::memory_order_relaxed) == 0 &&
                 mutex->ownersLeaving == 0;
    }
    if (freeIt) freeNamedMutex(mutex);
}

void namedMutexHandleClosed(KernelObject* object) {
    NamedMutexObject* mutex = asNamed(object);
    const uintptr_t owner = mutex->state.load(std::memory_order_seq_cst);
    const bool live = namedEntryLive(mutex->entry);
    if (void (*hook)() = afterOwnerRead.load(std::memory_order_acquire)) hook();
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
        return;
    }
    // Owned by another thread here: that thread lets go of it (see
    // linkOwned). If it let go meanwhile, the mark does nothing.
    orphanOwnedByAnother(mutex);
}

// While a thread owns the mutex, that thread frees it once it let go (see
// namedMutexAbandon); no handle is left to release it otherwise.
void namedMutexDestroy(KernelObject* object) {
    NamedMutexObject* mutex = asNamed(object);
    {
        LayerLockGuard guard(mutex->lock);
        if (mutex->state.load(std::memory_order_relaxed) != 0 || mutex->ownersLeaving != 0) {
            mutex->referencesGone = true;
            return;
        }
    }
    freeNamedMutex(mutex);
}

// The single wait on a handle of the thread's handle cache.
ZARVO_HOT_CALL DWORD waitForCachedNamedMutex(KernelObject* object, DWORD milliseconds, ThreadRecord* self) {
    NamedMutexObject* mutex = asNamed(object);
    return waitSingle(mutex, self, [mutex, milliseconds] {
        return milliseconds == 0 ? EBUSY : lockShared(mutex, Deadline::afterMilliseconds(milliseconds));
    });
}

// A named mutex is the same object in every process: its board key is a
// hash of its name.
void describeNamedKey(const NamedMutexObject* mutex, BoardDescription& shown) {
    const SharedSegment* segment = namedEntryView(mutex->entry).segment;
    uint64_t hash = 14695981039346656037ull;
    const uint32_t length = segment->keyLength < sizeof segment->key ? segment->keyLength : sizeof segment->key;
    for (uint32_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(segment->key[i])) * 1099511628211ull;
    shown.key = hash;
    shown.named = true;
}

// The owner as the shared page records it.
void namedMutexDescribeWaited(KernelObject* object, BoardDescription& shown) {
    const NamedMutexObject* mutex = asNamed(object);
    describeNamedKey(mutex, shown);
    shown.ownerPid = mutex->shared->ownerPid.load(std::memory_order_acquire);
    shown.ownerTid = shown.ownerPid ? mutex->shared->ownerTid.load(std::memory_order_acquire) : 0;
}

void namedMutexDescribeOwned(const KernelObject* object, BoardDescription& shown) {
    const NamedMutexObject* mutex = static_cast<const NamedMutexObject*>(object);
    describeNamedKey(mutex, shown);
    shown.count = mutex->count.load(std::memory_order_relaxed);
    shown.kind = static_cast<uint32_t>(zarvo_board::Kind::NamedMutex);
}

}  // namespace

// Polled, never parked on: the engine asks tryClaim instead of isSignalled.
constexpr ObjectOps namedMutexOps = ObjectOpsBuilder()
                                        .isSignalled(neverSignalled)
                                        .satisfy(consumesNothing)
                                        .waitSingle(namedMutexWaitSingle)
                                        .tryClaim(namedMutexTryClaim)
                                        .unclaim(namedMutexUnclaim)
                                        .watch(namedMutexWatch)
                                        .cachedSingleWait(waitForCachedNamedMutex)
                                        .abandon(namedMutexAbandon)
                                        .handleClosed(namedMutexHandleClosed)
                                        .destroy(namedMutexDestroy)
                                        .describeWaited(namedMutexDescribeWaited)
                                        .describeOwned(namedMutexDescribeOwned)
                                        .build();

namespace {

// A new page's mutex, taken by the calling thread for an initial owner.
bool initMutexArea(ObjectArea& area, bool lockIfCreated) {
    pthread_mutex_t* mutex = sharedMutex(&area);
    return initSharedMutex(mutex, PTHREAD_MUTEX_ERRORCHECK) && (!lockIfCreated || pthread_mutex_lock(mutex) == 0);
}

void undoMutexArea(ObjectArea& area, bool lockIfCreated) {
    if (lockIfCreated) pthread_mutex_unlock(sharedMutex(&area));
}

constexpr NamedKind namedMutexKind{&namedMutexOps, {SegmentKind::Mutex, initMutexArea, undoMutexArea}};

struct MutexRequest {
    bool initialOwner;
};

KernelObject* makeNamedMutex(NamedEntry* entry, bool created, void* context) {
    const MutexRequest* request = static_cast<const MutexRequest*>(context);
    NamedMutexObject* mutex = new (std::nothrow) NamedMutexObject(entry);
    if (!mutex) return nullptr;
    // Its destruction only unmaps the page: handle caches may keep it.
    mutex->cacheable = true;
    if (created && request->initialOwner) tookShared(mutex, currentThreadRecord(), 0);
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
    return openNamedObject(name, namedMutexKind, makeNamedMutex, &request, initialOwner != FALSE);
}

HANDLE openNamedMutex(LPCSTR name) {
    MutexRequest request{false};
    return openNamedObject(name, namedMutexKind, makeNamedMutex, &request, false, true);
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

}  // namespace zarvo_posix

// For tests linked with the static library, never exported: `hook` runs on
// the thread that closes the last handle of a named mutex, after it read the
// owner and before it decides whether the name stays for that owner, where a
// test lets the owner go. Null removes it.
extern "C" void zarvo_posix_between_named_close_and_keep(void (*hook)()) {
    zarvo_posix::afterOwnerRead.store(hook, std::memory_order_release);
}
