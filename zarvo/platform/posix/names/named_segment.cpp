// Making, holding and giving up the shared-memory segments behind names (see
// named_segment.h for the layout and its rules).
#include <zarvo/platform/posix/names/named_segment.h>
#include <zarvo/platform/posix/base/deadline.h>
#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/kernel/thread_record.h>
#include <zarvo/platform/posix/names/sha256.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zarvo_posix {

namespace {

std::string folderPath(const std::string& path) { return std::string(kSharedMemoryFolder) + path; }

std::string userPrefix() { return "zarvo-" + std::to_string(geteuid()) + "-"; }

// What the folder refuses, as Windows refuses a name: a path that is not a
// file (a folder, a socket) is a name held by something else.
void failWithErrno() {
    switch (errno) {
    case EACCES:
    case EPERM:
    case ELOOP: setLastError(ERROR_ACCESS_DENIED); break;
    case EISDIR:
    case ENXIO:
    case ENODEV:
    case EINVAL: setLastError(ERROR_INVALID_HANDLE); break;
    default: setOutOfMemory(); break;
    }
}

bool initSharedMutex(pthread_mutex_t* mutex, int type) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attributes, type) == 0 && pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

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

// Whether the segment's path still leads to the mapped segment.
bool pathNames(const SegmentView& view, const std::string& file) {
    struct stat status {};
    return stat(file.c_str(), &status) == 0 && status.st_dev == view.device && status.st_ino == view.inode;
}

size_t mappedSlots(const SegmentView& view) { return kPageHolders + size_t{view.extraPages} * kSlotsPerPage; }

HolderSlot& slotAt(const SegmentView& view, size_t index) {
    return index < kPageHolders ? view.segment->holders[index] : view.extra[index - kPageHolders];
}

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
    view.extra = static_cast<HolderSlot*>(memory);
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

void freeSlot(SharedSegment* segment, HolderSlot& slot) {
    TableChange change(segment);
    slot.pid.store(0, std::memory_order_release);
}

// Under tableLock: whether a running process other than slot `skip` holds
// the segment. Slots of processes that ended are freed on the way. One that
// cannot see the whole table counts the unseen slots as held.
bool liveHolderBesides(SegmentView& view, const std::string& file, size_t skip) {
    if (!seeWholeTable(view, file)) return true;
    const size_t slots = mappedSlots(view);
    for (size_t i = 0; i < slots; ++i) {
        HolderSlot& slot = slotAt(view, i);
        int32_t pid = slot.pid.load(std::memory_order_acquire);
        if (pid == 0 || i == skip) continue;
        if (processRuns(pid, slot.identity.load(std::memory_order_relaxed))) return true;
        freeSlot(view.segment, slot);
    }
    return false;
}

