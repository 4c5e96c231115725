#include <zarvo/core/sync_object.h>

#include <zarvo/core/internal/watchdog.h>

#include <new>

OrvSyncObject::OrvSyncObject() : handle(nullptr), objectName("") {}

OrvSyncObject::OrvSyncObject(const OrvString& name) : handle(nullptr), objectName(name) {}

OrvSyncObject::~OrvSyncObject() {
    if (handle) CloseHandle(handle);
}

namespace {

// Out of line, so that lock() with a time-out is a jump to the wait.
__attribute__((noinline)) int lockWatched(OrvSyncObject& object) {
    return OrvWatchdog::watchedLock(object, OrvWatchdog::kSliceMilliseconds);
}

}  // namespace

ZARVO_HOT_CALL int OrvSyncObject::lock(DWORD timeout) {
    if (timeout == INFINITE) return lockWatched(*this);
    return static_cast<int>(WaitForSingleObject(handle, timeout));
}

int OrvSyncObject::unlock(LONG, LONG*) { return unlock(); }

int OrvSyncObject::signal(LONG count, LONG* previous) { return unlock(count, previous); }

int OrvSyncObject::signal() { return unlock(); }

int OrvSyncObject::wait(DWORD timeout) { return lock(timeout); }

int OrvSyncObject::dispatchWait(DWORD timeout) { return dispatchLock(timeout); }

void OrvSyncObject::setName(const OrvString& newName) { objectName = newName; }

const OrvString& OrvSyncObject::getName() const { return objectName; }

int OrvSyncObject::lockMultiple(OrvSyncObject* const objects[], int count, int waitAll, DWORD timeout) {
    if (count < 0) return -1;
    HANDLE* handles = new (std::nothrow) HANDLE[count > 0 ? static_cast<size_t>(count) : 1];
    if (!handles) return -1;
    for (int i = 0; i < count; ++i) {
        if (!objects || !objects[i] || !objects[i]->handle) {
            delete[] handles;
            return -1;
        }
        handles[i] = objects[i]->handle;
    }
    int result = 0;
    if (count > 0) {
        result = static_cast<int>(
            WaitForMultipleObjects(static_cast<DWORD>(count), handles, waitAll ? TRUE : FALSE, timeout));
    }
    delete[] handles;
    return result;
}

int OrvSyncObject::waitMultiple(OrvSyncObject* const objects[], int count, int waitAll, DWORD timeout) {
    return lockMultiple(objects, count, waitAll, timeout);
}

void OrvSyncObject::reportDeadlock(const OrvString& text) { OrvWatchdog::report(text); }
