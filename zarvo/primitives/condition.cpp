#include <zarvo/primitives/condition.h>

#include <chrono>

namespace {

// What is left of a finite time-out after `start`; 0 once it has run out.
DWORD remainingTime(DWORD timeout, std::chrono::steady_clock::time_point start) {
    if (timeout == INFINITE) return INFINITE;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    if (elapsed < 0) return timeout;
    const auto spent = static_cast<unsigned long long>(elapsed);
    return spent >= timeout ? 0 : static_cast<DWORD>(timeout - spent);
}

}  // namespace

OrvCondition::OrvCondition(int keep) : OrvCondition(nullptr, keep) {}

OrvCondition::OrvCondition(OrvSyncObject* object, int keep)
    : event(0, 0),
      waitersDone(0, 0),
      waitersLock(),
      broadcastLock(),
      waitersCount(0),
      releaseCount(0),
      pendingSignals(0),
      broadcasting(0),
      syncObject(object),
      keepSignals(keep) {
    nameInnerObjects();
}

OrvCondition::OrvCondition(OrvSyncObject& object, int keep) : OrvCondition(&object, keep) {}

OrvCondition::~OrvCondition() { syncObject = nullptr; }

void OrvCondition::nameInnerObjects() {
    if (!syncObject || syncObject->getName().length() <= 0) return;
    const OrvString& name = syncObject->getName();
    event.setName(name + OrvString(".event"));
    waitersDone.setName(name + OrvString(".waitersDone"));
    waitersLock.setName(name + OrvString(".waitersLock"));
    broadcastLock.setName(name + OrvString(".broadcastLock"));
}

int OrvCondition::wait(DWORD timeout) {
    waitersLock.lock(INFINITE);
    if (pendingSignals > 0) {
        --pendingSignals;
        waitersLock.unlock();
        return 0;
    }
    if (broadcasting) {
        waitersLock.unlock();
        return 0;
    }
    ++waitersCount;
    waitersLock.unlock();
    // Counted in before the release: a signal given from here on is ours.
    if (syncObject) syncObject->unlock();

    const auto start = std::chrono::steady_clock::now();
    DWORD budget = timeout;
    int result;
    for (;;) {
        result = event.wait(budget);
        waitersLock.lock(INFINITE);
        if (releaseCount > 0) {
            // A release given to the counted waiters is taken even when this
            // wait ran out at the same moment, so that no signal is lost.
            result = 0;
            if (--releaseCount > 0) {
                // The event holds one release; each waiter hands on the rest.
                event.signal();
            } else {
                // Nobody is owed a release now: drop a setting that a waiter
                // which ran out left behind, so nobody wakes for nothing.
                event.wait(0);
            }
            break;
        }
        if (result != static_cast<int>(WAIT_OBJECT_0)) break;
        // Woken by a setting whose release another waiter took when its own
        // wait ran out: sleep again for what is left of the time-out.
        waitersLock.unlock();
        budget = remainingTime(timeout, start);
    }
    --waitersCount;
    const bool lastOfBroadcast = broadcasting != 0 && waitersCount == 0;
    waitersLock.unlock();

    // Before taking the tied object back: a broadcaster may hold it.
    if (lastOfBroadcast) waitersDone.signal();
    if (syncObject) syncObject->lock(INFINITE);
    return result;
}

void OrvCondition::signal() {
    waitersLock.lock(INFINITE);
    if (waitersCount > releaseCount) {
        ++releaseCount;
        event.signal();
    } else if (keepSignals) {
        ++pendingSignals;
    }
    waitersLock.unlock();
}

void OrvCondition::signalAll() {
    // One broadcast at a time: they share waitersDone, which is set once.
    broadcastLock.lock(INFINITE);
    waitersLock.lock(INFINITE);
    const bool hadWaiters = waitersCount > 0;
    broadcasting = 1;
    if (waitersCount > releaseCount) {
        releaseCount = waitersCount;
        event.signal();
    }
    waitersLock.unlock();

    if (hadWaiters) waitersDone.wait(INFINITE);

    waitersLock.lock(INFINITE);
    broadcasting = 0;
    waitersLock.unlock();
    broadcastLock.unlock();
}
