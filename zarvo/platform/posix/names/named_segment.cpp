// Making, holding and giving up the shared-memory segments behind names (see
// named_segment.h for the layout and its rules).
#include <zarvo/platform/posix/names/named_segment.h>
#include <zarvo/platform/posix/base/deadline.h>
#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/kernel/thread_record.h>
#include <zarvo/platform/posix/names/holder_table.h>
#include <zarvo/platform/posix/names/page_view.h>
#include <zarvo/platform/posix/names/sha256.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace zarvo_posix {

bool initSharedMutex(pthread_mutex_t* mutex, int type) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attributes, type) == 0 && pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

namespace {

std::string folderPath(const std::string& path) { return std::string(kSharedMemoryFolder) + path; }

std::string userPrefix(uid_t user) { return "zarvo-" + std::to_string(user) + "-"; }
std::string userPrefix() { return userPrefix(geteuid()); }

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
Made makeSegment(const std::string& file, const PageKind& kind, const std::string& key, bool lockIfCreated,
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
    segment->kind = static_cast<uint32_t>(kind.kind);
    segment->keyLength = static_cast<uint32_t>(key.size());
    std::memcpy(segment->key, key.data(), key.size());
    bool ok = initSharedMutex(&segment->tableLock, PTHREAD_MUTEX_NORMAL);
    const bool areaSet = ok && (!kind.initArea || kind.initArea(segment->object, lockIfCreated));
    ok = ok && areaSet;
    segment->nameHolders[0].identity.store(view.identity, std::memory_order_relaxed);
    segment->nameHolders[0].pid.store(static_cast<int32_t>(view.pid), std::memory_order_relaxed);
    segment->magic.store(kSegmentMagic, std::memory_order_release);
    int linkError = ok ? linkSegmentFile(fd, building, file) : 0;
    const bool anonymous = building.empty();
    dropFile();
    if (!ok || linkError != 0) {
        if (areaSet && kind.undoArea) kind.undoArea(segment->object, lockIfCreated);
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
    view.nameHolderSlot = 0;
    return Made::Yes;
}

}  // namespace

std::string segmentPathOfKey(const std::string& key) { return segmentPathOfKey(key, geteuid()); }

std::string segmentPathOfKey(const std::string& key, uid_t user) {
    uint8_t digest[32];
    sha256(key.data(), key.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string path = "/" + userPrefix(user);
    for (uint8_t byte : digest) {
        path += kHex[byte >> 4];
        path += kHex[byte & 15];
    }
    return path;
}

namespace {

enum class Opened { Held, Again, Failed };

// What a page's file must be for this process to use it: a regular file of
// the user's that only its owner may open.
bool usersOwnPage(const struct stat& status, uid_t user) {
    return S_ISREG(status.st_mode) && status.st_uid == user && (status.st_mode & 077) == 0;
}

// Pages whose last local object went while other processes still held their
// names, kept mapped a while: opening such a name again finds its page by
// the device and inode that its path leads to (which no other file gets
// while the mapping keeps this one alive) and spares the open, the mapping
// and the unmapping. A page that was removed and made again is another
// inode, and never taken for its predecessor. The lock is only ever tried:
// a thread that finds it taken maps afresh (or unmaps at once), so no
// thread waits for another here, nor does a fork's child for a parent's
// thread that held it.
struct ParkedPage {
    char path[96];  // the segment path, "" for a free place
    dev_t device;
    ino_t inode;
    SharedSegment* segment;
};
constexpr size_t kParkedPages = 4;
pthread_mutex_t parkedLock = PTHREAD_MUTEX_INITIALIZER;
ParkedPage parkedPages[kParkedPages];
size_t nextParked = 0;

// The parked page of `path`, taken out of the cache, with its file's
// status; null when none is parked for it or its path leads elsewhere now
// (that one is unmapped then).
SharedSegment* takeParked(const std::string& path, const std::string& file, struct stat& status) {
    if (pthread_mutex_trylock(&parkedLock) != 0) return nullptr;
    ParkedPage* found = nullptr;
    for (ParkedPage& page : parkedPages)
        if (page.segment && path.compare(page.path) == 0) found = &page;
    SharedSegment* segment = nullptr;
    if (found) {
        segment = found->segment;
        found->segment = nullptr;
        found->path[0] = '\0';
        if (lstat(file.c_str(), &status) != 0 || status.st_dev != found->device || status.st_ino != found->inode) {
            munmap(segment, kSegmentSize);
            segment = nullptr;
        }
    }
    pthread_mutex_unlock(&parkedLock);
    return segment;
}

// The page mapped at `segment`, however it was found (mapped afresh or
// parked): checked, and its slot taken for this process, as holdExisting.
Opened holdMapped(SharedSegment* segment, const struct stat& status, const std::string& file, const PageKind& kind,
                  const std::string& key, SegmentView& view);

// The page that `fd` opened at `file`: checked, mapped and its slot taken
// for this process (Held); Again when it went or its holders all ended
// meanwhile; Failed with the Windows error set.
Opened holdExisting(int fd, const std::string& file, const PageKind& kind, const std::string& key,
                    SegmentView& view) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !usersOwnPage(status, view.user)) {
        close(fd);
        setLastError(ERROR_ACCESS_DENIED);
        return Opened::Failed;
    }
    void* memory = static_cast<size_t>(status.st_size) >= kSegmentSize
                       ? mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0)
                       : MAP_FAILED;
    close(fd);
    // Too short, not the library's, another layout or damaged: Windows
    // refuses a name held by another kind with ERROR_INVALID_HANDLE.
    if (memory == MAP_FAILED) {
        setLastError(ERROR_INVALID_HANDLE);
        return Opened::Failed;
    }
    return holdMapped(static_cast<SharedSegment*>(memory), status, file, kind, key, view);
}

