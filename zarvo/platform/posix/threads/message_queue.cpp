// Thread message queues of the Linux layer. There are no windows here: a
// queue holds the thread messages posted to its thread, the quit that
// PostQuitMessage asks for, and the thread's timers (SetTimer without a
// window). A thread's queue is made by its first message call, as Windows
// makes one on a thread's first USER call, and goes away when the thread ends.
//
// "New input" follows Windows: every look at the queue (PeekMessageA) clears
// the queue's changed bits, and MsgWaitForMultipleObjects wakes only for
// input of its mask that arrived after the last look.
#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/base/monotonic_clock.h>
#include <zarvo/platform/posix/kernel/handle_table.h>
#include <zarvo/platform/posix/kernel/wait_engine.h>
#include <zarvo/platform/posix/threads/message_queue.h>
#include <zarvo/platform/posix/threads/thread_object.h>

#include <time.h>

#include <climits>
#include <new>

namespace zarvo_posix {

namespace {

// Windows' default limit of posted messages in one queue.
constexpr int kPostedLimit = 10000;
constexpr int kRegistryBuckets = 256;
constexpr DWORD kPostedBits = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
// Every kind of input: what a look without a filter clears and what
// GetMessageA waits for.
constexpr DWORD kAnyInput = QS_ALLINPUT | QS_ALLPOSTMESSAGE;
constexpr UINT_PTR kFirstTimerId = 0x7fff;

struct QueuedMessage {
    QueuedMessage* next = nullptr;
    MSG message{};
};

struct ThreadTimer {
    ThreadTimer* next = nullptr;
    UINT_PTR id = 0;
    UINT interval = 0;
    TIMERPROC procedure = nullptr;
    long long due = 0;  // CLOCK_MONOTONIC, ms
    // Whether the queue has been told that this timer came due.
    bool raised = false;
};

struct MessageQueue;
bool queueSignalled(const KernelObject* object, const ThreadRecord*);
void queueDestroy(KernelObject* object);

constexpr ObjectOps queueOps = ObjectOpsBuilder()
                                   .isSignalled(queueSignalled)
                                   .satisfy(consumesNothing)
                                   .destroy(queueDestroy)
                                   .build();

// Thread id to queue, for posts from other threads.
LayerLock queueRegistryLock;

struct MessageQueue : KernelObject {
    MessageQueue() : KernelObject(&queueOps) {}

    DWORD owner = 0;
    MessageQueue* nextInBucket ZARVO_GUARDED_BY(queueRegistryLock) = nullptr;

    // Under the object's lock.
    QueuedMessage* head ZARVO_GUARDED_BY(lock) = nullptr;
    QueuedMessage* tail ZARVO_GUARDED_BY(lock) = nullptr;
    int posted ZARVO_GUARDED_BY(lock) = 0;
    bool quitPending ZARVO_GUARDED_BY(lock) = false;
    int quitCode ZARVO_GUARDED_BY(lock) = 0;
    bool closed ZARVO_GUARDED_BY(lock) = false;
    // Kinds of input that arrived since the owner last looked.
    DWORD changedBits ZARVO_GUARDED_BY(lock) = 0;
    // The kinds that the owner's current wait wakes for.
    DWORD waitMask ZARVO_GUARDED_BY(lock) = 0;

