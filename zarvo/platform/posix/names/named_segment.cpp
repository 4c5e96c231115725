// Making, holding and giving up the shared-memory segments behind names (see
// named_segment.h for the layout and its rules).
#include <zarvo/platform/posix/names/named_segment.h>
#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/kernel/thread_record.h>
#include <zarvo/platform/posix/names/sha256.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zarvo_posix {

namespace {

std::string folderPath(const std::string& path) { return std::string(kSharedMemoryFolder) + path; }

void failWithErrno() {
    setLastError(errno == EACCES || errno == EPERM || errno == ELOOP ? ERROR_ACCESS_DENIED
                                                                     : ERROR_NOT_ENOUGH_MEMORY);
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

// The table lock is held for a few system calls at a time; a holder that died
// inside leaves at worst a slot half written, which the sequence marks.
bool lockTable(SharedSegment* segment) {
    int result = pthread_mutex_lock(&segment->tableLock);
    if (result == EOWNERDEAD) {
        pthread_mutex_consistent(&segment->tableLock);
        if (segment->tableSequence.load(std::memory_order_relaxed) & 1)
            segment->tableSequence.fetch_add(1, std::memory_order_release);
        return true;
    }
    return result == 0;
}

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

// Under tableLock: whether a running process other than slot `skip` holds
// the segment. Slots of processes that ended are freed on the way.
bool liveHolderBesides(SharedSegment* segment, size_t skip) {
    for (size_t i = 0; i < kMaxHolders; ++i) {
        HolderSlot& slot = segment->holders[i];
        int32_t pid = slot.pid.load(std::memory_order_acquire);
        if (pid == 0 || i == skip) continue;
        if (processRuns(pid, slot.startTime.load(std::memory_order_relaxed))) return true;
        TableChange change(segment);
        slot.pid.store(0, std::memory_order_release);
    }
    return false;
}

// Under tableLock: takes a free slot for this process.
bool takeSlot(SharedSegment* segment, SegmentView& view) {
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < kMaxHolders; ++i) {
            HolderSlot& slot = segment->holders[i];
            if (slot.pid.load(std::memory_order_relaxed) != 0) continue;
            TableChange change(segment);
            slot.startTime.store(view.startTime, std::memory_order_release);
            slot.pid.store(static_cast<int32_t>(view.pid), std::memory_order_release);
            view.holderSlot = static_cast<uint32_t>(i);
            return true;
        }
        // Full: free the slots of processes that ended, then look again.
        liveHolderBesides(segment, kMaxHolders);
    }
    return false;
}

// Under tableLock, with the path checked: unlinks the segment.
void removeSegment(SharedSegment* segment, const std::string& file) {
    segment->removed.store(1, std::memory_order_release);
    unlink(file.c_str());
}

enum class Made { Yes, Raced, Failed };

// Builds a segment under a private name and links it into place.
Made makeSegment(const std::string& file, SegmentKind kind, const std::string& key, bool lockIfCreated,
                 SegmentView& view) {
    static std::atomic<uint32_t> serial{0};
    std::string building = std::string(kSharedMemoryFolder) + "/zarvo-" + std::to_string(geteuid()) + "-new-" +
                           std::to_string(getpid()) + "-" + std::to_string(serial.fetch_add(1));
    int fd = open(building.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        failWithErrno();
        return Made::Failed;
    }
    struct stat status {};
    void* memory = MAP_FAILED;
    // The umask may have taken bits from the mode, never added any.
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(kSegmentSize)) != 0 || fstat(fd, &status) != 0 ||
        (memory = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
        failWithErrno();
        unlink(building.c_str());
        close(fd);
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
    segment->holders[0].startTime.store(view.startTime, std::memory_order_relaxed);
    segment->holders[0].pid.store(static_cast<int32_t>(view.pid), std::memory_order_relaxed);
    segment->magic.store(kSegmentMagic, std::memory_order_release);
    int linkError = 0;
    if (ok && link(building.c_str(), file.c_str()) != 0) linkError = errno;
    unlink(building.c_str());
    close(fd);
    if (!ok || linkError != 0) {
        if (locked) pthread_mutex_unlock(&segment->mutexState.mutex);
        munmap(memory, kSegmentSize);
        if (linkError == EEXIST) return Made::Raced;
        errno = linkError;
        if (ok) {
            failWithErrno();
        } else {
            setOutOfMemory();
        }
        return Made::Failed;
    }
    view.segment = segment;
    view.device = status.st_dev;
    view.inode = status.st_ino;
    view.holderSlot = 0;
    return Made::Yes;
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
    return start;
}

