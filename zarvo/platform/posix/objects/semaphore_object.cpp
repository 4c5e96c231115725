// Semaphores. The state word holds the count (shifted past the engine's
// slow-path bit): an uncontended wait or release is one compare-and-swap.
//
// A named semaphore is shared by name within this process and reserves its
// name with its kind among all processes of the user; its count is not
// shared with other processes.
#include <zarvo/platform/posix/kernel/wait_engine.h>
#include <zarvo/platform/posix/objects/local_object.h>

namespace zarvo_posix {

namespace {

// With a shift of 1, a count of 3 is stored as 6 and one unit is 2, which leaves bit 0 free for
// the engine's flag.
constexpr unsigned kCountShift = 1;
constexpr uintptr_t kOne = uintptr_t(1) << kCountShift;

// Declared ahead of its definition because the constructor below takes its address, while the
// table itself is built from the finished type.
extern const ObjectOps semaphoreOps;

struct SemaphoreObject : LocalObject {
    struct Settings {
        LONG initial;
        LONG maximum;
    };
    explicit SemaphoreObject(const Settings& settings) : LocalObject(&semaphoreOps), maximum(settings.maximum) {
        state.store(static_cast<uintptr_t>(settings.initial) << kCountShift, std::memory_order_relaxed);
    }
    const LONG maximum;
};

uintptr_t countOf(uintptr_t state) { return state >> kCountShift; }

bool semaphoreIsSignalled(const KernelObject* object, const ThreadRecord*) {
    return countOf(object->state.load(std::memory_order_relaxed)) > 0;
}

// Subtracts without testing for zero, so it may run only once semaphoreIsSignalled has held under
// the same lock; at zero the word would wrap to a huge count.
bool semaphoreSatisfy(KernelObject* object, ThreadRecord*) {
    object->state.fetch_sub(kOne, std::memory_order_relaxed);
    return false;
}

// A zero count is reported even when the slow-path bit is set. A failed exchange reloads the
// state, so both tests run again on the fresh value. Acquire on success pairs with the release in
// addCount, so the waiter sees what the releaser wrote before.
FastWait semaphoreTryWaitFast(KernelObject* object, ThreadRecord*) {
    uintptr_t state = object->state.load(std::memory_order_acquire);
    for (;;) {
        if (countOf(state) == 0) return FastWait::NotSignalled;
        if (state & kSlowPath) return FastWait::Undecided;
        if (object->state.compare_exchange_weak(state, state - kOne, std::memory_order_acquire,
                                                std::memory_order_relaxed))
            return FastWait::Satisfied;
    }
}

constexpr ObjectOps semaphoreOps = localObjectOps<SemaphoreObject>()
                                       .isSignalled(semaphoreIsSignalled)
                                       .satisfy(semaphoreSatisfy)
                                       .tryWaitFast(semaphoreTryWaitFast)
                                       .build();
constexpr NamedKind namedSemaphore{&semaphoreOps, {SegmentKind::Semaphore}};

// Adds `count` unless that passes the maximum; the previous count on success.
bool addCount(SemaphoreObject* semaphore, LONG count, LONG& previous) {
    const uintptr_t room = static_cast<uintptr_t>(semaphore->maximum);
    const uintptr_t add = static_cast<uintptr_t>(count);
    uintptr_t state = semaphore->state.load(std::memory_order_relaxed);
    while (!(state & kSlowPath)) {
        // All or nothing: with maximum 5 and count 4, adding 2 gives 6 and fails, and the count
        // stays 4.
        if (countOf(state) + add > room) return false;
        if (semaphore->state.compare_exchange_weak(state, state + add * kOne, std::memory_order_release,
                                                   std::memory_order_relaxed)) {
            // A successful exchange leaves the local state at the old value, so this is the count
            // before the addition.
            previous = static_cast<LONG>(countOf(state));
            return true;
        }
    }
    ObjectLock lock(*semaphore);
    // Read again, since the count may have changed before the lock was obtained; the limit must be
    // tested against this value.
    state = semaphore->state.load(std::memory_order_relaxed);
    if (countOf(state) + add > room) return false;
    previous = static_cast<LONG>(countOf(state));
    // The sum keeps the slow-path bit as loaded. While that bit is set neither fast path changes
    // the word, so a plain store loses no update. It comes before the wake so that waiters are
    // judged by the new count.
    semaphore->state.store(state + add * kOne, std::memory_order_relaxed);
    wakeWaiters(*semaphore);
    return true;
}

}  // namespace

}  // namespace zarvo_posix

using namespace zarvo_posix;

extern "C" {

ZARVO_API HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCSTR name) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return createLocalObject<SemaphoreObject>(name, namedSemaphore, {initialCount, maximumCount});
}

ZARVO_API BOOL ReleaseSemaphore(HANDLE handle, LONG releaseCount, LPLONG previousCount) {
    // Windows checks the count before the handle.
    if (releaseCount <= 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HandleRef ref = referenceSingleHandle(handle, &semaphoreOps);
    if (!ref) return FALSE;
    LONG previous = 0;
    if (!addCount(ref.as<SemaphoreObject>(), releaseCount, previous)) {
        setLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    // Written only on success; a refused release leaves the caller's variable untouched.
    if (previousCount) *previousCount = previous;
    return TRUE;
}

}  // extern "C"

