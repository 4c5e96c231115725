/// @file
/// OrvReadGuard holds a read-write section for reading for the length of a
/// scope; OrvReadUnGuard gives up a read hold for the length of a scope. Their
/// contracts are on the class pages.
#pragma once

#include <zarvo/primitives/read_write_section.h>

/// Holds a read-write section for reading for the length of a scope:
/// enterSectionRead() (through its slot) when built, leaveSectionRead() when
/// destroyed. (OrvGuard holds a read-write section for writing.)
///
/// The guard neither owns the section nor records whether it holds it: the
/// destructor leaves the reading whatever lock() and unlock() did before, so
/// a caller that calls unlock() calls lock() again before the scope ends,
/// since a leave without a matching entry is not guarded against. A null
/// section makes every operation do nothing. Entering waits, unbounded and
/// watched by the deadlock watchdog, while a writer holds or waits for the
/// section.
///
/// Results: lock() enters for reading and gives 0, -1 for a null section;
/// unlock() leaves the reading and gives 1, 0 for a null section; neither
/// depends on what the section did.
///
/// Failed construction: the constructor has no result to give. A section
/// whose kernel objects could not be made excludes nobody: the reading is
/// entered at once, writers too; check the section's getHandle() where that
/// matters.
///
/// Thread rules: a read hold has no owner thread, so a read guard may be
/// destroyed on another thread than the one that built it. Not copyable: a
/// copy would leave the section twice.
class ZARVO_API OrvReadGuard {
public:
    /// Enters the section for reading if it is not null.
    explicit OrvReadGuard(OrvReadWriteSection* section);
    /// Enters the section for reading.
    explicit OrvReadGuard(OrvReadWriteSection& section);
    /// Leaves the reading if the section is not null.
    virtual ~OrvReadGuard();

    /// Not copyable: a copy would leave the section twice.
    OrvReadGuard(const OrvReadGuard&) = delete;
    /// Not assignable, for the same reason.
    OrvReadGuard& operator=(const OrvReadGuard&) = delete;

    /// Enters for reading and returns 0; -1 for a null section.
    int lock();
    /// Leaves the reading and returns 1; 0 for a null section.
    int unlock();

private:
    friend class OrvReadUnGuard;
    OrvReadWriteSection* section;
};

/// Gives up a read hold for the length of a scope and takes it back at the
/// end, waiting while a writer holds or waits for the section; any thread may
/// do either. Built from an OrvReadGuard it acts on the guard's section and
/// leaves the guard as it is. Results as OrvReadGuard's; not copyable.
class ZARVO_API OrvReadUnGuard {
public:
    /// Leaves the reading if the section is not null.
    explicit OrvReadUnGuard(OrvReadWriteSection* section);
    /// Leaves the reading.
    explicit OrvReadUnGuard(OrvReadWriteSection& section);
    /// Leaves the reading of the read guard's section if the guard and its
    /// section are not null; a null guard gives a null section. The read
    /// guard is not changed.
    explicit OrvReadUnGuard(OrvReadGuard* guard);
    /// Leaves the reading of the read guard's section if it is not null; the
    /// read guard is not changed.
    explicit OrvReadUnGuard(OrvReadGuard& guard);
    /// Enters for reading again if the section is not null; waits while a
    /// writer holds or waits for the section.
    virtual ~OrvReadUnGuard();

    /// Not copyable: a copy would enter the section twice.
    OrvReadUnGuard(const OrvReadUnGuard&) = delete;
    /// Not assignable, for the same reason.
    OrvReadUnGuard& operator=(const OrvReadUnGuard&) = delete;

    /// As OrvReadGuard's: 0 after entering, -1 for a null section.
    int lock();
    /// As OrvReadGuard's: 1 after leaving, 0 for a null section.
    int unlock();

private:
    OrvReadWriteSection* section;
};
