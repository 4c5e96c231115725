// The entry points of the wait engine: waitForObjects, which hands a wait
// to wait-any or wait-all (the protocol they share: wait_state.h), and the
// Win32 waits, WaitForSingleObject and WaitForMultipleObjects.
#include <zarvo/platform/posix/kernel/handle_table.h>
#include <zarvo/platform/posix/kernel/wait_state.h>

namespace zarvo_posix {

DWORD waitForObjects(KernelObject* const objects[], DWORD count, bool waitAllObjects, const Deadline& deadline) {
    if (count == 0 || count > kMaxObjects) {
        setLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Made on the first wait, also one that needs no record: the thread's
    // handle cache comes with it.
    ThreadRecord* self = existingThreadRecord();
    if (!self) self = currentThreadRecord();
    if (!self) {
        setOutOfMemory();
        return WAIT_FAILED;
    }
    if (count == 1 && objects[0]->ops->waitSingle) return objects[0]->ops->waitSingle(objects[0], self, deadline);
    if (waitAllObjects && count > 1) return waitAll(objects, count, self, deadline);
    return waitAny(objects, count, self, deadline);
}

}  // namespace zarvo_posix

using namespace zarvo_posix;

extern "C" {

namespace {

constexpr DWORD kUndecided = ~DWORD(0) - 1;

// Whether a single wait tries the kind lock-free before it goes to the
// engine: kinds with such a try whose state lives in this process.
inline bool triesBeforeTheEngine(const ObjectOps* ops) {
    return ops->tryWaitFast && !ops->waitSingle && !ops->tryClaim;
}

// What a single wait makes of the kind's try, which gave `fast`, before it
// goes to the engine.
inline __attribute__((always_inline)) DWORD afterSingleTry(FastWait fast, DWORD milliseconds) {
    if (fast == FastWait::Satisfied) return WAIT_OBJECT_0;
    // A held mutex is not watched before the wait sleeps: a thread that
    // takes it back at once would trade it with the watcher on every round,
    // moving the mutex's cache line each time; asleep, the waiter leaves it
    // to the holder until a release wakes it to compete.
    return milliseconds == 0 && fast == FastWait::NotSignalled ? WAIT_TIMEOUT : kUndecided;
}

// The uncontended case first, as the engine's first pass would take it,
// without the engine's set-up.
inline DWORD waitSingleFast(KernelObject* target, ThreadRecord* self, DWORD milliseconds) {
    const ObjectOps* ops = target->ops;
    if (!triesBeforeTheEngine(ops)) return kUndecided;
    return afterSingleTry(ops->tryWaitFast(target, self), milliseconds);
}

// A handle not in the calling thread's cache: kept out of
// WaitForSingleObject, whose fast path then needs no frame for the handle
// reference and the deadline.
__attribute__((noinline)) DWORD waitForUncached(HANDLE object, DWORD milliseconds) {
    HandleRef ref = referenceSingleHandle(object);
    if (!ref) return WAIT_FAILED;
    KernelObject* target = ref.get();
    if (ThreadRecord* self = existingThreadRecord()) {
        DWORD result = waitSingleFast(target, self, milliseconds);
        if (result != kUndecided) return result;
    }
    KernelObject* objects[1] = {target};
    return waitForObjects(objects, 1, false, Deadline::afterMilliseconds(milliseconds));
}

}  // namespace

}  // extern "C"

__attribute__((noinline)) DWORD zarvo_posix::waitForCachedAfterTry(KernelObject* object, FastWait fast,
                                                                   DWORD milliseconds) {
    DWORD result = afterSingleTry(fast, milliseconds);
    if (result != kUndecided) return result;
    return waitForObjects(&object, 1, false, Deadline::afterMilliseconds(milliseconds));
}

ZARVO_HOT_CALL DWORD zarvo_posix::waitForCachedObject(KernelObject* object, DWORD milliseconds, ThreadRecord* self) {
    const ObjectOps* ops = object->ops;
    // A kind without a try goes to the engine as an undecided try would.
    FastWait fast = FastWait::Undecided;
    if (triesBeforeTheEngine(ops)) {
        fast = ops->tryWaitFast(object, self);
        if (fast == FastWait::Satisfied) return WAIT_OBJECT_0;
    }
    return waitForCachedAfterTry(object, fast, milliseconds);
}

extern "C" {

ZARVO_HOT_CALL ZARVO_API DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    // A handle this thread used lately: its cache's reference keeps the
    // object alive for the call, and the entry names the wait for its kind.
    if (ThreadRecord* self = existingThreadRecord()) {
        if (const CachedHandle* cached = cachedHandle(*self, object))
            return cached->singleWait(cached->object, milliseconds, self);
    }
    return waitForUncached(object, milliseconds);
}

ZARVO_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAllObjects,
                                       DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        setLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (waitAllObjects)
        if (ThreadRecord* self = existingThreadRecord())
            if (waitAllSetCached(*self, handles, count)) return WAIT_OBJECT_0;
    HandleSetRef refs;
    KernelObject* objects[MAXIMUM_WAIT_OBJECTS];
    if (!refs.lookUp(handles, count, objects)) return WAIT_FAILED;
    return waitForObjects(objects, count, waitAllObjects != FALSE, Deadline::afterMilliseconds(milliseconds));
}

}  // extern "C"
