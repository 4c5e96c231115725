#include <zarvo/thread/thread.h>
#include <zarvo/core/internal/board_kind.h>
#include <zarvo/core/internal/message_pump.h>
#include <zarvo/platform/internal/thread_view.h>

#include <new>

// What the creating call hands to the new thread. It lives in the creating
// call, which therefore never returns while the new thread could still read
// it: on success the thread has copied it before it sets the ready event;
// after a missed start time-out the creator waits until the thread has ended.
struct OrvThread::StartRecord {
    OrvThread* thread;
    HANDLE ready;
    HANDLE go;
};

namespace {

// How long a thread whose start was called off gets to end by itself.
constexpr DWORD kMinimumStartGrace = 2000;

HANDLE makeStartEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

}  // namespace

OrvThread::OrvThread() : OrvSyncObject(), threadId(0) {
    zarvo_internal::noteOwnBoardKind<OrvThread>(zarvo_board::Kind::Thread);
}

OrvThread::OrvThread(const OrvString& name) : OrvSyncObject(name), threadId(0) {
    zarvo_internal::noteOwnBoardKind<OrvThread>(zarvo_board::Kind::Thread);
}

OrvThread::~OrvThread() = default;

int OrvThread::unlock() { return 0; }

int OrvThread::create(int suspended) { return start(INFINITE, suspended); }

int OrvThread::create(DWORD startTimeout, int suspended) { return start(startTimeout, suspended); }

int OrvThread::start(DWORD startTimeout, int suspended) {
    if (handle) {
        CloseHandle(handle);
        handle = nullptr;
    }
    HANDLE ready = makeStartEvent();
    HANDLE go = makeStartEvent();
    if (!ready || !go) {
        if (ready) CloseHandle(ready);
        if (go) CloseHandle(go);
        threadId = 0;
        return 0;
    }
    StartRecord record{this, ready, go};
    unsigned id = 0;
    uintptr_t thread = _beginthreadex(nullptr, 0, &OrvThread::threadEntry, &record, CREATE_SUSPENDED, &id);
    if (thread == 0) {
        threadId = 0;
        CloseHandle(ready);
        CloseHandle(go);
        return 0;
    }
    handle = reinterpret_cast<HANDLE>(thread);
    threadId = static_cast<DWORD>(id);

    if (resume() == 0xFFFFFFFF) {
        CloseHandle(ready);
        CloseHandle(go);
        CloseHandle(handle);
        handle = nullptr;
        threadId = 0;
        return 0;
    }
    if (WaitForSingleObject(ready, startTimeout) != WAIT_OBJECT_0) {
        callOffStart(ready, go, startTimeout);
        return 0;
    }
    CloseHandle(ready);
    if (suspended == 1) suspend();
    SetEvent(go);
    return 1;
}

// Ends a thread that missed its start time-out before its body. A threadId of
// 0 tells the thread, once it is past its go event, to return 0 at once. It is
// ended by force only when it does not end by itself within a grace period: a
// forced end that catches a thread in its start-up can leave the loader's or
// the heap's lock held by a thread that no longer exists, and some emulators
// do not survive it at all. Both events and the record stay alive until the
// thread has ended, since it may still be on its way to them.
void OrvThread::callOffStart(HANDLE ready, HANDLE go, DWORD startTimeout) {
    threadId = 0;
    SetEvent(go);
    const DWORD grace = startTimeout > kMinimumStartGrace ? startTimeout : kMinimumStartGrace;
    if (WaitForSingleObject(handle, grace) != WAIT_OBJECT_0) {
        TerminateThread(handle, 0);
        WaitForSingleObject(handle, INFINITE);
    }
    CloseHandle(handle);
    handle = nullptr;
    CloseHandle(ready);
    CloseHandle(go);
}

unsigned __stdcall OrvThread::threadEntry(void* argument) {
    const StartRecord record = *static_cast<const StartRecord*>(argument);
    // Named while the creator waits, so the name cannot change meanwhile:
    // debuggers, ps and the wait board's readers then show it.
    zarvo_internal::nameCurrentThread(record.thread->getName());
    SetEvent(record.ready);
    WaitForSingleObject(record.go, INFINITE);
    // A start that was called off: the creator still owns the go event.
    if (record.thread->threadId == 0) return 0;
    CloseHandle(record.go);
    int result = record.thread->run();
    record.thread->threadId = 0;
    return static_cast<unsigned>(result);
}

DWORD OrvThread::resume() { return ResumeThread(handle); }

DWORD OrvThread::suspend() { return SuspendThread(handle); }

int OrvThread::waitThread(DWORD timeout) {
    DWORD id = getThreadId();
    if (id == getCurrentThreadId()) return -1;
    if (id == 0) return 0;
    return OrvSyncObject::lock(timeout);
}

DWORD OrvThread::getThreadId() const { return threadId; }

DWORD OrvThread::getCurrentThreadId() { return GetCurrentThreadId(); }

void OrvThread::sleep(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

int OrvThread::dispatchMessages(int milliseconds) { return zarvo_internal::pumpMessages(milliseconds, nullptr); }

int OrvThread::waitThreads(OrvThread* threads[], int count, int waitAll, DWORD timeout) {
    if (count < 1 || !threads) return 0;
    OrvSyncObject** kept = new (std::nothrow) OrvSyncObject*[static_cast<size_t>(count)];
    if (!kept) return -1;
    DWORD self = getCurrentThreadId();
    int keptCount = 0;
    for (int i = 0; i < count; ++i) {
        OrvThread* thread = threads[i];
        if (!thread) continue;
        DWORD id = thread->getThreadId();
        if (id == 0 || id == self) continue;
        kept[keptCount++] = thread;
    }
    int result = 0;
    if (keptCount > 0) result = lockMultiple(kept, keptCount, waitAll, timeout);
    delete[] kept;
    return result;
}

void OrvThread::setPriority(int priority) { SetThreadPriority(handle, priority); }

void OrvThread::setIdlePriority() { setPriority(THREAD_PRIORITY_IDLE); }
void OrvThread::setLowestPriority() { setPriority(THREAD_PRIORITY_LOWEST); }
void OrvThread::setBelowNormalPriority() { setPriority(THREAD_PRIORITY_BELOW_NORMAL); }
void OrvThread::setNormalPriority() { setPriority(THREAD_PRIORITY_NORMAL); }
void OrvThread::setAboveNormalPriority() { setPriority(THREAD_PRIORITY_ABOVE_NORMAL); }
void OrvThread::setHighestPriority() { setPriority(THREAD_PRIORITY_HIGHEST); }
void OrvThread::setTimeCriticalPriority() { setPriority(THREAD_PRIORITY_TIME_CRITICAL); }
