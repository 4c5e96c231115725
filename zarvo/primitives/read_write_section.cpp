#include <zarvo/primitives/read_write_section.h>

#include <zarvo/core/internal/watchdog.h>

namespace {

// The read side takes and gives back its two mutexes and sets its event with
// the calls themselves: what enterSection, leaveSection and signal of the
// members' own classes come to, without the layers of calls between.
void take(OrvSyncObject& section, const void* site, zarvo_board::Access access) {
    OrvWatchdog::watchedLock(section, OrvWatchdog::kSliceMilliseconds, {site, access});
}
void give(const OrvSyncObject& section) {
    if (ReleaseMutex(section.getHandle())) zarvo_internal::recordGiven(section.getHandle());
}

}  // namespace

OrvReadWriteSection::OrvReadWriteSection() : OrvReadWriteSection(OrvString("ReadWriteSection")) {}

OrvReadWriteSection::OrvReadWriteSection(const OrvString& name)
    : OrvCriticalSection(name + ".writerSection"),
      readerSection(name + ".readerSection"),
      readerDoneEvent(1, 1, name + ".readerDoneEvent"),
      readerCount(0) {}

OrvReadWriteSection::~OrvReadWriteSection() = default;

void OrvReadWriteSection::enterSection() {
    const void* site = __builtin_return_address(0);
    // The base's own section, not the override: this is the writer mutex.
    take(*this, site, zarvo_board::Access::Write);
    // Readers need only the reader lock to leave, so waiting here while
    // holding the writer lock cannot block them.
    take(readerDoneEvent, site, zarvo_board::Access::WriteAfterReaders);
}

void OrvReadWriteSection::leaveSection() { OrvCriticalSection::leaveSection(); }

void OrvReadWriteSection::enterSectionWrite() { enterSection(); }

void OrvReadWriteSection::leaveSectionWrite() { leaveSection(); }

ZARVO_HOT_CALL void OrvReadWriteSection::enterSectionRead() {
    // Passing through the writer lock is what keeps readers out while a
    // writer holds it or waits for the readers already inside.
    const void* site = __builtin_return_address(0);
    take(*this, site, zarvo_board::Access::Read);
    take(readerSection, site, zarvo_board::Access::Read);
    if (readerCount++ == 0) ResetEvent(readerDoneEvent.getHandle());
    give(readerSection);
    give(*this);
}

ZARVO_HOT_CALL void OrvReadWriteSection::leaveSectionRead() {
    take(readerSection, __builtin_return_address(0), zarvo_board::Access::Read);
    // An unmatched leave would take the count below zero with the event
    // unset, and every later writer would wait for ever.
    if (readerCount > 0 && --readerCount == 0) SetEvent(readerDoneEvent.getHandle());
    give(readerSection);
}
