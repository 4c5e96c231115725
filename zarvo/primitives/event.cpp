#include <zarvo/primitives/event.h>

#include <zarvo/core/internal/board_kind.h>

OrvEventObject::OrvEventObject() : OrvEventObject(0, 0) {}

OrvEventObject::OrvEventObject(const OrvString& name) : OrvEventObject(0, 0, name) {}

OrvEventObject::OrvEventObject(int initialState, int manualReset) : OrvSyncObject() {
    zarvo_internal::noteOwnBoardKind<OrvEventObject>(zarvo_board::Kind::Event);
    handle = CreateEventA(nullptr, manualReset, initialState, nullptr);
}

OrvEventObject::OrvEventObject(int initialState, int manualReset, const OrvString& name) : OrvSyncObject(name) {
    zarvo_internal::noteOwnBoardKind<OrvEventObject>(zarvo_board::Kind::Event);
    handle = CreateEventA(nullptr, manualReset, initialState, nullptr);
}

OrvEventObject::~OrvEventObject() = default;

int OrvEventObject::unlock() {
    SetEvent(handle);
    return 1;
}

int OrvEventObject::resetEvent() {
    ResetEvent(handle);
    return 1;
}

OrvManualEventObject::OrvManualEventObject() : OrvManualEventObject(0) {}

OrvManualEventObject::OrvManualEventObject(const OrvString& name) : OrvManualEventObject(0, name) {}

OrvManualEventObject::OrvManualEventObject(int initialState) : OrvEventObject(initialState, 1) {}

OrvManualEventObject::OrvManualEventObject(int initialState, const OrvString& name)
    : OrvEventObject(initialState, 1, name) {}

OrvManualEventObject::~OrvManualEventObject() = default;
