#include <zarvo/primitives/mutex.h>

#include <zarvo/platform/internal/owner_hooks.h>

OrvMutex::OrvMutex() : OrvMutex(0) {}

OrvMutex::OrvMutex(int initialOwner) : OrvSyncObject() {
    handle = CreateMutexA(nullptr, initialOwner, nullptr);
}

OrvMutex::OrvMutex(const OrvString& name) : OrvMutex(0, name) {}

OrvMutex::OrvMutex(int initialOwner, const OrvString& name) : OrvSyncObject(name) {
    handle = CreateMutexA(nullptr, initialOwner, nullptr);
}

OrvMutex::~OrvMutex() = default;

ZARVO_HOT_CALL int OrvMutex::unlock() {
    const int released = ReleaseMutex(handle);
    zarvo_internal::recordGiven(handle);
    return released;
}

OrvNamedMutex::OrvNamedMutex(const OrvString& name) : OrvNamedMutex(0, name) {}

OrvNamedMutex::OrvNamedMutex(int initialOwner, const OrvString& name) : OrvSyncObject(name) {
    handle = CreateMutexA(nullptr, initialOwner, static_cast<const char*>(getName()));
}

OrvNamedMutex::~OrvNamedMutex() = default;

int OrvNamedMutex::unlock() {
    const int released = ReleaseMutex(handle);
    zarvo_internal::recordGiven(handle);
    return released;
}
