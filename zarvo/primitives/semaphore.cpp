#include <zarvo/primitives/semaphore.h>

#include <zarvo/core/internal/board_kind.h>

OrvSemaphore::OrvSemaphore(LONG initialCount, LONG maximumCount)
    : OrvSyncObject(), maxCount(maximumCount), countMutex(0) {
    zarvo_internal::noteOwnBoardKind<OrvSemaphore>(zarvo_board::Kind::Semaphore);
    handle = CreateSemaphoreA(nullptr, initialCount, maximumCount, nullptr);
}

OrvSemaphore::OrvSemaphore(LONG initialCount, LONG maximumCount, const OrvString& name)
    : OrvSyncObject(name), maxCount(maximumCount), countMutex(0, name + "CountMutex") {
    zarvo_internal::noteOwnBoardKind<OrvSemaphore>(zarvo_board::Kind::Semaphore);
    handle = CreateSemaphoreA(nullptr, initialCount, maximumCount, nullptr);
}

OrvSemaphore::~OrvSemaphore() = default;

int OrvSemaphore::unlock(LONG count, LONG* previous) { return ReleaseSemaphore(handle, count, previous); }

int OrvSemaphore::unlock() { return unlock(1, nullptr); }

int OrvSemaphore::getCount() {
    countMutex.lock(INFINITE);
    const int taken = lock(0);
    if (taken == static_cast<int>(WAIT_OBJECT_0) || taken == static_cast<int>(WAIT_ABANDONED)) {
        // The unit goes back before the mutex is released, so two getCount()
        // calls never hold units at once.
        LONG previous = 0;
        const BOOL released = ReleaseSemaphore(handle, 1, &previous);
        countMutex.unlock();
        // A failed give-back means other threads filled the semaphore up to
        // its maximum meanwhile.
        return released ? static_cast<int>(previous) + 1 : static_cast<int>(maxCount);
    }
    countMutex.unlock();
    return 0;
}
