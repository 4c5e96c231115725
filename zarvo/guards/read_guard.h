// OrvReadGuard holds a read-write section for reading for the length of a
// scope; OrvReadUnGuard gives up a read hold for the length of a scope and
// takes it back at the end. (OrvGuard and OrvUnGuard hold a read-write section
// for writing.)
//
// Neither owns the section nor records whether it holds it at a given moment:
// the destructor acts whatever lock() and unlock() did before, so a caller
// that calls unlock() of a read guard calls lock() again before the scope
// ends. A null section makes every operation do nothing.
//
// Thread rules: a read hold has no owner thread, so a read guard may be
// destroyed on another thread than the one that built it. Not copyable: a copy
// would leave the section twice.
#pragma once

#include <zarvo/primitives/read_write_section.h>

class ZARVO_API OrvReadGuard {
public:
    // Enters the section for reading if it is not null.
    explicit OrvReadGuard(OrvReadWriteSection* section);
    explicit OrvReadGuard(OrvReadWriteSection& section);
    // Leaves the reading if the section is not null.
    virtual ~OrvReadGuard();

    OrvReadGuard(const OrvReadGuard&) = delete;
    OrvReadGuard& operator=(const OrvReadGuard&) = delete;

    // Enters for reading and returns 0; -1 for a null section.
    int lock();
    // Leaves the reading and returns 1; 0 for a null section.
    int unlock();

private:
    friend class OrvReadUnGuard;
    OrvReadWriteSection* section;
};

class ZARVO_API OrvReadUnGuard {
public:
    // Leave the reading if the section (or the read guard's section) is not
    // null; a null guard gives a null section. The read guard is not changed.
    explicit OrvReadUnGuard(OrvReadWriteSection* section);
    explicit OrvReadUnGuard(OrvReadWriteSection& section);
    explicit OrvReadUnGuard(OrvReadGuard* guard);
    explicit OrvReadUnGuard(OrvReadGuard& guard);
    // Enters for reading again if the section is not null; waits while a
    // writer holds or waits for the section.
    virtual ~OrvReadUnGuard();

    OrvReadUnGuard(const OrvReadUnGuard&) = delete;
    OrvReadUnGuard& operator=(const OrvReadUnGuard&) = delete;

    // As OrvReadGuard's: 0 after entering, -1 for a null section.
    int lock();
    // As OrvReadGuard's: 1 after leaving, 0 for a null section.
    int unlock();

private:
    OrvReadWriteSection* section;
};
