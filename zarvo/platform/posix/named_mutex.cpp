// Named mutexes. Across processes the owner is a process-shared robust
// pthread mutex in the name's segment: the kernel marks it when its owning
// thread or process dies, and the next locker sees EOWNERDEAD, which is
// WAIT_ABANDONED. In this process one local object per name keeps the owner
// thread and the recursion count on top, so ownership is per thread and
// recursive as on Windows.
//
// No in-process event tells of a release by another process, so in a
// multiple wait with other objects a named mutex is polled every millisecond;
// a wait on it alone blocks in the kernel.
#include <zarvo/platform/posix/named_object.h>

#include <errno.h>
#include <time.h>

#include <new>

namespace zarvo_posix {

namespace {

extern const ObjectOps namedMutexOps;

struct NamedMutexObject : OwnableObject {
    explicit NamedMutexObject(NamedEntry* nameEntry)
        : OwnableObject(&namedMutexOps), entry(nameEntry), shared(namedSharedState(nameEntry)) {}
    NamedEntry* const entry;
    SharedState* const shared;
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

// After the shared mutex was locked (result 0 or EOWNERDEAD).
bool tookShared(NamedMutexObject* mutex, ThreadRecord* self, int result) {
    bool abandoned = result == EOWNERDEAD;
    if (abandoned) pthread_mutex_consistent(&mutex->shared->mutex);
    if (mutex->shared->abandonedPending) {
        mutex->shared->abandonedPending = 0;
        abandoned = true;
    }
    mutex->handoffs.load(std::memory_order_acquire);
    mutex->state.store(reinterpret_cast<uintptr_t>(self), std::memory_order_relaxed);
    mutex->count.store(1, std::memory_order_relaxed);
    mutex->claimAbandoned = abandoned;
    mutex->retain();
    linkOwned(self, mutex);
    return abandoned;
}

// `self` has unlinked the mutex from its owned list already.
void giveUpShared(NamedMutexObject* mutex, bool asAbandoned) {
    mutex->count.store(0, std::memory_order_relaxed);
    mutex->state.store(0, std::memory_order_relaxed);
    if (asAbandoned) mutex->shared->abandonedPending = 1;
    mutex->handoffs.fetch_add(1, std::memory_order_release);
    pthread_mutex_unlock(&mutex->shared->mutex);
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
    if (ownedBy(mutex, self)) {
        mutex->count.fetch_add(1, std::memory_order_relaxed);
        return WAIT_OBJECT_0;
    }
    int result = lockShared(mutex, deadline);
    if (result == 0 || result == EOWNERDEAD) return tookShared(mutex, self, result) ? WAIT_ABANDONED : WAIT_OBJECT_0;
    if (result == ETIMEDOUT || result == EBUSY) return static_cast<DWORD>(WAIT_TIMEOUT);
    setLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

int namedMutexTryClaim(KernelObject* object, ThreadRecord* self) {
    NamedMutexObject* mutex = asNamed(object);
    if (ownedBy(mutex, self)) {
        mutex->count.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    int result = pthread_mutex_trylock(&mutex->shared->mutex);
    if (result != 0 && result != EOWNERDEAD) return 0;
    return tookShared(mutex, self, result) ? 2 : 1;
}

void namedMutexUnclaim(KernelObject* object, ThreadRecord* self) {
    NamedMutexObject* mutex = asNamed(object);
    if (mutex->count.load(std::memory_order_relaxed) > 1) {
        mutex->count.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    // The claim is undone; an abandonment it found stays for the next.
    unlinkOwned(self, mutex);
    giveUpShared(mutex, mutex->claimAbandoned);
}

void namedMutexAbandon(OwnableObject* object, ThreadRecord*) {
    // Released as abandoned at once, rather than when the kernel sees the
    // thread go.
    giveUpShared(static_cast<NamedMutexObject*>(object), true);
}

void namedMutexHandleClosed(KernelObject* object) { namedHandleClosed(asNamed(object)->entry); }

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

BOOL releaseNamedMutex(KernelObject* object) {
    NamedMutexObject* mutex = asNamed(object);
    ThreadRecord* self = existingThreadRecord();
    if (!self || !ownedBy(mutex, self)) {
        setLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (mutex->count.load(std::memory_order_relaxed) > 1) {
        mutex->count.fetch_sub(1, std::memory_order_relaxed);
        return TRUE;
    }
    unlinkOwned(self, mutex);
    giveUpShared(mutex, false);
    return TRUE;
}

}  // namespace zarvo_posix