Opened holdMapped(SharedSegment* segment, const struct stat& status, const std::string& file, const PageKind& kind,
                  const std::string& key, SegmentView& view) {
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
        return Opened::Failed;
    }
    // Removed: by a process that died before it unlinked, when the path
    // still leads to the page; else the path is free or leads to a page
    // made since, which is left alone.
    if (segment->removed.load(std::memory_order_relaxed)) {
        if (pathNames(view, file)) unlink(file.c_str());
        unlockTable(segment);
        unmapSegment(view);
        return Opened::Again;
    }
    // The path still leads to the page while `removed` is clear: every
    // removal sets it under the table lock before it unlinks, and the open
    // (or the look at a parked page's path) found the page at the path.
    // Held only by processes that ended: the name is free.
    if (!liveNameHolderBesides(view, file, SIZE_MAX, Looks::Lately)) {
        removeSegment(segment, file);
        unlockTable(segment);
        unmapSegment(view);
        return Opened::Again;
    }
    if (segment->kind != static_cast<uint32_t>(kind.kind)) {
        unlockTable(segment);
        unmapSegment(view);
        setLastError(ERROR_INVALID_HANDLE);
        return Opened::Failed;
    }
    bool taken = takeSlot(view, file);
    unlockTable(segment);
    if (!taken) {
        unmapSegment(view);
        setOutOfMemory();
        return Opened::Failed;
    }
    return Opened::Held;
}

}  // namespace

bool holdSegment(const std::string& path, const PageKind& kind, const std::string& key, bool lockIfCreated,
                 SegmentView& view, bool& created, bool openOnly) {
    const std::string file = folderPath(path);
    view.pid = ownProcessId();
    view.identity = ownIdentity();
    view.extra = nullptr;
    view.extraPages = 0;
    // A segment can be removed between our open and our look at its table,
    // and another process can make the name between our two tries; a few
    // rounds settle that.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A page parked for the path and still at it: its file's status is
        // checked as an opened one's.
        struct stat status {};
        if (SharedSegment* parked = takeParked(path, file, status)) {
            if (!usersOwnPage(status, view.user)) {
                munmap(parked, kSegmentSize);
                setLastError(ERROR_ACCESS_DENIED);
                return false;
            }
            const Opened opened = holdMapped(parked, status, file, kind, key, view);
            if (opened == Opened::Again) continue;
            created = false;
            return opened == Opened::Held;
        }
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
        const Opened opened = holdExisting(fd, file, kind, key, view);
        if (opened == Opened::Again) continue;
        created = false;
        return opened == Opened::Held;
    }
    setLastError(ERROR_INVALID_HANDLE);
    return false;
}

