// Threads of the Linux layer: _beginthreadex and the thread handle, the
// suspend count, the forced end of a thread still at its gate, the exit code,
// and priorities.
#include <zarvo/platform/posix/base/futex.h>
#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/kernel/handle_table.h>
#include <zarvo/platform/posix/kernel/wait_engine.h>
#include <zarvo/platform/posix/threads/message_queue.h>
#include <zarvo/platform/posix/threads/processors.h>
#include <zarvo/platform/posix/threads/thread_object.h>

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <sys/resource.h>

#include <new>

namespace zarvo_posix {

namespace {

// Windows refuses a suspend count above this.
constexpr LONG kMaximumSuspendCount = 127;
constexpr DWORD kErrorSignalRefcountExceeded = 156;
constexpr int kThreadPriorityErrorReturn = 0x7fffffff;

__thread ThreadObject* currentThread __attribute__((tls_model("initial-exec"))) = nullptr;

// Called by the engine with the object's lock held, which the analysis
// cannot see through the operations table.
bool threadSignalled(const KernelObject* object, const ThreadRecord*) ZARVO_NO_THREAD_SAFETY_ANALYSIS {
    return static_cast<const ThreadObject*>(object)->ended;
}

void threadDestroy(KernelObject* object) { delete static_cast<ThreadObject*>(object); }

// A new thread's object, which no other thread can reach yet, waits at the
// gate until resumed.
void startSuspended(ThreadObject& thread) ZARVO_NO_THREAD_SAFETY_ANALYSIS {
    thread.suspendCount = 1;
    thread.gate.store(kGateClosed, std::memory_order_relaxed);
}

// The thread ends (its mutexes are abandoned already): its handle becomes
// signalled and it can no longer be stopped.
void threadEnds(ThreadRecord* record) {
    endMessageQueue(record);
    auto* thread = static_cast<ThreadObject*>(record->threadObject);
    if (!thread) return;
    record->threadObject = nullptr;
    {
        ObjectLock lock(*thread);
        thread->record.store(nullptr, std::memory_order_relaxed);
        thread->ended = true;
        // A thread ended at its gate keeps the code it was ended with.
        if (thread->gate.load(std::memory_order_relaxed) != kGateTerminated) thread->exitCode = thread->returnedCode;
        thread->suspendCount = 0;
        thread->parkWord.store(0, std::memory_order_seq_cst);
        wakeWaiters(*thread);
    }
    currentThread = nullptr;
    thread->release();
}

// Gives a thread that met the layer only through GetCurrentThread() an object
// of its own, signalled when it ends like any other.
KernelObject* currentThreadHook() {
    ThreadObject* thread = currentThread;
    if (!thread) {
        ThreadRecord* record = currentThreadRecord();
        if (!record) return nullptr;
        StopsHeldOff held;
        thread = new (std::nothrow) ThreadObject;
        if (!thread) return nullptr;
        thread->pthread = pthread_self();
        thread->threadId.store(currentThreadId(), std::memory_order_release);
        record->threadObject = thread;  // the exit hook drops this reference
        thread->record.store(record, std::memory_order_release);
        currentThread = thread;
    }
    thread->retain();
    return thread;
}

pthread_once_t setupOnce = PTHREAD_ONCE_INIT;

void setup() {
    installStopSignal();
    setThreadExitHook(threadEnds);
    setCurrentThreadObjectHook(currentThreadHook);
}

void* threadMain(void* argument) {
    auto* thread = static_cast<ThreadObject*>(argument);
    allowStopSignal();

    ThreadRecord* record = currentThreadRecord();
    currentThread = thread;
    thread->pthread = pthread_self();
    if (record) {
        record->threadObject = thread;
        thread->record.store(record, std::memory_order_release);
    }
    thread->threadId.store(currentThreadId(), std::memory_order_release);
    futexWake(thread->threadId, INT_MAX);

    // The gate: a thread made suspended runs none of its own code before its
    // first resume, and one ended there never does.
    uint32_t gate;
    while ((gate = thread->gate.load(std::memory_order_acquire)) == kGateClosed)
        futexWait(thread->gate, kGateClosed, Deadline::never());
    if (gate == kGateOpen) thread->returnedCode = thread->start(thread->argument);

    if (!record) {
        // Without a record no exit hook runs; end the thread here.
        ThreadRecord standIn;
        standIn.threadObject = thread;
        threadEnds(&standIn);
    }
    return nullptr;
}

// Looks up a thread handle, setting ERROR_INVALID_HANDLE when it is none. The
// pseudo-handle of GetCurrentThread() resolves to the calling thread.
HandleRef threadRef(HANDLE handle) {
    ensureThreadLayer();
    return referenceHandle(handle, &threadOps);
}

bool validPriority(int priority) {
    return (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
           priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL;
}

// What an unprivileged process may do: lower priorities through the nice
// value, idle through SCHED_IDLE; raising either may be refused, and is then
// simply left as it is.
void applyPriority(pid_t tid, int priority) {
    sched_param param{};
    param.sched_priority = 0;
    if (priority == THREAD_PRIORITY_IDLE) {
        sched_setscheduler(tid, SCHED_IDLE, &param);
        return;
    }
    sched_setscheduler(tid, SCHED_OTHER, &param);
    int nice = 0;
    switch (priority) {
        case THREAD_PRIORITY_LOWEST: nice = 10; break;
        case THREAD_PRIORITY_BELOW_NORMAL: nice = 5; break;
        case THREAD_PRIORITY_ABOVE_NORMAL: nice = -5; break;
        case THREAD_PRIORITY_HIGHEST: nice = -10; break;
        case THREAD_PRIORITY_TIME_CRITICAL: nice = -20; break;
        default: nice = 0; break;
    }
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

}  // namespace

constexpr ObjectOps threadOps = ObjectOpsBuilder()
                                    .isSignalled(threadSignalled)
                                    .satisfy(consumesNothing)
                                    .destroy(threadDestroy)
                                    .build();

ThreadObject::ThreadObject() : KernelObject(&threadOps) {}

ThreadObject* currentThreadObject() { return currentThread; }

void ensureThreadLayer() { pthread_once(&setupOnce, setup); }

}  // namespace zarvo_posix

using namespace zarvo_posix;

extern "C" {

ZARVO_API uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned (*start)(void*), void* argument,
                                   unsigned flags, unsigned* threadIdOut) {
    if (!start) {
        errno = EINVAL;
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ensureThreadLayer();
    // Also over pthread_create, which takes the C library's lock of thread
    // stacks, and the new thread's first report, which comes at once.
    StopsHeldOff held;
    auto* thread = new (std::nothrow) ThreadObject;
    if (!thread) {
        errno = ENOMEM;
        setOutOfMemory();
        return 0;
    }
    thread->start = start;
    thread->argument = argument;
    thread->ownStart = true;
    if (flags & CREATE_SUSPENDED) startSuspended(*thread);
    // The new thread owns the creation reference; the handle takes its own.
    HANDLE handle = insertHandle(thread);
    if (!handle) {
        thread->release();
        errno = EAGAIN;
        return 0;
    }

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    ThreadObject* creator = currentThreadObject();
    if (creator && creator->pinned.load(std::memory_order_relaxed)) {
        cpu_set_t set = cpuSetOfMask(processAffinityMask());
        pthread_attr_setaffinity_np(&attributes, sizeof set, &set);
    }
    if (stackSize != 0) {
        const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
        size_t size = stackSize < minimum ? minimum : stackSize;
        pthread_attr_setstacksize(&attributes, size);
    }
    pthread_t pthread;
    thread->retain();  // held by this call until the thread has reported
    int failed = pthread_create(&pthread, &attributes, threadMain, thread);
    pthread_attr_destroy(&attributes);
    if (failed) {
        thread->release();  // this call's
        thread->release();  // the thread's, which never ran
        closeHandle(handle);
        errno = failed;
        setOutOfMemory();
        return 0;
    }
    DWORD id;
    while ((id = thread->threadId.load(std::memory_order_acquire)) == 0)
        futexWait(thread->threadId, 0, Deadline::never());
    thread->release();
    if (threadIdOut) *threadIdOut = id;
    return reinterpret_cast<uintptr_t>(handle);
}

ZARVO_API DWORD SuspendThread(HANDLE handle) {
    HandleRef ref = threadRef(handle);
    if (!ref) return 0xFFFFFFFF;
    auto* thread = ref.as<ThreadObject>();
    bool self = thread == currentThread;
    uint32_t request = 0;
    LONG previous;
    {
        ObjectLock lock(*thread);
        if (thread->ended) {
            setLastError(ERROR_ACCESS_DENIED);
            return 0xFFFFFFFF;
        }
        previous = thread->suspendCount;
        if (previous >= kMaximumSuspendCount) {
            setLastError(kErrorSignalRefcountExceeded);
            return 0xFFFFFFFF;
        }
        ++thread->suspendCount;
        if (previous == 0 && thread->gate.load(std::memory_order_relaxed) == kGateOpen) {
            if (self) {
                raiseOwnStop(*thread);
            } else {
                // Before the stop: from here on no waker gives the thread
                // anything.
                if (ThreadRecord* record = thread->record.load(std::memory_order_acquire))
                    record->suspended.store(1, std::memory_order_seq_cst);
                request = requestStop(*thread);
            }
        }
    }
    if (self && previous == 0) {
        parkSelf(*thread);
    } else if (request != 0) {
        awaitStopSeen(*thread, request);
    }
    return static_cast<DWORD>(previous);
}

ZARVO_API DWORD ResumeThread(HANDLE handle) {
    HandleRef ref = threadRef(handle);
    if (!ref) return 0xFFFFFFFF;
    auto* thread = ref.as<ThreadObject>();
    ObjectLock lock(*thread);
    LONG previous = thread->suspendCount;
    if (previous > 0 && --thread->suspendCount == 0) {
        if (thread->gate.load(std::memory_order_relaxed) == kGateClosed) {
            thread->gate.store(kGateOpen, std::memory_order_release);
            futexWake(thread->gate, INT_MAX);
        } else {
            if (ThreadRecord* record = thread->record.load(std::memory_order_acquire)) {
                record->suspended.store(0, std::memory_order_seq_cst);
                resumeWaiter(record);
            }
            releaseStop(*thread);
        }
    }
    return static_cast<DWORD>(previous);
}

ZARVO_API BOOL TerminateThread(HANDLE handle, DWORD exitCode) {
    HandleRef ref = threadRef(handle);
    if (!ref) return FALSE;
    auto* thread = ref.as<ThreadObject>();
    ObjectLock lock(*thread);
    if (thread->ended) return TRUE;
    // Only a thread that has not left its gate can be ended from outside
    // without running code of its own; one that runs is beyond reach here.
    if (thread->gate.load(std::memory_order_relaxed) != kGateClosed) {
        setLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    thread->exitCode = exitCode;
    thread->suspendCount = 0;
    thread->gate.store(kGateTerminated, std::memory_order_release);
    futexWake(thread->gate, INT_MAX);
    return TRUE;
}

ZARVO_API BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    HandleRef ref = threadRef(handle);
    if (!ref) return FALSE;
    if (!exitCode) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* thread = ref.as<ThreadObject>();
    ObjectLock lock(*thread);
    *exitCode = thread->ended ? thread->exitCode : STILL_ACTIVE;
    return TRUE;
}

ZARVO_API BOOL SetThreadPriority(HANDLE handle, int priority) {
    HandleRef ref = threadRef(handle);
    if (!ref) return FALSE;
    if (!validPriority(priority)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* thread = ref.as<ThreadObject>();
    pid_t tid;
    {
        ObjectLock lock(*thread);
        thread->priority = priority;
        if (thread->ended) return TRUE;
        tid = static_cast<pid_t>(thread->threadId.load(std::memory_order_relaxed));
    }
    applyPriority(tid, priority);
    return TRUE;
}

ZARVO_API DWORD_PTR SetThreadAffinityMask(HANDLE handle, DWORD_PTR mask) {
    HandleRef ref = threadRef(handle);
    if (!ref) return 0;
    const DWORD_PTR processMask = processAffinityMask();
    if (mask == 0 || (mask & ~processMask) != 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto* thread = ref.as<ThreadObject>();
    // Under the lock, so that the id still names this thread: it ends, and
    // its id may go to another, only after it has marked itself ended.
    ObjectLock lock(*thread);
    if (thread->ended) {
        setLastError(ERROR_ACCESS_DENIED);  // as Windows refuses a thread that has ended
        return 0;
    }
    pid_t tid = static_cast<pid_t>(thread->threadId.load(std::memory_order_relaxed));
    cpu_set_t before;
    CPU_ZERO(&before);
    DWORD_PTR previous = sched_getaffinity(tid, sizeof before, &before) == 0 ? maskOfCpuSet(before) : 0;
    cpu_set_t wanted = cpuSetOfMask(mask);
    if (sched_setaffinity(tid, sizeof wanted, &wanted) != 0) {
        // A processor of the process's mask that has gone offline since.
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    thread->pinned.store(true, std::memory_order_relaxed);
    return previous ? previous : processMask;
}

ZARVO_API int GetThreadPriority(HANDLE handle) {
    HandleRef ref = threadRef(handle);
    if (!ref) return kThreadPriorityErrorReturn;
    auto* thread = ref.as<ThreadObject>();
    ObjectLock lock(*thread);
    return thread->priority;
}

}  // extern "C"
