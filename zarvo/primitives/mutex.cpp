#include <zarvo/primitives/mutex.h>

#include <zarvo/core/internal/board_kind.h>
#include <zarvo/platform/internal/owner_hooks.h>

OrvMutex::OrvMutex() : OrvMutex(0) {}

namespace {

// A mutex made owned is the creator's as if it had taken it; a named one
// only when the name was new, since an existing mutex is opened as it is.
HANDLE made(HANDLE handle, int initialOwner, bool named) {
    const bool owned = initialOwner && handle && (!named || GetLastError() != ERROR_ALREADY_EXISTS);
    zarvo_internal::recordMade(handle, named);
    if (owned) zarvo_internal::recordTaken(handle, static_cast<int>(WAIT_OBJECT_0));
    return handle;
}

}  // namespace

OrvMutex::OrvMutex(int initialOwner) : OrvSyncObject() {
    zarvo_internal::noteOwnBoardKind<OrvMutex>(zarvo_board::Kind::Mutex);
    handle = made(CreateMutexA(nullptr, initialOwner, nullptr), initialOwner, false);
}

OrvMutex::OrvMutex(const OrvString& name) : OrvMutex(0, name) {}

OrvMutex::OrvMutex(int initialOwner, const OrvString& name) : OrvSyncObject(name) {
    zarvo_internal::noteOwnBoardKind<OrvMutex>(zarvo_board::Kind::Mutex);
    handle = made(CreateMutexA(nullptr, initialOwner, nullptr), initialOwner, false);
}

OrvMutex::~OrvMutex() { zarvo_internal::recordClosed(handle); }

ZARVO_HOT_CALL int OrvMutex::unlock() {
    const int released = ReleaseMutex(handle);
    if (released) zarvo_internal::recordGiven(handle);
    return released;
}

OrvNamedMutex::OrvNamedMutex(const OrvString& name) : OrvNamedMutex(0, name) {}

OrvNamedMutex::OrvNamedMutex(int initialOwner, const OrvString& name) : OrvSyncObject(name) {
    zarvo_internal::noteOwnBoardKind<OrvNamedMutex>(zarvo_board::Kind::NamedMutex);
    handle = made(CreateMutexA(nullptr, initialOwner, static_cast<const char*>(getName())), initialOwner, true);
}

OrvNamedMutex::~OrvNamedMutex() { zarvo_internal::recordClosed(handle); }

int OrvNamedMutex::unlock() {
    const int released = ReleaseMutex(handle);
    if (released) zarvo_internal::recordGiven(handle);
    return released;
}
