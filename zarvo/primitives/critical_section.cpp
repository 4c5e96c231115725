#include <zarvo/primitives/critical_section.h>

OrvCriticalSection::OrvCriticalSection() : OrvMutex() {}

OrvCriticalSection::OrvCriticalSection(const OrvString& name) : OrvMutex(name) {}

OrvCriticalSection::~OrvCriticalSection() = default;

int OrvCriticalSection::lock(DWORD) {
    enterSection();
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