    // Touched by the owner thread only.
    ThreadTimer* timers = nullptr;
    UINT_PTR nextTimerId = kFirstTimerId;
};

// The engine calls the kind's operations with the object's lock held; the
// analysis cannot see through the table and the cast to the kind.
bool queueSignalled(const KernelObject* object, const ThreadRecord*) ZARVO_NO_THREAD_SAFETY_ANALYSIS {
    auto* queue = static_cast<const MessageQueue*>(object);
    return (queue->changedBits & queue->waitMask) != 0;
}

void freeMessages(QueuedMessage* message) {
    while (message) {
        QueuedMessage* next = message->next;
        delete message;
        message = next;
    }
}

// The last reference is gone: nobody else can reach the queue.
void queueDestroy(KernelObject* object) ZARVO_NO_THREAD_SAFETY_ANALYSIS {
    auto* queue = static_cast<MessageQueue*>(object);
    freeMessages(queue->head);
    while (ThreadTimer* timer = queue->timers) {
        queue->timers = timer->next;
        delete timer;
    }
    delete queue;
}

MessageQueue* registry[kRegistryBuckets] ZARVO_GUARDED_BY(queueRegistryLock);

MessageQueue*& bucketFor(DWORD thread) ZARVO_REQUIRES(queueRegistryLock) { return registry[thread % kRegistryBuckets]; }

// A new reference to the queue of thread `id`, or null.
MessageQueue* findQueue(DWORD id) {
    LayerLockGuard guard(queueRegistryLock);
    for (MessageQueue* queue = bucketFor(id); queue; queue = queue->nextInBucket) {
        if (queue->owner == id) {
            queue->retain();
            return queue;
        }
    }
    return nullptr;
}

__thread MessageQueue* ownQueue = nullptr;

// The calling thread's queue, made on first use (no reference); null when out
// of memory.
MessageQueue* currentQueue() {
    if (ownQueue) return ownQueue;
    ensureThreadLayer();
    ThreadRecord* record = currentThreadRecord();
    if (!record) return nullptr;
    StopsHeldOff held;
    auto* queue = new (std::nothrow) MessageQueue;
    if (!queue) return nullptr;
    queue->owner = currentThreadId();
    {
        LayerLockGuard guard(queueRegistryLock);
        MessageQueue*& bucket = bucketFor(queue->owner);
        queue->nextInBucket = bucket;
        bucket = queue;
    }
    record->messageQueue = queue;  // the thread's reference, dropped at its end
    ownQueue = queue;
    return queue;
}

// Adds input of `bits` and wakes the owner if its wait asks for them. Under
// the queue's lock.
void raise(MessageQueue& queue, DWORD bits) ZARVO_REQUIRES(queue.lock) {
    queue.changedBits |= bits;
    wakeWaiters(queue);
}

bool inFilter(UINT message, UINT first, UINT last) {
    if (first == 0 && last == 0) return true;
    return first <= message && message <= last;
}

bool validWindow(HWND window) { return window == nullptr || window == reinterpret_cast<HWND>(-1); }

ThreadTimer* findTimer(MessageQueue& queue, UINT_PTR id) {
    for (ThreadTimer* timer = queue.timers; timer; timer = timer->next)
        if (timer->id == id) return timer;
    return nullptr;
}

// The earliest due time of the owner's timers that have not yet been
// announced as input, or LLONG_MAX.
long long nextTimerDue(MessageQueue& queue) {
    long long due = LLONG_MAX;
    for (ThreadTimer* timer = queue.timers; timer; timer = timer->next)
        if (!timer->raised && timer->due < due) due = timer->due;
    return due;
}

// Announces the timers that have come due as new input.
void raiseDueTimers(MessageQueue& queue) {
    const long long now = monotonicMilliseconds();
    bool any = false;
    for (ThreadTimer* timer = queue.timers; timer; timer = timer->next) {
        if (!timer->raised && timer->due <= now) {
            timer->raised = true;
            any = true;
        }
    }
    if (!any) return;
    ObjectLock lock(queue);
    raise(queue, QS_TIMER);
}

// Looks at the queue as PeekMessageA does. Posted messages come first, in
// order; then the quit, whatever the filter; then a timer that is due.
BOOL peek(MessageQueue& queue, MSG* out, UINT first, UINT last, UINT flags) {
    const bool remove = (flags & PM_REMOVE) != 0;
    DWORD kinds = flags >> 16;
    if (kinds == 0) kinds = kAnyInput;
    QueuedMessage* taken = nullptr;
    BOOL found = FALSE;
    {
        ObjectLock lock(queue);
        if (kinds & QS_POSTMESSAGE) queue.changedBits &= ~(kPostedBits | QS_TIMER | QS_HOTKEY);
        if (kinds & QS_INPUT) queue.changedBits &= ~static_cast<DWORD>(QS_INPUT);
        if (kinds & QS_PAINT) queue.changedBits &= ~static_cast<DWORD>(QS_PAINT);
        if (kinds & QS_SENDMESSAGE) queue.changedBits &= ~static_cast<DWORD>(QS_SENDMESSAGE);
        if (kinds & QS_POSTMESSAGE) {
            QueuedMessage* previous = nullptr;
            for (QueuedMessage* message = queue.head; message; previous = message, message = message->next) {
                if (!inFilter(message->message.message, first, last)) continue;
                *out = message->message;
                found = TRUE;
                if (remove) {
                    (previous ? previous->next : queue.head) = message->next;
                    if (queue.tail == message) queue.tail = previous;
                    --queue.posted;
                    taken = message;
                }
                break;
            }
            if (!found && queue.quitPending) {
                *out = MSG{};
                out->message = WM_QUIT;
                out->wParam = static_cast<WPARAM>(queue.quitCode);
                out->time = GetTickCount();
                if (remove) queue.quitPending = false;
                found = TRUE;
            }
        }
    }
    if (taken) {
        StopsHeldOff held;
        delete taken;
    }
    if (found || !(kinds & QS_TIMER) || !inFilter(WM_TIMER, first, last)) return found;

    const long long now = monotonicMilliseconds();
    for (ThreadTimer* timer = queue.timers; timer; timer = timer->next) {
        if (timer->due > now) continue;
        *out = MSG{};
        out->message = WM_TIMER;
        out->wParam = timer->id;
        out->lParam = reinterpret_cast<LPARAM>(timer->procedure);
        out->time = GetTickCount();
        if (remove) {
            timer->due = now + timer->interval;
            timer->raised = false;
        }
        return TRUE;
    }
    return FALSE;
}

// Waits on `count` handles and the calling thread's queue.
DWORD waitWithQueue(MessageQueue& queue, DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds,
                    DWORD mask) {
    HandleSetRef refs;
    KernelObject* objects[MAXIMUM_WAIT_OBJECTS];
    if (!refs.lookUp(handles, count, objects)) return WAIT_FAILED;
    objects[count] = &queue;
    {
        ObjectLock lock(queue);
        queue.waitMask = mask;
    }
    const Deadline deadline = Deadline::afterMilliseconds(milliseconds);
    for (;;) {
        // A timer that comes due is input that arrives: wait no longer than
        // until then.
        long long due = (mask & QS_TIMER) ? nextTimerDue(queue) : LLONG_MAX;
        Deadline step = deadline;
        if (due != LLONG_MAX) {
            long long wait = due - monotonicMilliseconds();
            step = deadline.capped(static_cast<uint32_t>(wait < 0 ? 0 : wait > 0x7fffffff ? 0x7fffffff : wait));
        }
        DWORD result = waitForObjects(objects, count + 1, waitAll, step);
        if (result != WAIT_TIMEOUT || due == LLONG_MAX || deadline.hasPassed()) return result;
        raiseDueTimers(queue);
    }
}

}  // namespace

void endMessageQueue(ThreadRecord* record) {
    auto* queue = static_cast<MessageQueue*>(record->messageQueue);
    if (!queue) return;
    record->messageQueue = nullptr;
    {
        LayerLockGuard guard(queueRegistryLock);
        for (MessageQueue** link = &bucketFor(queue->owner); *link; link = &(*link)->nextInBucket) {
            if (*link == queue) {
                *link = queue->nextInBucket;
                break;
            }
        }
    }
    QueuedMessage* left;
    {
        ObjectLock lock(*queue);
        queue->closed = true;
        left = queue->head;
        queue->head = queue->tail = nullptr;
        queue->posted = 0;
    }
    freeMessages(left);
    if (ownQueue == queue) ownQueue = nullptr;
    queue->release();
}

}  // namespace zarvo_posix

