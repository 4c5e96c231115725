#include <zarvo/primitives/critical_section.h>

#include <zarvo/core/internal/board_kind.h>
#include <zarvo/core/internal/watchdog.h>

#include <typeinfo>

OrvCriticalSection::OrvCriticalSection() : OrvMutex() {
    zarvo_internal::noteOwnBoardKind<OrvCriticalSection>(zarvo_board::Kind::CriticalSection);
}

OrvCriticalSection::OrvCriticalSection(const OrvString& name) : OrvMutex(name) {
    zarvo_internal::noteOwnBoardKind<OrvCriticalSection>(zarvo_board::Kind::CriticalSection);
}

OrvCriticalSection::~OrvCriticalSection() = default;

int OrvCriticalSection::lock(DWORD) {
    // A section of this very class enters as enterSection() would, only
    // with the wait's site in the caller (a guard's, say) rather than here.
    // Its type information is the library's own, so its address tells it
    // with no compare of names.
    if (&typeid(*this) == &typeid(OrvCriticalSection)) {
        OrvWatchdog::watchedLock(*this, OrvWatchdog::kSliceMilliseconds, {__builtin_return_address(0)});
    } else {
        enterSection();
    }
    return 0;
}

int OrvCriticalSection::unlock() {
    leaveSection();
    return 1;
}

// Both calls name their class: through the slots they would reach this
// class's own lock() and unlock() (or a derived override) again.
void OrvCriticalSection::enterSection() { OrvSyncObject::lock(INFINITE); }

void OrvCriticalSection::leaveSection() { OrvMutex::unlock(); }