// Under tableLock: frees the slot of every process that ended; how many.
size_t freeEndedHolders(SegmentView& view) {
    size_t freed = 0;
    const size_t slots = mappedSlots(view);
    for (size_t i = 0; i < slots; ++i) {
        HolderSlot& slot = slotAt(view, i);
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

// Under tableLock, with the path checked: takes a free slot for this
// process. A full table first frees the slots of every process that ended;
// when that frees less than a quarter of it, the table doubles, so that the
// checks of live holders stay a few per opening however many hold the name.
bool takeSlot(SegmentView& view, const std::string& file) {
    if (!seeWholeTable(view, file)) return false;
    size_t index = findFreeSlot(view);
    if (index == mappedSlots(view)) {
        const size_t freed = freeEndedHolders(view);
        if (freed < mappedSlots(view) / 4) {
            const uint32_t pages = view.extraPages == 0 ? 1 : view.extraPages * 2;
            if (pages > view.extraPages) growTable(view, file, pages);
        }
        index = findFreeSlot(view);
        if (index == mappedSlots(view)) return false;
    }
    HolderSlot& slot = slotAt(view, index);
    TableChange change(view.segment);
    slot.identity.store(view.identity, std::memory_order_release);
    slot.pid.store(static_cast<int32_t>(view.pid), std::memory_order_release);
    view.holderSlot = static_cast<uint32_t>(index);
    return true;
}

// Under tableLock, with the path checked: unlinks the segment.
void removeSegment(SharedSegment* segment, const std::string& file) {
    segment->removed.store(1, std::memory_order_release);
    unlink(file.c_str());
}

// Whether this machine's folder takes files without a name; cleared at the
// first that it refuses or cannot link.
std::atomic<bool> anonymousFilesWork{true};

// The private name of a segment being made where files without a name do
// not work: unpredictable, and naming its maker, so that what a maker that
// died left can be told from what a maker makes now.
std::string buildingName() {
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        static std::atomic<uint64_t> serial{0};
        const timespec now = monotonicNow();
        random = (static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec)) *
                     0x9e3779b97f4a7c15ull ^
                 serial.fetch_add(1);
    }
    char tail[64];
    snprintf(tail, sizeof tail, "new-%d-%llx-%llx", static_cast<int>(getpid()),
             static_cast<unsigned long long>(ownIdentity()), static_cast<unsigned long long>(random));
    return std::string(kSharedMemoryFolder) + "/" + userPrefix() + tail;
}

