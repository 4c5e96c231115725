#include <zarvo/primitives/read_write_section.h>

OrvReadWriteSection::OrvReadWriteSection() : OrvReadWriteSection(OrvString("ReadWriteSection")) {}

OrvReadWriteSection::OrvReadWriteSection(const OrvString& name)
    : OrvCriticalSection(name + ".writerSection"),
      readerSection(name + ".readerSection"),
      readerDoneEvent(1, 1, name + ".readerDoneEvent"),
      readerCount(0) {}

OrvReadWriteSection::~OrvReadWriteSection() = default;

void OrvReadWriteSection::enterSection() {
    // The base's own section, not the override: this is the writer mutex.
    OrvCriticalSection::enterSection();
    // Readers need only the reader lock to leave, so waiting here while
    // holding the writer lock cannot block them.
    readerDoneEvent.wait(INFINITE);
}

void OrvReadWriteSection::leaveSection() { OrvCriticalSection::leaveSection(); }

void OrvReadWriteSection::enterSectionWrite() { enterSection(); }

void OrvReadWriteSection::leaveSectionWrite() { leaveSection(); }

void OrvReadWriteSection::enterSectionRead() {
    // Passing through the writer lock is what keeps readers out while a
    // writer holds it or waits for the readers already inside.
    OrvCriticalSection::enterSection();
    readerSection.enterSection();
    if (readerCount++ == 0) readerDoneEvent.resetEvent();
    readerSection.leaveSection();
    OrvCriticalSection::leaveSection();
}

void OrvReadWriteSection::leaveSectionRead() {
    readerSection.enterSection();
    // An unmatched leave would take the count below zero with the event
    // unset, and every later writer would wait for ever.
    if (readerCount > 0 && --readerCount == 0) readerDoneEvent.signal();
    readerSection.leaveSection();
}