SegmentRelease releaseSegment(SegmentView& view, const std::string& path, bool keepIfHeldElsewhere) {
    SharedSegment* segment = view.segment;
    if (!lockTable(segment)) return SegmentRelease::Released;
    const std::string file = folderPath(path);
    // Whether the path leads to the page matters where it decides a keep or
    // an unlink: a release that leaves the name to others only frees its slot.
    const bool unremoved = !segment->removed.load(std::memory_order_relaxed);
    const bool elsewhere = unremoved && liveNameHolderBesides(view, file, view.nameHolderSlot);
    const bool current = unremoved && (!elsewhere || keepIfHeldElsewhere) && pathNames(view, file);
    if (keepIfHeldElsewhere && elsewhere && current) {
        unlockTable(segment);
        return SegmentRelease::Kept;
    }
    // This process's own slot is always mapped: it mapped the table up to it
    // when it took it.
    if (view.nameHolderSlot < mappedSlots(view)) {
        NameHolderSlot& slot = slotAt(view, view.nameHolderSlot);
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

void parkSegment(SegmentView& view, const std::string& path) {
    SharedSegment* segment = view.segment;
    // A page that was removed is no name's any more: nothing to find it for.
    if (!segment || segment->removed.load(std::memory_order_relaxed) || path.size() >= sizeof(ParkedPage::path) ||
        pthread_mutex_trylock(&parkedLock) != 0) {
        unmapSegment(view);
        return;
    }
    if (view.extra) munmap(view.extra, size_t{view.extraPages} * kSegmentSize);
    ParkedPage& place = parkedPages[nextParked++ % kParkedPages];
    if (place.segment) munmap(place.segment, kSegmentSize);
    std::memcpy(place.path, path.c_str(), path.size() + 1);
    place.device = view.device;
    place.inode = view.inode;
    place.segment = segment;
    pthread_mutex_unlock(&parkedLock);
    view.segment = nullptr;
    view.extra = nullptr;
    view.extraPages = 0;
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
            (view.segment->removed.load(std::memory_order_relaxed) || !liveNameHolderBesides(view, file, SIZE_MAX, Looks::Once))) {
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
    // Whether a page is left over is its holders' to tell, not its owner
    // record's: one whose writer was killed halfway stays odd for good.
    const Copied copied = readStableCopy(fd, copy);
    bool left = (copied == Copied::Stable || copied == Copied::OwnerBusy) &&
                checkHead(copy.head, file, snapshot) == SegmentLook::Read;
    if (left && !copy.head.removed.load(std::memory_order_relaxed)) {
        const size_t slots = kPageNameHolders + copy.extraSlots;
        for (size_t i = 0; i < slots && left; ++i) {
            const NameHolderSlot& slot = copiedSlot(copy, i);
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
        // The listing is read twice, once to count the user's files and once
        // to pick the few looked at, rather than kept: a folder of many
        // thousand names would cost every sweep a copy of all of them, and
        // the heap keeps what such a copy took.
        const std::string mine = userPrefix();
        auto isMine = [&mine](const dirent* entry) {
            return std::strncmp(entry->d_name, mine.c_str(), mine.size()) == 0;
        };
        size_t count = 0;
        while (dirent* entry = readdir(folder))
            if (isMine(entry)) ++count;
        if (count == 0) {
            closedir(folder);
            return;
        }
        // From a place of its own in the listing, so that the sweeps of many
        // processes cover the folder between them.
        uint32_t random = 0;
        if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
            random = static_cast<uint32_t>(monotonicNow().tv_nsec);
        const size_t looks = std::min(kSweepLooks, count);
        const size_t first = random % count;
        // The places first .. first + looks - 1, wrapping at the end; files
        // made or removed between the two readings only shift which ones
        // these are.
        char picked[kSweepLooks][sizeof(dirent::d_name)];
        size_t pickedCount = 0;
        rewinddir(folder);
        for (size_t place = 0; dirent* entry = readdir(folder);) {
            if (!isMine(entry)) continue;
            const size_t offset = (place++ + count - first) % count;
            if (offset < looks && pickedCount < kSweepLooks)
                std::snprintf(picked[pickedCount++], sizeof picked[0], "%s", entry->d_name);
        }
        closedir(folder);
        folder = nullptr;
        for (size_t i = 0; i < pickedCount; ++i)
            reclaimLeftover(std::string(kSharedMemoryFolder) + "/" + picked[i], true);
    } catch (const std::bad_alloc&) {
        if (folder) closedir(folder);
    }
}

}  // namespace zarvo_posix