uint64_t ownStartTime() {
    static std::atomic<pid_t> cachedPid{0};
    static std::atomic<uint64_t> cachedStart{0};
    pid_t self = getpid();
    if (cachedPid.load(std::memory_order_acquire) != self) {
        bool known = false;
        cachedStart.store(processStartTime(self, known), std::memory_order_relaxed);
        cachedPid.store(self, std::memory_order_release);
    }
    return cachedStart.load(std::memory_order_relaxed);
}

bool processRuns(pid_t pid, uint64_t startTime) {
    bool known = false;
    uint64_t start = processStartTime(pid, known);
    if (!known) return true;
    return start != 0 && start == startTime;
}

std::string segmentPathOfKey(const std::string& key) {
    uint8_t digest[32];
    sha256(key.data(), key.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string path = "/zarvo-" + std::to_string(geteuid()) + "-";
    for (uint8_t byte : digest) {
        path += kHex[byte >> 4];
        path += kHex[byte & 15];
    }
    return path;
}

bool holdSegment(const std::string& path, SegmentKind kind, const std::string& key, bool lockIfCreated,
                 SegmentView& view, bool& created) {
    const std::string file = folderPath(path);
    view.pid = getpid();
    view.startTime = ownStartTime();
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
            Made made = makeSegment(file, kind, key, lockIfCreated, view);
            if (made == Made::Raced) continue;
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
        if (segment->magic.load(std::memory_order_acquire) != kSegmentMagic || segment->layout != kSegmentLayout ||
            segment->size != sizeof(SharedSegment) || !lockTable(segment)) {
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
        if (segment->removed.load(std::memory_order_relaxed) || !liveHolderBesides(segment, kMaxHolders)) {
            removeSegment(segment, file);
            unlockTable(segment);
            unmapSegment(view);
            continue;
        }
        if (segment->kind != static_cast<uint32_t>(kind) || segment->keyLength != key.size() ||
            std::memcmp(segment->key, key.data(), key.size()) != 0) {
            unlockTable(segment);
            unmapSegment(view);
            setLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        bool taken = takeSlot(segment, view);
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

SegmentRelease releaseSegment(const SegmentView& view, const std::string& path, bool keepIfHeldElsewhere) {
    SharedSegment* segment = view.segment;
    if (!lockTable(segment)) return SegmentRelease::Released;
    const std::string file = folderPath(path);
    const bool current = !segment->removed.load(std::memory_order_relaxed) && pathNames(view, file);
    const bool elsewhere = current && liveHolderBesides(segment, view.holderSlot);
    if (keepIfHeldElsewhere && elsewhere) {
        unlockTable(segment);
        return SegmentRelease::Kept;
    }
    HolderSlot& slot = segment->holders[view.holderSlot];
    if (slot.pid.load(std::memory_order_relaxed) == static_cast<int32_t>(view.pid)) {
        TableChange change(segment);
        slot.pid.store(0, std::memory_order_release);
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
    if (view.segment) munmap(view.segment, kSegmentSize);
    view.segment = nullptr;
}

bool threadRuns(pid_t pid, pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d", static_cast<int>(pid), static_cast<int>(tid));
    struct stat status {};
    return stat(path, &status) == 0 || errno != ENOENT;
}

namespace {

// Reads what a writer changes inside an odd `sequence`: `read` runs until it
// saw one even value before and after; false when the writer never let it.
template <typename Read>
bool readStable(const std::atomic<uint32_t>& sequence, Read read) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint32_t before = sequence.load(std::memory_order_acquire);
        if (before & 1) continue;
        // `read` loads with acquire, so the check below comes after it.
        read();
        if (sequence.load(std::memory_order_relaxed) == before) return true;
    }
    return false;
}

SegmentLook readSnapshot(const SharedSegment* segment, const std::string& file, SegmentSnapshot& snapshot) {
    if (segment->magic.load(std::memory_order_acquire) != kSegmentMagic || segment->layout != kSegmentLayout ||
        segment->size != sizeof(SharedSegment))
        return SegmentLook::NotLibrarys;
    if (segment->keyLength < 3 || segment->keyLength > kMaxNameLength + 2 ||
        segment->kind < static_cast<uint32_t>(SegmentKind::Mutex) ||
        segment->kind > static_cast<uint32_t>(SegmentKind::Semaphore))
        return SegmentLook::Damaged;
    snapshot.key.assign(segment->key, segment->keyLength);
    snapshot.kind = static_cast<SegmentKind>(segment->kind);
    const std::string component = file.substr(file.find_last_of('/'));
    if ((snapshot.key[0] != 'L' && snapshot.key[0] != 'G') || snapshot.key[1] != ':' ||
        segmentPathOfKey(snapshot.key) != component)
        return SegmentLook::Damaged;
    if (segment->removed.load(std::memory_order_acquire)) return SegmentLook::Gone;

    int32_t pids[kMaxHolders];
    uint64_t starts[kMaxHolders];
    bool stable = readStable(segment->tableSequence, [&] {
        for (size_t i = 0; i < kMaxHolders; ++i) {
            pids[i] = segment->holders[i].pid.load(std::memory_order_acquire);
            starts[i] = segment->holders[i].startTime.load(std::memory_order_acquire);
        }
    });
    const SharedMutexState& state = segment->mutexState;
    int32_t ownerPid = 0, ownerTid = 0;
    uint32_t count = 0, pending = 0;
    if (snapshot.kind == SegmentKind::Mutex)
        stable = stable && readStable(state.ownerSequence, [&] {
                     ownerPid = state.ownerPid.load(std::memory_order_acquire);
                     ownerTid = state.ownerTid.load(std::memory_order_acquire);
                     count = state.ownerCount.load(std::memory_order_acquire);
                     pending = state.abandonedPending.load(std::memory_order_acquire);
                 });
    if (!stable) {
        snapshot.busy = true;
        return SegmentLook::Read;
    }
    bool ownerRuns = false;
    for (size_t i = 0; i < kMaxHolders; ++i) {
        if (pids[i] == 0 || !processRuns(pids[i], starts[i])) continue;
        ++snapshot.holders;
        ownerRuns = ownerRuns || pids[i] == ownerPid;
    }
    if (snapshot.holders == 0) return SegmentLook::Gone;  // left by holders that all died: a free name
    if (ownerPid != 0 && ownerRuns && threadRuns(ownerPid, ownerTid)) {
        snapshot.owned = true;
        snapshot.ownerPid = ownerPid;
        snapshot.ownerTid = ownerTid;
        snapshot.count = count;
    } else {
        snapshot.abandoned = pending != 0 || ownerPid != 0;
    }
    return SegmentLook::Read;
}

}  // namespace

SegmentLook lookAtSegment(const std::string& file, SegmentSnapshot& snapshot) {
    snapshot = SegmentSnapshot();
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? SegmentLook::Gone : errno == ELOOP ? SegmentLook::OtherUser
                                                                            : SegmentLook::NotLibrarys;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0) {
        close(fd);
        return SegmentLook::OtherUser;
    }
    void* memory = static_cast<size_t>(status.st_size) >= kSegmentSize
                       ? mmap(nullptr, kSegmentSize, PROT_READ, MAP_SHARED, fd, 0)
                       : MAP_FAILED;
    close(fd);
    if (memory == MAP_FAILED) return SegmentLook::NotLibrarys;
    SegmentLook look = readSnapshot(static_cast<const SharedSegment*>(memory), file, snapshot);
    munmap(memory, kSegmentSize);
    return look;
}

}  // namespace zarvo_posix
