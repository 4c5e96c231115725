// What a viewer reads of a page, with pread and without taking anything
// (see page_view.h).
#include <zarvo/platform/posix/names/page_view.h>
#include <zarvo/platform/posix/names/process_identity.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

namespace zarvo_posix {

namespace {

// Reads the segment; false when the file is shorter than it says (cut short
// meanwhile) or cannot be read.
bool readCopy(int fd, SegmentCopy& copy) {
    if (pread(fd, &copy.head, sizeof copy.head, 0) != static_cast<ssize_t>(sizeof copy.head)) return false;
    copy.tableSequence = copy.head.tableSequence.load(std::memory_order_relaxed);
    copy.ownerSequence = copy.head.object.ownerSequence.load(std::memory_order_relaxed);
    // The count comes from the file, so it is bounded before it sizes an allocation.
    const uint32_t pages = copy.head.extraPages.load(std::memory_order_relaxed);
    // More pages than any process id could fill is not a table.
    if (pages > (uint32_t{1} << 22) / kSlotsPerPage) return false;
    const size_t slots = size_t{pages} * kSlotsPerPage;
    // A retry with an unchanged page count reuses the buffer. When the allocation fails,
    // extraSlots becomes 0, so the mismatch ends the read and no later loop indexes a null array.
    if (slots != copy.extraSlots) {
        copy.extra.reset(slots ? new (std::nothrow) NameHolderSlot[slots] : nullptr);
        copy.extraSlots = copy.extra ? slots : 0;
        if (copy.extraSlots != slots) return false;
    }
    const size_t bytes = slots * sizeof(NameHolderSlot);
    return bytes == 0 ||
           pread(fd, copy.extra.get(), bytes, static_cast<off_t>(kSegmentSize)) == static_cast<ssize_t>(bytes);
}

}  // namespace

// Retries at once, without sleeping, up to 100 times; a short read ends it early. With table
// sequence 6 in both reads, an owner sequence of 8 in both gives Stable, and 7 gives OwnerBusy if
// it lasts through the final attempt.
Copied readStableCopy(int fd, SegmentCopy& copy) {
    Copied last = Copied::Busy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Each attempt overwrites the copy, so an OwnerBusy from an earlier one must not vouch for
        // holders read in this one.
        last = Copied::Busy;
        if (!readCopy(fd, copy)) return Copied::Short;
        if (copy.tableSequence & 1) continue;
        SharedSegment again;
        if (pread(fd, &again, sizeof again, 0) != static_cast<ssize_t>(sizeof again)) return Copied::Short;
        if (again.tableSequence.load(std::memory_order_relaxed) != copy.tableSequence) continue;
        if (!(copy.ownerSequence & 1) && again.object.ownerSequence.load(std::memory_order_relaxed) == copy.ownerSequence)
            return Copied::Stable;
        last = Copied::OwnerBusy;
    }
    return last;
}

SegmentLook checkHead(const SharedSegment& head, const std::string& file, SegmentSnapshot& snapshot) {
    if (head.magic.load(std::memory_order_relaxed) != kSegmentMagic || head.layout != kSegmentLayout ||
        head.size != sizeof(SharedSegment))
        return SegmentLook::NotLibrarys;
    // Two characters of prefix and at least one of name: this makes key[0] and key[1] below valid
    // and bounds the copy out of head.key.
    if (head.keyLength < 3 || head.keyLength > kMaxNameLength + 2 ||
        head.kind < static_cast<uint32_t>(SegmentKind::Mutex) ||
        head.kind > static_cast<uint32_t>(SegmentKind::Semaphore))
        return SegmentLook::Damaged;
    snapshot.key.assign(head.key, head.keyLength);
    snapshot.kind = static_cast<SegmentKind>(head.kind);
    // Keeps the slash: "/dev/shm/x" gives "/x". `file` must contain one, since substr throws on
    // npos. The comparison ties the recorded key to the file it was found in.
    const std::string component = file.substr(file.find_last_of('/'));
    if ((snapshot.key[0] != 'L' && snapshot.key[0] != 'G') || snapshot.key[1] != ':' ||
        segmentPathOfKey(snapshot.key) != component)
        return SegmentLook::Damaged;
    return SegmentLook::Read;
}

