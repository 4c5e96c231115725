// Stopping a running thread: the suspender raises the thread's park word and
// sends it a real-time signal; the handler acknowledges and then sleeps on
// the park word until a resume clears it. The handler uses only atomics,
// futex calls (async-signal-safe) and, to hand on a mutex that woke the
// thread to compete, the object locks of the thread's own wait, which it
// takes only while the thread holds no layer lock. When the signal finds the
// thread inside one of the layer's locks, the handler acknowledges and
// defers: the thread parks as soon as it leaves its last layer lock.
//
// While a thread is suspended its record says so, and wakers pass its waits
// by (wait_engine.cpp); its resume makes its wait look at its objects again.
//
// The suspender waits, briefly bounded, for the acknowledgement, so that a
// thread is normally stopped (or bound to stop before it next leaves the
// layer) when SuspendThread returns. The park word holds the number of the
// request it stands for, and the thread acknowledges what it read there
// before it sleeps on that very value: a request made while the thread is
// still parked from the one before changes the word, so the thread's sleep
// cannot miss it (its signal waits behind the running handler). A thread
// that finds the word clear acknowledges the request count read before it,
// which the suspender writes after the word: that request was released.
#include <zarvo/platform/posix/base/futex.h>
#include <zarvo/platform/posix/kernel/wait_engine.h>
#include <zarvo/platform/posix/threads/thread_object.h>

#include <errno.h>
#include <signal.h>

#include <climits>

namespace zarvo_posix {

namespace {

// How long a suspender waits for the thread to see its stop signal.
constexpr uint32_t kAcknowledgeWaitMilliseconds = 100;

int stopSignal = 0;
pthread_once_t installOnce = PTHREAD_ONCE_INIT;

void acknowledge(ThreadObject& thread, uint32_t request) {
    uint32_t seen = thread.acknowledged.load(std::memory_order_relaxed);
    while (static_cast<int32_t>(request - seen) > 0 &&
           !thread.acknowledged.compare_exchange_weak(seen, request, std::memory_order_release,
                                                      std::memory_order_relaxed)) {
    }
    futexWake(thread.acknowledged, INT_MAX);
}

// Async-signal-safe.
void parkLoop(ThreadObject& thread) {
    // A mutex that woke this thread to compete must not wait for it.
    if (thread.parkWord.load(std::memory_order_seq_cst) != 0)
        if (ThreadRecord* record = thread.record.load(std::memory_order_acquire)) yieldCompetitions(record);
    for (;;) {
        uint32_t request = thread.requests.load(std::memory_order_seq_cst);
        uint32_t park = thread.parkWord.load(std::memory_order_seq_cst);
        if (park == 0) {
            acknowledge(thread, request);
            return;
        }
        acknowledge(thread, park);
        futexWait(thread.parkWord, park, Deadline::never());
    }
}

// Numbers a new stop request and raises the park word with it; 0 means no
// stop, so the count skips it.
uint32_t raisePark(ThreadObject& thread) {
    uint32_t request = thread.requests.load(std::memory_order_relaxed) + 1;
    if (request == 0) request = 1;
    thread.parkWord.store(request, std::memory_order_seq_cst);
    thread.requests.store(request, std::memory_order_seq_cst);
    return request;
}

void onStopSignal(int) {
    int savedErrno = errno;
    if (ThreadObject* thread = currentThreadObject()) {
        if (insideLayerLocks()) {
            deferUntilLayerLocksLeft();
            acknowledge(*thread, thread->requests.load(std::memory_order_seq_cst));
        } else {
            parkLoop(*thread);
        }
    }
    errno = savedErrno;
}

// Runs when a thread whose stop was deferred leaves its last layer lock.
void onLeftLayerLocks() {
    if (ThreadObject* thread = currentThreadObject()) parkLoop(*thread);
}

void install() {
    stopSignal = SIGRTMIN + 6;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(stopSignal, &action, nullptr);
    setLeaveLayerLocksHook(onLeftLayerLocks);
}

}  // namespace

void installStopSignal() { pthread_once(&installOnce, install); }

void allowStopSignal() {
    installStopSignal();
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, stopSignal);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

void raiseOwnStop(ThreadObject& thread) { raisePark(thread); }

uint32_t requestStop(ThreadObject& thread) {
    uint32_t request = raisePark(thread);
    // A thread still parked from an earlier stop wakes to acknowledge this one.
    futexWake(thread.parkWord, INT_MAX);
    // Sent under the object's lock: the thread cannot have ended meanwhile, so
    // its pthread_t is still valid.
    pthread_kill(thread.pthread, stopSignal);
    return request;
}

void releaseStop(ThreadObject& thread) {
    thread.parkWord.store(0, std::memory_order_seq_cst);
    futexWake(thread.parkWord, INT_MAX);
}

void awaitStopSeen(ThreadObject& thread, uint32_t request) {
    const Deadline deadline = Deadline::afterMilliseconds(kAcknowledgeWaitMilliseconds);
    for (;;) {
        uint32_t seen = thread.acknowledged.load(std::memory_order_acquire);
        if (static_cast<int32_t>(seen - request) >= 0) return;
        if (!futexWait(thread.acknowledged, seen, deadline)) return;
    }
}

void parkSelf(ThreadObject& thread) { parkLoop(thread); }

}  // namespace zarvo_posix