using namespace zarvo_posix;

extern "C" {

ZARVO_API BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    MessageQueue* queue = nullptr;
    if (threadId == currentThreadId()) {
        queue = currentQueue();
        if (queue) queue->retain();
    } else if (threadId != 0) {
        queue = findQueue(threadId);
    }
    if (!queue) {
        setLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    StopsHeldOff held;
    auto* node = new (std::nothrow) QueuedMessage;
    BOOL posted = FALSE;
    if (!node) {
        setOutOfMemory();
    } else {
        node->message.message = message;
        node->message.wParam = wParam;
        node->message.lParam = lParam;
        node->message.time = GetTickCount();
        ObjectLock lock(*queue);
        if (queue->closed) {
            setLastError(ERROR_INVALID_THREAD_ID);
        } else if (queue->posted >= kPostedLimit) {
            setLastError(ERROR_NOT_ENOUGH_QUOTA);
        } else {
            (queue->tail ? queue->tail->next : queue->head) = node;
            queue->tail = node;
            ++queue->posted;
            node = nullptr;
            posted = TRUE;
            raise(*queue, kPostedBits);
        }
    }
    delete node;
    queue->release();
    return posted;
}

ZARVO_API void PostQuitMessage(int exitCode) {
    MessageQueue* queue = currentQueue();
    if (!queue) return;
    ObjectLock lock(*queue);
    queue->quitPending = true;
    queue->quitCode = exitCode;
    raise(*queue, kPostedBits);
}

ZARVO_API BOOL PeekMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
    MessageQueue* queue = currentQueue();
    if (!queue) {
        setOutOfMemory();
        return FALSE;
    }
    if (!message) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!validWindow(window)) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return peek(*queue, message, filterMin, filterMax, removeFlags);
}