int openForLook(const std::string& file, int flags, SegmentLook& why, struct stat& status) {
    // O_NOFOLLOW turns a link in the last component into ELOOP, and O_NONBLOCK keeps a FIFO from
    // stalling the open before fstat can reject it.
    int fd = open(file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ENOENT ? SegmentLook::Gone : errno == ELOOP ? SegmentLook::OtherUser : SegmentLook::NotLibrarys;
        return -1;
    }
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        why = SegmentLook::NotLibrarys;
        return -1;
    }
    // Checked on the descriptor, so the answer holds for the very file that is read. Mode 0600
    // passes; 0640 leaves 040 and is refused.
    if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        close(fd);
        why = SegmentLook::OtherUser;
        return -1;
    }
    return fd;
}


SegmentLook lookAtSegment(const std::string& file, SegmentSnapshot& snapshot) {
    snapshot = SegmentSnapshot();
    SegmentLook why = SegmentLook::Read;
    struct stat status {};
    int fd = openForLook(file, O_RDONLY, why, status);
    if (fd < 0) return why;
    SegmentCopy copy;
    const Copied copied = readStableCopy(fd, copy);
    close(fd);
    if (copied == Copied::Short) return SegmentLook::NotLibrarys;
    // Checked even when the copy is Busy, so that a busy snapshot still carries its key and kind.
    SegmentLook head = checkHead(copy.head, file, snapshot);
    if (head != SegmentLook::Read) return head;
    if (copy.head.removed.load(std::memory_order_relaxed)) return SegmentLook::Gone;
    if (copied == Copied::Busy) {
        snapshot.busy = true;
        return SegmentLook::Read;
    }
    const ObjectArea& state = copy.head.object;
    const int32_t ownerPid = state.ownerPid.load(std::memory_order_relaxed);
    const int32_t ownerTid = state.ownerTid.load(std::memory_order_relaxed);
    bool ownerRuns = false;
    const size_t slots = kPageNameHolders + copy.extraSlots;
    for (size_t i = 0; i < slots; ++i) {
        const NameHolderSlot& slot = copiedSlot(copy, i);
        const int32_t pid = slot.pid.load(std::memory_order_relaxed);
        // Pid 0 marks a free slot. The identity keeps a later process that reuses the pid from
        // counting as the holder.
        if (pid == 0 || !processRuns(pid, slot.identity.load(std::memory_order_relaxed))) continue;
        ++snapshot.nameHolders;
        // The owner record is matched to a slot by pid alone; that slot's identity has just shown
        // the process to be the same one.
        ownerRuns = ownerRuns || pid == ownerPid;
    }
    if (snapshot.nameHolders == 0) return SegmentLook::Gone;  // left by holders that all died: a free name
    // Only a mutex reports an owner, so an unsettled owner record does not make other kinds busy.
    if (snapshot.kind != SegmentKind::Mutex) return SegmentLook::Read;
    if (copied == Copied::OwnerBusy) {
        // Who owns it is being written, or its writer died halfway; the
        // holders read above are sound.
        snapshot.busy = true;
        return SegmentLook::Read;
    }
    // A live process is not enough: if pid 4242 runs but its owning thread 4250 has ended, the
    // mutex counts as abandoned.
    if (ownerPid != 0 && ownerRuns && threadRuns(ownerPid, ownerTid)) {
        snapshot.owned = true;
        snapshot.ownerPid = ownerPid;
        snapshot.ownerTid = ownerTid;
        snapshot.count = state.ownerCount.load(std::memory_order_relaxed);
    } else {
        // Either the abandonment is already recorded, or the record still names an owner that no
        // longer runs. With both fields 0 the mutex is simply free.
        snapshot.abandoned = state.abandonedPending.load(std::memory_order_relaxed) != 0 || ownerPid != 0;
    }
    return SegmentLook::Read;
}

}  // namespace zarvo_posix
