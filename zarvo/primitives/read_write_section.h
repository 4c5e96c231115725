/// @class OrvReadWriteSection
/// OrvReadWriteSection: a section that any number of threads may hold for
/// reading at once, or one thread for writing with no reader inside.
///
/// The inherited critical section is the writer lock. Every reader passes
/// through it on its way in, so a writer that holds it shuts out new readers at
/// once, also while it still waits for the readers already inside to leave.
/// lock() and unlock() (and so OrvGuard) enter and leave for writing, whatever
/// the time-out. dispatchLock() and lockMultiple() take the writer lock alone
/// and do not wait for the readers.
///
/// Thread rules: the writer lock is a recursive mutex. A writer may enter again
/// for writing (and must leave as often) and may enter and leave for reading.
/// Writing must be left on the thread that entered it. A read hold has no
/// owner: leaveSectionRead may run on any thread. A reader that asks to write
/// waits for itself for ever. The section operations never time out and
/// report no error.
///
/// Inner objects are named after the section: name + ".writerSection" (this
/// object's own name), ".readerSection" and ".readerDoneEvent"; without a name
/// "ReadWriteSection" stands for it.
#pragma once

#include <zarvo/primitives/critical_section.h>
#include <zarvo/primitives/event.h>

class ZARVO_API OrvReadWriteSection : public OrvCriticalSection {
public:
    /// A free section, its inner objects named after "ReadWriteSection".
    OrvReadWriteSection();
    /// A free section, its inner objects named after `name`.
    explicit OrvReadWriteSection(const OrvString& name);
    /// Does not check that the section is free.
    ~OrvReadWriteSection() override;

    /// Enters for writing: takes the writer lock, then waits until no reader is
    /// inside. Returns holding the writer lock.
    void enterSection() override;
    /// Leaves the writing: releases the writer lock once; nothing else.
    void leaveSection() override;
    /// enterSection() through its slot.
    virtual void enterSectionWrite();
    /// leaveSection() through its slot.
    virtual void leaveSectionWrite();
    /// Enters for reading: waits while a writer holds or waits for the section.
    virtual void enterSectionRead();
    /// Leaves one read hold, on any thread; the last reader out lets a waiting
    /// writer in. A leave with no reader inside is ignored.
    virtual void leaveSectionRead();

private:
    friend class OrvReadWriteSectionTestPeer;  // lets tests read the inner state

    OrvCriticalSection readerSection;  // guards readerCount and readerDoneEvent
    OrvEventObject readerDoneEvent;    // manual-reset; set exactly when readerCount is 0
    int readerCount;
};
