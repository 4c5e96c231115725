/*
 * Turns guard scopes into paired read entries and leaves on the section. OrvReadGuard enters first
 * and leaves last, OrvReadUnGuard does the reverse, and the other constructors delegate to the
 * pointer ones.
 */
#include <zarvo/guards/read_guard.h>

OrvReadGuard::OrvReadGuard(OrvReadWriteSection* readSection) : section(readSection) {
    if (section) section->enterSectionRead();
}

OrvReadGuard::OrvReadGuard(OrvReadWriteSection& readSection) : OrvReadGuard(&readSection) {}

OrvReadGuard::~OrvReadGuard() {
    if (section) section->leaveSectionRead();
}

int OrvReadGuard::lock() {
    if (!section) return -1;
    section->enterSectionRead();
    // A fixed value, as the outcome of entering is not looked at.
    return 0;
}

int OrvReadGuard::unlock() {
    if (!section) return 0;
    section->leaveSectionRead();
    return 1;
}

OrvReadUnGuard::OrvReadUnGuard(OrvReadWriteSection* readSection) : section(readSection) {
    if (section) section->leaveSectionRead();
}

OrvReadUnGuard::OrvReadUnGuard(OrvReadWriteSection& readSection) : OrvReadUnGuard(&readSection) {}

// A null guard becomes a null section before delegating, so the guard is never dereferenced when
// null.
OrvReadUnGuard::OrvReadUnGuard(OrvReadGuard* guard) : OrvReadUnGuard(guard ? guard->section : nullptr) {}

OrvReadUnGuard::OrvReadUnGuard(OrvReadGuard& guard) : OrvReadUnGuard(guard.section) {}

OrvReadUnGuard::~OrvReadUnGuard() {
    if (section) section->enterSectionRead();
}

int OrvReadUnGuard::lock() {
    if (!section) return -1;
    section->enterSectionRead();
    return 0;
}

int OrvReadUnGuard::unlock() {
    if (!section) return 0;
    section->leaveSectionRead();
    return 1;
}
