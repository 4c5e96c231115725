// The holder table of a page: its lock, its slots in the first page and the
// pages after it, their growth, and the checks of the processes they name
// (see holder_table.h).
#include <zarvo/platform/posix/names/holder_table.h>
#include <zarvo/platform/posix/names/process_identity.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarvo_posix {

// After the table lock was taken (0 or EOWNERDEAD). A holder that died
// inside leaves at worst a slot half written, which the sequence marks.
bool tookTable(SharedSegment* segment, int result) {
    if (result == EOWNERDEAD) {
        pthread_mutex_consistent(&segment->tableLock);
        if (segment->tableSequence.load(std::memory_order_relaxed) & 1)
            segment->tableSequence.fetch_add(1, std::memory_order_release);
        return true;
    }
    return result == 0;
}

// The table lock is held for a few system calls at a time.
bool lockTable(SharedSegment* segment) { return tookTable(segment, pthread_mutex_lock(&segment->tableLock)); }

void unlockTable(SharedSegment* segment) { pthread_mutex_unlock(&segment->tableLock); }

namespace {

// Writes to the holder table go inside an odd sequence, for viewers.
struct TableChange {
    explicit TableChange(SharedSegment* changed) : segment(changed) {
        segment->tableSequence.fetch_add(1, std::memory_order_acq_rel);
    }
    ~TableChange() { segment->tableSequence.fetch_add(1, std::memory_order_release); }
    TableChange(const TableChange&) = delete;
    TableChange& operator=(const TableChange&) = delete;
    SharedSegment* const segment;
};

}  // namespace

// Whether the segment's path still leads to the mapped segment.
bool pathNames(const SegmentView& view, const std::string& file) {
    struct stat status {};
    return stat(file.c_str(), &status) == 0 && status.st_dev == view.device && status.st_ino == view.inode;
}

size_t mappedSlots(const SegmentView& view) { return kPageNameHolders + size_t{view.extraPages} * kSlotsPerPage; }

NameHolderSlot& slotAt(const SegmentView& view, size_t index) {
    return index < kPageNameHolders ? view.segment->nameHolders[index] : view.extra[index - kPageNameHolders];
}

namespace {

// Under tableLock: a descriptor of the file at `file` if it is the mapped
// segment, else -1.
int openMapped(const SegmentView& view, const std::string& file) {
    int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_dev != view.device || status.st_ino != view.inode) {
        close(fd);
        return -1;
    }
    return fd;
}

// Under tableLock: maps what the file holds of `pages` holder pages after
// the first, in place of this process's older mapping of them.
bool mapExtra(SegmentView& view, int fd, uint32_t pages) {
    void* memory = mmap(nullptr, size_t{pages} * kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                        static_cast<off_t>(kSegmentSize));
    if (memory == MAP_FAILED) return false;
    if (view.extra) munmap(view.extra, size_t{view.extraPages} * kSegmentSize);
    view.extra = static_cast<NameHolderSlot*>(memory);
    view.extraPages = pages;
    return true;
}

// Under tableLock: brings this process's mapping up to the table's size.
// False when it cannot: the slots it cannot see are not known to be free.
bool seeWholeTable(SegmentView& view, const std::string& file) {
    const uint32_t pages = view.segment->extraPages.load(std::memory_order_acquire);
    if (pages == view.extraPages) return true;
    int fd = openMapped(view, file);
    if (fd < 0) return false;
    bool mapped = mapExtra(view, fd, pages);
    close(fd);
    return mapped;
}

// Under tableLock, with the path checked: grows the table to `pages` holder
// pages after the first. The file grows before the size is published, so no
// process ever touches a slot beyond the file's end.
bool growTable(SegmentView& view, const std::string& file, uint32_t pages) {
    int fd = openMapped(view, file);
    if (fd < 0) return false;
    bool grown = ftruncate(fd, static_cast<off_t>(kSegmentSize * (size_t{pages} + 1))) == 0;
    if (grown) {
        view.segment->extraPages.store(pages, std::memory_order_release);
        grown = mapExtra(view, fd, pages);
    }
    close(fd);
    return grown;
}

}  // namespace

void freeSlot(SharedSegment* segment, NameHolderSlot& slot) {
    TableChange change(segment);
    slot.pid.store(0, std::memory_order_release);
}

// Under tableLock: whether a running process other than slot `skip` holds
// the segment. Slots of processes that ended are freed on the way. One that
// cannot see the whole table counts the unseen slots as held.
bool liveNameHolderBesides(SegmentView& view, const std::string& file, size_t skip, Looks looks) {
    if (!seeWholeTable(view, file)) return true;
    const size_t slots = mappedSlots(view);
    for (size_t i = 0; i < slots; ++i) {
        NameHolderSlot& slot = slotAt(view, i);
        int32_t pid = slot.pid.load(std::memory_order_acquire);
        if (pid == 0 || i == skip) continue;
        const uint64_t identity = slot.identity.load(std::memory_order_relaxed);
        const bool runs = looks == Looks::Once    ? processRuns(pid, identity)
                          : looks == Looks::Fresh ? holderRuns(pid, identity)
                                                  : processRanLately(pid, identity);
        if (runs) return true;
        freeSlot(view.segment, slot);
    }
    return false;
}

namespace {

// Under tableLock: frees the slot of every process that ended; how many.
size_t freeEndedNameHolders(SegmentView& view) {
    size_t freed = 0;
    const size_t slots = mappedSlots(view);
    for (size_t i = 0; i < slots; ++i) {
        NameHolderSlot& slot = slotAt(view, i);
        int32_t pid = slot.pid.load(std::memory_order_acquire);
        if (pid == 0 || processRuns(pid, slot.identity.load(std::memory_order_relaxed))) continue;
        freeSlot(view.segment, slot);
        ++freed;
    }
    return freed;
}

size_t findFreeSlot(const SegmentView& view) {
    const size_t slots = mappedSlots(view);
    for (size_t i = 0; i < slots; ++i)
        if (slotAt(view, i).pid.load(std::memory_order_relaxed) == 0) return i;
    return slots;
}

}  // namespace

// Under tableLock, with the path checked: takes a free slot for this
// process. A full table first frees the slots of every process that ended;
// when that frees less than a quarter of it, the table doubles, so that the
// checks of live holders stay a few per opening however many hold the name.
bool takeSlot(SegmentView& view, const std::string& file) {
    if (!seeWholeTable(view, file)) return false;
    size_t index = findFreeSlot(view);
    if (index == mappedSlots(view)) {
        const size_t freed = freeEndedNameHolders(view);
        if (freed < mappedSlots(view) / 4) {
            const uint32_t pages = view.extraPages == 0 ? 1 : view.extraPages * 2;
            if (pages > view.extraPages) growTable(view, file, pages);
        }
        index = findFreeSlot(view);
        if (index == mappedSlots(view)) return false;
    }
    NameHolderSlot& slot = slotAt(view, index);
    TableChange change(view.segment);
    slot.identity.store(view.identity, std::memory_order_release);
    slot.pid.store(static_cast<int32_t>(view.pid), std::memory_order_release);
    view.nameHolderSlot = static_cast<uint32_t>(index);
    return true;
}

}  // namespace zarvo_posix