ZARVO_API BOOL GetMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax) {
    MessageQueue* queue = currentQueue();
    if (!queue) {
        setOutOfMemory();
        return -1;
    }
    if (!message) {
        setLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (!validWindow(window)) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    for (;;) {
        if (peek(*queue, message, filterMin, filterMax, PM_REMOVE)) return message->message != WM_QUIT;
        if (waitWithQueue(*queue, 0, nullptr, false, INFINITE, kAnyInput) == WAIT_FAILED)
            return -1;
    }
}

ZARVO_API BOOL TranslateMessage(const MSG*) {
    // No keyboard reaches a thread queue here, so there is nothing to
    // translate.
    return FALSE;
}

ZARVO_API LRESULT DispatchMessageA(const MSG* message) {
    if (!message) return 0;
    if (message->hwnd) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A thread message goes to no window. Only a WM_TIMER of one of the
    // thread's own timers has somewhere to go: its procedure.
    if (message->message != WM_TIMER || message->lParam == 0) return 0;
    MessageQueue* queue = currentQueue();
    if (!queue) return 0;
    ThreadTimer* timer = findTimer(*queue, message->wParam);
    if (!timer || reinterpret_cast<LPARAM>(timer->procedure) != message->lParam) return 0;
    timer->procedure(nullptr, WM_TIMER, timer->id, GetTickCount());
    return 0;
}

ZARVO_API DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                          DWORD wakeMask) {
    if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count > 0 && !handles)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    MessageQueue* queue = currentQueue();
    if (!queue) {
        setOutOfMemory();
        return WAIT_FAILED;
    }
    return waitWithQueue(*queue, count, handles, waitAll != FALSE, milliseconds, wakeMask);
}

ZARVO_API UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC procedure) {
    if (window) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    MessageQueue* queue = currentQueue();
    if (!queue) {
        setOutOfMemory();
        return 0;
    }
    if (elapse < USER_TIMER_MINIMUM) elapse = USER_TIMER_MINIMUM;
    if (elapse > USER_TIMER_MAXIMUM) elapse = USER_TIMER_MAXIMUM;
    // Without a window, an id names an existing timer of the thread to
    // replace; any other id is ignored and a new one is chosen.
    ThreadTimer* timer = id ? findTimer(*queue, id) : nullptr;
    if (!timer) {
        StopsHeldOff held;
        timer = new (std::nothrow) ThreadTimer;
        if (!timer) {
            setOutOfMemory();
            return 0;
        }
        do {
            timer->id = queue->nextTimerId;
            queue->nextTimerId = queue->nextTimerId > 1 ? queue->nextTimerId - 1 : kFirstTimerId;
        } while (findTimer(*queue, timer->id));
        timer->next = queue->timers;
        queue->timers = timer;
    }
    timer->interval = elapse;
    timer->procedure = procedure;
    timer->due = monotonicMilliseconds() + elapse;
    timer->raised = false;
    return timer->id;
}

ZARVO_API BOOL KillTimer(HWND window, UINT_PTR id) {
    if (window) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    MessageQueue* queue = currentQueue();
    for (ThreadTimer** link = queue ? &queue->timers : nullptr; link && *link; link = &(*link)->next) {
        if ((*link)->id == id) {
            ThreadTimer* timer = *link;
            *link = timer->next;
            StopsHeldOff held;
            delete timer;
            return TRUE;
        }
    }
    setLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

}  // extern "C"
