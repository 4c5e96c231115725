// What a viewer (zarvo-locks, the leftover sweep) reads of a named page: a
// copy taken with pread, never through a mapping, and without taking or
// waiting for anything.
#pragma once

#include <zarvo/platform/posix/names/named_segment.h>

#include <sys/stat.h>

#include <memory>
#include <string>

namespace zarvo_posix {

// What a viewer sees of a segment, read without taking or waiting for
// anything.
struct SegmentSnapshot {
    std::string key;  // as the segment records it ("L:..." or "G:...")
    SegmentKind kind = SegmentKind::Mutex;
    // Changing at every look (or left half-changed by a process that died
    // inside a change): nothing below `key` and `kind` is known.
    bool busy = false;
    bool owned = false;  // by a thread that runs
    pid_t ownerPid = 0;
    pid_t ownerTid = 0;
    uint32_t count = 0;
    // Its owner ended holding it, and nobody has taken it since.
    bool abandoned = false;
    uint32_t nameHolders = 0;  // running processes that hold the name
};
enum class SegmentLook {
    Read,
    Gone,         // removed, or being removed
    OtherUser,    // another user's file, or one that others may open
    NotLibrarys,  // not a segment of the library, or of another layout
    Damaged,      // the library's, but what it records cannot be so
};
// Looks at the segment file `file` (whose last component must be the path
// of the name that it records).
// Reads the file with pread, never through a mapping, so a file truncated
// meanwhile is only a short read.
SegmentLook lookAtSegment(const std::string& file, SegmentSnapshot& snapshot);

// A segment as read into memory with pread: its first page and the holder
// pages after it. The sequences count as before and after the rest: pread
// copies in order of the file, and each sequence lies before what it guards.
struct SegmentCopy {
    SharedSegment head;
    std::unique_ptr<NameHolderSlot[]> extra;
    size_t extraSlots = 0;
    uint32_t tableSequence = 0;
    uint32_t ownerSequence = 0;
};
inline const NameHolderSlot& copiedSlot(const SegmentCopy& copy, size_t index) {
    return index < kPageNameHolders ? copy.head.nameHolders[index] : copy.extra[index - kPageNameHolders];
}
// Copies the segment until two reads in a row agree on even sequences: the
// first copy is then one that no writer was changing. OwnerBusy: the holder
// table held still but the owner record did not, or stays odd because a
// process was killed while it wrote the record; the copy's holders are sound
// and its owner record is not.
enum class Copied { Stable, OwnerBusy, Busy, Short };
Copied readStableCopy(int fd, SegmentCopy& copy);
// The header checks of a viewer; the name recorded is kept in `snapshot`.
SegmentLook checkHead(const SharedSegment& head, const std::string& file, SegmentSnapshot& snapshot);
// Opens a file of the folder for a look: a descriptor, or -1 with why not.
int openForLook(const std::string& file, int flags, SegmentLook& why, struct stat& status);

}  // namespace zarvo_posix