// A new file for a segment: without a name where the folder allows it
// (`building` stays empty), else under a fresh private name.
int newSegmentFile(std::string& building) {
    building.clear();
    if (anonymousFilesWork.load(std::memory_order_relaxed)) {
        int fd = open(kSharedMemoryFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
        anonymousFilesWork.store(false, std::memory_order_relaxed);
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        building = buildingName();
        int fd = open(building.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Links a new file into place at `file`: 0, or the errno of the failure.
int linkSegmentFile(int fd, const std::string& building, const std::string& file) {
    if (!building.empty()) return link(building.c_str(), file.c_str()) == 0 ? 0 : errno;
    // Linking the descriptor itself spares the walk through /proc/self/fd,
    // a good part of a creation's cost. Kernels allow it to a process with
    // CAP_DAC_READ_SEARCH and, lately, to the file's opener; one that
    // refuses it once is not asked again.
    static std::atomic<bool> emptyPathRefused{false};
    if (!emptyPathRefused.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", AT_FDCWD, file.c_str(), AT_EMPTY_PATH) == 0) return 0;
        if (errno == EEXIST) return errno;
        emptyPathRefused.store(true, std::memory_order_relaxed);
    }
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

enum class Made { Yes, Raced, Failed, Retry };

// Builds a segment as a file without a name and links it into place.
Made makeSegment(const std::string& file, SegmentKind kind, const std::string& key, bool lockIfCreated,
                 SegmentView& view) {
    std::string building;
    int fd = newSegmentFile(building);
    if (fd < 0) {
        failWithErrno();
        return Made::Failed;
    }
    auto dropFile = [&] {
        if (!building.empty()) unlink(building.c_str());
        close(fd);
    };
    struct stat status {};
    void* memory = MAP_FAILED;
    // The umask may have taken bits from the mode, never added any.
    if (fstat(fd, &status) != 0 || ((status.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) ||
        ftruncate(fd, static_cast<off_t>(kSegmentSize)) != 0 ||
        (memory = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
        failWithErrno();
        dropFile();
        return Made::Failed;
    }
    SharedSegment* segment = static_cast<SharedSegment*>(memory);
    segment->layout = kSegmentLayout;
    segment->size = sizeof(SharedSegment);
    segment->kind = static_cast<uint32_t>(kind);
    segment->keyLength = static_cast<uint32_t>(key.size());
    std::memcpy(segment->key, key.data(), key.size());
    bool ok = initSharedMutex(&segment->tableLock, PTHREAD_MUTEX_NORMAL);
    if (ok && kind == SegmentKind::Mutex) ok = initSharedMutex(&segment->mutexState.mutex, PTHREAD_MUTEX_ERRORCHECK);
    bool locked = ok && kind == SegmentKind::Mutex && lockIfCreated &&
                  pthread_mutex_lock(&segment->mutexState.mutex) == 0;
    ok = ok && (locked || !(kind == SegmentKind::Mutex && lockIfCreated));
    segment->holders[0].identity.store(view.identity, std::memory_order_relaxed);
    segment->holders[0].pid.store(static_cast<int32_t>(view.pid), std::memory_order_relaxed);
    segment->magic.store(kSegmentMagic, std::memory_order_release);
    int linkError = ok ? linkSegmentFile(fd, building, file) : 0;
    const bool anonymous = building.empty();
    dropFile();
    if (!ok || linkError != 0) {
        if (locked) pthread_mutex_unlock(&segment->mutexState.mutex);
        munmap(memory, kSegmentSize);
        if (linkError == EEXIST) return Made::Raced;
        // A folder that makes files without a name but cannot link them
        // (no /proc): make them with names from now on.
        if (anonymous && ok && (linkError == ENOENT || linkError == EXDEV || linkError == EPERM)) {
            anonymousFilesWork.store(false, std::memory_order_relaxed);
            return Made::Retry;
        }
        errno = linkError;
        if (ok) {
            failWithErrno();
        } else {
            setOutOfMemory();
        }
        return Made::Failed;
    }
    view.segment = segment;
    view.extra = nullptr;
    view.extraPages = 0;
    view.device = status.st_dev;
    view.inode = status.st_ino;
    view.holderSlot = 0;
    return Made::Yes;
}

int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

constexpr long kPidfsMagic = 0x50494446;

// Whether process identities are pidfs inode numbers on this machine.
bool pidfsIdentities() {
    static std::atomic<int> state{0};  // 0: not known yet, 1: yes, 2: no
    int known = state.load(std::memory_order_relaxed);
    if (known == 0) {
        int fd = openPidfd(getpid());
        struct statfs system {};
        const bool pidfs = fd >= 0 && fstatfs(fd, &system) == 0 && system.f_type == kPidfsMagic;
        if (fd >= 0) close(fd);
        known = pidfs ? 1 : 2;
        state.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

// The pidfs identity of `pid`. A pidfd of a process that ended, reaped or
// not, is readable; an id that is a thread's of another process refuses a
// pidfd (ENOENT, or EINVAL on older kernels) and names no holder either.
uint64_t pidfdIdentity(pid_t pid, bool& known) {
    known = false;
    int fd = openPidfd(pid);
    if (fd < 0) {
        known = errno == ESRCH || errno == ENOENT || errno == EINVAL;
        return 0;
    }
    uint64_t identity = 0;
    struct stat status {};
    if (fstat(fd, &status) == 0) {
        pollfd ended{fd, POLLIN, 0};
        const int ready = poll(&ended, 1, 0);
        known = ready >= 0;
        if (ready == 0) identity = kPidfsIdentity | static_cast<uint64_t>(status.st_ino);
    }
    close(fd);
    return identity;
}

}  // namespace

uint64_t processStartTime(pid_t pid, bool& known) {
    known = false;
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        known = errno == ENOENT || errno == ESRCH;
        return 0;
    }
    char text[1024];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) {
        known = length == 0 || errno == ESRCH;
        return 0;
    }
    text[length] = '\0';
    // The command name may hold spaces and parentheses: the fields start
    // after the last ')'. Field 3 is the state, field 22 the start time.
    const char* field = strrchr(text, ')');
    if (!field || field[1] != ' ') return 0;
    field += 2;
    known = true;
    if (*field == 'Z' || *field == 'X') return 0;
    for (int skipped = 0; skipped < 19; ++skipped) {
        field = strchr(field, ' ');
        if (!field) {
            known = false;
            return 0;
        }
        ++field;
    }
    uint64_t start = strtoull(field, nullptr, 10);
    if (start == 0) known = false;
    return start & ~kPidfsIdentity;
}

uint64_t processIdentity(pid_t pid, bool& known) {
    return pidfsIdentities() ? pidfdIdentity(pid, known) : processStartTime(pid, known);
}

uint64_t ownIdentity() {
    static std::atomic<pid_t> cachedPid{0};
    static std::atomic<uint64_t> cachedIdentity{0};
    pid_t self = getpid();
    if (cachedPid.load(std::memory_order_acquire) != self) {
        bool known = false;
        cachedIdentity.store(processIdentity(self, known), std::memory_order_relaxed);
        cachedPid.store(self, std::memory_order_release);
    }
    return cachedIdentity.load(std::memory_order_relaxed);
}

bool processRuns(pid_t pid, uint64_t identity) {
    bool known = false;
    const uint64_t now = (identity & kPidfsIdentity) ? pidfdIdentity(pid, known) : processStartTime(pid, known);
    if (!known) return true;
    return now != 0 && now == identity;
}

std::string segmentPathOfKey(const std::string& key) {
    uint8_t digest[32];
    sha256(key.data(), key.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string path = "/" + userPrefix();
    for (uint8_t byte : digest) {
        path += kHex[byte >> 4];
        path += kHex[byte & 15];
    }
    return path;
}

bool holdSegment(const std::string& path, SegmentKind kind, const std::string& key, bool lockIfCreated,
                 SegmentView& view, bool& created, bool openOnly) {
    const std::string file = folderPath(path);
    view.pid = getpid();
    view.identity = ownIdentity();
    view.extra = nullptr;
    view.extraPages = 0;
    // A segment can be removed between our open and our look at its table,
    // and another process can make the name between our two tries; a few
    // rounds settle that.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) {
                failWithErrno();
                return false;
            }
            if (openOnly) {
                setLastError(ERROR_FILE_NOT_FOUND);
                return false;
            }
            Made made = makeSegment(file, kind, key, lockIfCreated, view);
            if (made == Made::Raced || made == Made::Retry) continue;
            created = true;
            return made == Made::Yes;
        }
        struct stat status {};
        if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
            (status.st_mode & 077) != 0) {
            close(fd);
            setLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        void* memory = static_cast<size_t>(status.st_size) >= kSegmentSize
                           ? mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                           : MAP_FAILED;
        close(fd);
        // Too short, not the library's, another layout or damaged: Windows
        // refuses a name held by another kind with ERROR_INVALID_HANDLE.
        if (memory == MAP_FAILED) {
            setLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        SharedSegment* segment = static_cast<SharedSegment*>(memory);
        view.segment = segment;
        view.device = status.st_dev;
        view.inode = status.st_ino;
        // A page that records another name is not this name's, whoever
        // holds it: refused before anything in it is written.
        if (segment->magic.load(std::memory_order_acquire) != kSegmentMagic || segment->layout != kSegmentLayout ||
            segment->size != sizeof(SharedSegment) || segment->keyLength != key.size() ||
            std::memcmp(segment->key, key.data(), key.size()) != 0 || !lockTable(segment)) {
            unmapSegment(view);
            setLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (!pathNames(view, file)) {
            unlockTable(segment);
            unmapSegment(view);
            continue;
        }
        // Removed by a process that died before it unlinked, or held only by
        // processes that ended: the name is free.
        if (segment->removed.load(std::memory_order_relaxed) || !liveHolderBesides(view, file, SIZE_MAX)) {
            removeSegment(segment, file);
            unlockTable(segment);
            unmapSegment(view);
            continue;
        }
        if (segment->kind != static_cast<uint32_t>(kind)) {
            unlockTable(segment);
            unmapSegment(view);
            setLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        bool taken = takeSlot(view, file);
        unlockTable(segment);
        if (!taken) {
            unmapSegment(view);
            setOutOfMemory();
            return false;
        }
        created = false;
        return true;
    }
    setLastError(ERROR_INVALID_HANDLE);
    return false;
}

SegmentRelease releaseSegment(SegmentView& view, const std::string& path, bool keepIfHeldElsewhere) {
    SharedSegment* segment = view.segment;
    if (!lockTable(segment)) return SegmentRelease::Released;
    const std::string file = folderPath(path);
    const bool current = !segment->removed.load(std::memory_order_relaxed) && pathNames(view, file);
    const bool elsewhere = current && liveHolderBesides(view, file, view.holderSlot);
    if (keepIfHeldElsewhere && elsewhere) {
        unlockTable(segment);
        return SegmentRelease::Kept;
    }
    // This process's own slot is always mapped: it mapped the table up to it
    // when it took it.
    if (view.holderSlot < mappedSlots(view)) {
        HolderSlot& slot = slotAt(view, view.holderSlot);
        if (slot.pid.load(std::memory_order_relaxed) == static_cast<int32_t>(view.pid)) freeSlot(segment, slot);
    }
    SegmentRelease result = SegmentRelease::Released;
    if (current && !elsewhere) {
        removeSegment(segment, file);
        result = SegmentRelease::Removed;
    }
    unlockTable(segment);
    return result;
}

void unmapSegment(SegmentView& view) {
    if (view.extra) munmap(view.extra, size_t{view.extraPages} * kSegmentSize);
    if (view.segment) munmap(view.segment, kSegmentSize);
    view.segment = nullptr;
    view.extra = nullptr;
    view.extraPages = 0;
}

bool threadRuns(pid_t pid, pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d", static_cast<int>(pid), static_cast<int>(tid));
    struct stat status {};
    return stat(path, &status) == 0 || errno != ENOENT;
}

namespace {

// A segment as read into memory with pread: its first page and the holder
// pages after it. The sequences count as before and after the rest: pread
// copies in order of the file, and each sequence lies before what it guards.
struct SegmentCopy {
    SharedSegment head;
    std::unique_ptr<HolderSlot[]> extra;
    size_t extraSlots = 0;
    uint32_t tableSequence = 0;
    uint32_t ownerSequence = 0;
};

// Reads the segment; false when the file is shorter than it says (cut short
// meanwhile) or cannot be read.
bool readCopy(int fd, SegmentCopy& copy) {
    if (pread(fd, &copy.head, sizeof copy.head, 0) != static_cast<ssize_t>(sizeof copy.head)) return false;
    copy.tableSequence = copy.head.tableSequence.load(std::memory_order_relaxed);
    copy.ownerSequence = copy.head.mutexState.ownerSequence.load(std::memory_order_relaxed);
    const uint32_t pages = copy.head.extraPages.load(std::memory_order_relaxed);
    // More pages than any process id could fill is not a table.
    if (pages > (uint32_t{1} << 22) / kSlotsPerPage) return false;
    const size_t slots = size_t{pages} * kSlotsPerPage;
    if (slots != copy.extraSlots) {
        copy.extra.reset(slots ? new (std::nothrow) HolderSlot[slots] : nullptr);
        copy.extraSlots = copy.extra ? slots : 0;
        if (copy.extraSlots != slots) return false;
    }
    const size_t bytes = slots * sizeof(HolderSlot);
    return bytes == 0 ||
           pread(fd, copy.extra.get(), bytes, static_cast<off_t>(kSegmentSize)) == static_cast<ssize_t>(bytes);
}

// Copies the segment until two reads in a row agree on even sequences: the
// first copy is then one that no writer was changing.
enum class Copied { Stable, Busy, Short };
Copied readStableCopy(int fd, SegmentCopy& copy) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!readCopy(fd, copy)) return Copied::Short;
        if ((copy.tableSequence | copy.ownerSequence) & 1) continue;
        SharedSegment again;
        if (pread(fd, &again, sizeof again, 0) != static_cast<ssize_t>(sizeof again)) return Copied::Short;
        if (again.tableSequence.load(std::memory_order_relaxed) == copy.tableSequence &&
            again.mutexState.ownerSequence.load(std::memory_order_relaxed) == copy.ownerSequence)
            return Copied::Stable;
    }
    return Copied::Busy;
}

const HolderSlot& copiedSlot(const SegmentCopy& copy, size_t index) {
    return index < kPageHolders ? copy.head.holders[index] : copy.extra[index - kPageHolders];
}

// The header checks of a viewer; the name recorded is kept in `snapshot`.
SegmentLook checkHead(const SharedSegment& head, const std::string& file, SegmentSnapshot& snapshot) {
    if (head.magic.load(std::memory_order_relaxed) != kSegmentMagic || head.layout != kSegmentLayout ||
        head.size != sizeof(SharedSegment))
        return SegmentLook::NotLibrarys;
    if (head.keyLength < 3 || head.keyLength > kMaxNameLength + 2 ||
        head.kind < static_cast<uint32_t>(SegmentKind::Mutex) ||
        head.kind > static_cast<uint32_t>(SegmentKind::Semaphore))
        return SegmentLook::Damaged;
    snapshot.key.assign(head.key, head.keyLength);
    snapshot.kind = static_cast<SegmentKind>(head.kind);
    const std::string component = file.substr(file.find_last_of('/'));
    if ((snapshot.key[0] != 'L' && snapshot.key[0] != 'G') || snapshot.key[1] != ':' ||
        segmentPathOfKey(snapshot.key) != component)
        return SegmentLook::Damaged;
    return SegmentLook::Read;
}

// Opens a file of the folder for a look: a descriptor, or -1 with why not.
int openForLook(const std::string& file, int flags, SegmentLook& why, struct stat& status) {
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
    if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        close(fd);
        why = SegmentLook::OtherUser;
        return -1;
    }
    return fd;
}

}  // namespace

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
    SegmentLook head = checkHead(copy.head, file, snapshot);
    if (head != SegmentLook::Read) return head;
    if (copy.head.removed.load(std::memory_order_relaxed)) return SegmentLook::Gone;
    if (copied == Copied::Busy) {
        snapshot.busy = true;
        return SegmentLook::Read;
    }
    const SharedMutexState& state = copy.head.mutexState;
    const int32_t ownerPid = state.ownerPid.load(std::memory_order_relaxed);
    const int32_t ownerTid = state.ownerTid.load(std::memory_order_relaxed);
    bool ownerRuns = false;
    const size_t slots = kPageHolders + copy.extraSlots;
    for (size_t i = 0; i < slots; ++i) {
        const HolderSlot& slot = copiedSlot(copy, i);
        const int32_t pid = slot.pid.load(std::memory_order_relaxed);
        if (pid == 0 || !processRuns(pid, slot.identity.load(std::memory_order_relaxed))) continue;
        ++snapshot.holders;
        ownerRuns = ownerRuns || pid == ownerPid;
    }
    if (snapshot.holders == 0) return SegmentLook::Gone;  // left by holders that all died: a free name
    if (snapshot.kind != SegmentKind::Mutex) return SegmentLook::Read;
    if (ownerPid != 0 && ownerRuns && threadRuns(ownerPid, ownerTid)) {
        snapshot.owned = true;
        snapshot.ownerPid = ownerPid;
        snapshot.ownerTid = ownerTid;
        snapshot.count = state.ownerCount.load(std::memory_order_relaxed);
    } else {
        snapshot.abandoned = state.abandonedPending.load(std::memory_order_relaxed) != 0 || ownerPid != 0;
    }
    return SegmentLook::Read;
}

namespace {

// "new-<pid>-<identity>-<random>" of a segment being made under a name:
// whether its maker ended.
bool makerEnded(const std::string& tail) {
    int pid = 0;
    unsigned long long identity = 0, random = 0;
    int used = 0;
    if (std::sscanf(tail.c_str(), "new-%d-%llx-%llx%n", &pid, &identity, &random, &used) != 3 ||
        static_cast<size_t>(used) != tail.size() || pid <= 0)
        return false;
    return !processRuns(pid, identity);
}

// The leftover page at `file`, checked again and removed under its table
// lock; false when it is busy, held after all, or no longer at its path.
bool removeLeftoverPage(int fd, const struct stat& status, const std::string& file) {
    void* memory = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) return false;
    SegmentView view;
    view.segment = static_cast<SharedSegment*>(memory);
    view.device = status.st_dev;
    view.inode = status.st_ino;
    bool removed = false;
    if (tookTable(view.segment, pthread_mutex_trylock(&view.segment->tableLock))) {
        if (pathNames(view, file) &&
            (view.segment->removed.load(std::memory_order_relaxed) || !liveHolderBesides(view, file, SIZE_MAX))) {
            removeSegment(view.segment, file);
            removed = true;
        }
        unlockTable(view.segment);
    }
    unmapSegment(view);
    return removed;
}

}  // namespace

Leftover reclaimLeftover(const std::string& file, bool remove) {
    const std::string component = file.substr(file.find_last_of('/') + 1);
    const std::string mine = userPrefix();
    if (component.compare(0, mine.size(), mine) != 0) return Leftover::None;
    const std::string tail = component.substr(mine.size());
    SegmentLook why = SegmentLook::Read;
    struct stat status {};
    if (tail.compare(0, 4, "new-") == 0) {
        int fd = openForLook(file, O_RDONLY, why, status);
        if (fd < 0) return Leftover::None;
        close(fd);
        if (!makerEnded(tail)) return Leftover::None;
        if (remove && unlink(file.c_str()) != 0) return Leftover::None;
        return Leftover::Partial;
    }
    int fd = openForLook(file, remove ? O_RDWR : O_RDONLY, why, status);
    if (fd < 0) return Leftover::None;
    SegmentCopy copy;
    SegmentSnapshot snapshot;
    bool left = readStableCopy(fd, copy) == Copied::Stable &&
                checkHead(copy.head, file, snapshot) == SegmentLook::Read;
    if (left && !copy.head.removed.load(std::memory_order_relaxed)) {
        const size_t slots = kPageHolders + copy.extraSlots;
        for (size_t i = 0; i < slots && left; ++i) {
            const HolderSlot& slot = copiedSlot(copy, i);
            const int32_t pid = slot.pid.load(std::memory_order_relaxed);
            left = pid == 0 || !processRuns(pid, slot.identity.load(std::memory_order_relaxed));
        }
    }
    if (left && remove) left = removeLeftoverPage(fd, status, file);
    close(fd);
    return left ? Leftover::Page : Leftover::None;
}

void makePagesWithoutAName(bool anonymous) { anonymousFilesWork.store(anonymous, std::memory_order_relaxed); }

void sweepLeftovers() {
    DIR* folder = opendir(kSharedMemoryFolder);
    if (!folder) return;
    // A sweep that runs out of memory sweeps less: the creation it follows
    // has succeeded already.
    try {
        const std::string mine = userPrefix();
        std::vector<std::string> candidates;
        while (dirent* entry = readdir(folder)) {
            const char* component = entry->d_name;
            if (std::strncmp(component, mine.c_str(), mine.size()) == 0) candidates.emplace_back(component);
        }
        closedir(folder);
        folder = nullptr;
        if (candidates.empty()) return;
        // From a place of its own in the listing, so that the sweeps of many
        // processes cover the folder between them.
        uint32_t start = 0;
        if (getrandom(&start, sizeof start, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof start))
            start = static_cast<uint32_t>(monotonicNow().tv_nsec);
        const size_t looks = std::min(kSweepLooks, candidates.size());
        for (size_t i = 0; i < looks; ++i) {
            const std::string& component = candidates[(start + i) % candidates.size()];
            reclaimLeftover(std::string(kSharedMemoryFolder) + "/" + component, true);
        }
    } catch (const std::bad_alloc&) {
        if (folder) closedir(folder);
    }
}

}  // namespace zarvo_posix
