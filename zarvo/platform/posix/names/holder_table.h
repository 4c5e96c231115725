// The holder table of a named page: one slot per process that holds the
// name (its id and identity), in the first page and in whole pages after it,
// under the page's table lock. A slot of a process that ended counts for
// nothing and is freed by whoever meets it.
#pragma once

#include <zarvo/platform/posix/names/named_segment.h>

#include <cstddef>
#include <string>

namespace zarvo_posix {

// After the table lock was taken (0 or EOWNERDEAD). A holder that died
// inside leaves at worst a slot half written, which the sequence marks.
bool tookTable(SharedSegment* segment, int result);
// The table lock is held for a few system calls at a time.
bool lockTable(SharedSegment* segment);
void unlockTable(SharedSegment* segment);
// Whether the segment's path still leads to the mapped segment.
bool pathNames(const SegmentView& view, const std::string& file);
size_t mappedSlots(const SegmentView& view);
NameHolderSlot& slotAt(const SegmentView& view, size_t index);
void freeSlot(SharedSegment* segment, NameHolderSlot& slot);
// Under tableLock: whether a running process other than slot `skip` holds
// the segment. Slots of processes that ended are freed on the way. One that
// cannot see the whole table counts the unseen slots as held. Looks::Fresh
// looks afresh at the holders of a name that this process holds (keeping
// their pidfds, holderRuns); with Looks::Lately, a verdict of the last few
// milliseconds that a holder runs serves (processRanLately); Looks::Once is
// for a page that this process does not hold, and keeps nothing.
enum class Looks { Once, Fresh, Lately };
bool liveNameHolderBesides(SegmentView& view, const std::string& file, size_t skip, Looks looks = Looks::Fresh);
// Under tableLock, with the path checked: takes a free slot for this
// process, growing the table when it is full of running processes.
bool takeSlot(SegmentView& view, const std::string& file);

}  // namespace zarvo_posix
