// Process identities for the holder table: a pidfs inode number where the
// kernel has pidfs, else a start time (see process_identity.h).
#include <zarvo/platform/posix/names/process_identity.h>
#include <zarvo/platform/posix/base/monotonic_clock.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zarvo_posix {

namespace {

int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

constexpr long kPidfsMagic = 0x50494446;

// Whether process identities are pidfs inode numbers on this machine.
bool pidfsIdentities() {
    static std::atomic<int> state{0};  // 0: not known yet, 1: yes, 2: no
    int known = state.load(std::memory_order_relaxed);
    if (known == 0) {
        int fd = openPidfd(ownProcessId());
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
// With `kept`, the pidfd of a running process is left open there, with its
// file's device, for the caller to close; else -1.
uint64_t pidfdIdentity(pid_t pid, bool& known, int* kept = nullptr, dev_t* device = nullptr) {
    known = false;
    if (kept) *kept = -1;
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
    if (kept && identity != 0) {
        *kept = fd;
        *device = status.st_dev;
    } else {
        close(fd);
    }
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

namespace {

// 0 until asked; the child of a fork starts again from 0.
std::atomic<pid_t> cachedProcessId{0};
void forgetProcessIdInChild() { cachedProcessId.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t ownProcessId() {
    pid_t self = cachedProcessId.load(std::memory_order_relaxed);
    if (self != 0) return self;
    static const bool registered = pthread_atfork(nullptr, nullptr, forgetProcessIdInChild) == 0;
    self = getpid();
    // Without the handler a child would keep its parent's id: ask each time.
    if (registered) cachedProcessId.store(self, std::memory_order_relaxed);
    return self;
}

uint64_t ownIdentity() {
    static std::atomic<pid_t> identityPid{0};
    static std::atomic<uint64_t> cachedIdentity{0};
    const pid_t self = ownProcessId();
    if (identityPid.load(std::memory_order_acquire) != self) {
        bool known = false;
        cachedIdentity.store(processIdentity(self, known), std::memory_order_relaxed);
        identityPid.store(self, std::memory_order_release);
    }
    return cachedIdentity.load(std::memory_order_relaxed);
}

namespace {

// The pidfds of a few processes that were seen running, so that the next
// look at one of them is a check of its descriptor and a poll rather than
// the opening and closing of one: a close that must know whether the other
// holders still run asks about the same few processes again and again. A
// descriptor is checked before it is trusted, since the program may have
// closed it and another file may have its number now: its file must still
// be a pidfd of that identity (pidfs inode numbers are never reused while
// the machine runs). The lock is only ever tried but across fork: a thread
// that finds it taken looks afresh.
struct KeptPidfd {
    pid_t pid;  // 0: a free place
    uint64_t identity;
    dev_t device;
    int fd;
};
constexpr size_t kKeptPidfds = 8;
pthread_mutex_t pidfdLock = PTHREAD_MUTEX_INITIALIZER;
KeptPidfd keptPidfds[kKeptPidfds];
size_t nextKeptPidfd = 0;

// The child closes the copies it got: its own looks keep their own.
void lockPidfdsForFork() { pthread_mutex_lock(&pidfdLock); }
void unlockPidfdsAfterFork() { pthread_mutex_unlock(&pidfdLock); }
void closePidfdsInChild() {
    for (KeptPidfd& kept : keptPidfds) {
        if (kept.pid != 0) close(kept.fd);
        kept.pid = 0;
    }
    pthread_mutex_unlock(&pidfdLock);
}

bool pidfdsCanBeKept() {
    static const bool registered =
        pthread_atfork(lockPidfdsForFork, unlockPidfdsAfterFork, closePidfdsInChild) == 0;
    return registered;
}

// Whether the process runs, by its kept pidfd: 1 or 0, or -1 when none is
// kept for it (or the lock is taken, or the descriptor is no longer it).
int runsByKeptPidfd(pid_t pid, uint64_t identity) {
    if (pthread_mutex_trylock(&pidfdLock) != 0) return -1;
    int verdict = -1;
    for (KeptPidfd& kept : keptPidfds) {
        if (kept.pid != pid || kept.identity != identity) continue;
        struct stat status {};
        if (fstat(kept.fd, &status) != 0 || status.st_dev != kept.device ||
            (kPidfsIdentity | static_cast<uint64_t>(status.st_ino)) != identity) {
            // Not ours any more: forgotten, never closed.
            kept.pid = 0;
            break;
        }
        pollfd ended{kept.fd, POLLIN, 0};
        const int ready = poll(&ended, 1, 0);
        if (ready < 0) break;
        verdict = ready == 0 ? 1 : 0;
        if (verdict == 0) {
            close(kept.fd);
            kept.pid = 0;
        }
        break;
    }
    pthread_mutex_unlock(&pidfdLock);
    return verdict;
}

// Keeps the pidfd of a running process, in place of the oldest kept one;
// closes it when it cannot.
void keepPidfd(pid_t pid, uint64_t identity, int fd, dev_t device) {
    if (pthread_mutex_trylock(&pidfdLock) != 0) {
        close(fd);
        return;
    }
    KeptPidfd* place = nullptr;
    for (KeptPidfd& kept : keptPidfds)
        if (!place && kept.pid == 0) place = &kept;
    if (!place) {
        place = &keptPidfds[nextKeptPidfd++ % kKeptPidfds];
        close(place->fd);
    }
    *place = KeptPidfd{pid, identity, device, fd};
    pthread_mutex_unlock(&pidfdLock);
}

}  // namespace

bool processRuns(pid_t pid, uint64_t identity) {
    bool known = false;
    const uint64_t now = (identity & kPidfsIdentity) ? pidfdIdentity(pid, known) : processStartTime(pid, known);
    if (!known) return true;
    return now != 0 && now == identity;
}

bool holderRuns(pid_t pid, uint64_t identity) {
    if (!(identity & kPidfsIdentity)) return processRuns(pid, identity);
    bool known = false;
    const bool keep = pidfdsCanBeKept();
    if (keep) {
        const int verdict = runsByKeptPidfd(pid, identity);
        if (verdict >= 0) return verdict == 1;
    }
    int kept = -1;
    dev_t device = 0;
    const uint64_t now = pidfdIdentity(pid, known, keep ? &kept : nullptr, &device);
    const bool runs = !known || (now != 0 && now == identity);
    if (kept >= 0) {
        // Only the pidfd of the very process that the slot names.
        if (known && now == identity) {
            keepPidfd(pid, identity, kept, device);
        } else {
            close(kept);
        }
    }
    return runs;
}

namespace {

// Verdicts that a process runs, each kept for kVerdictNanoseconds, a few at
// a time. The lock is only ever tried: a thread that finds it taken looks
// afresh, so no thread waits for another here (nor for one that a
// suspension stopped holding it).
constexpr int64_t kVerdictNanoseconds = 3000000;
constexpr size_t kVerdicts = 8;
struct Verdict {
    pid_t pid = 0;
    uint64_t identity = 0;
    int64_t until = 0;
};
pthread_mutex_t verdictLock = PTHREAD_MUTEX_INITIALIZER;
Verdict verdicts[kVerdicts];
size_t nextVerdict = 0;

bool keptVerdict(pid_t pid, uint64_t identity, int64_t now) {
    if (pthread_mutex_trylock(&verdictLock) != 0) return false;
    bool runs = false;
    for (const Verdict& verdict : verdicts)
        runs = runs || (verdict.pid == pid && verdict.identity == identity && verdict.until > now);
    pthread_mutex_unlock(&verdictLock);
    return runs;
}

void keepVerdict(pid_t pid, uint64_t identity, int64_t now) {
    if (pthread_mutex_trylock(&verdictLock) != 0) return;
    verdicts[nextVerdict++ % kVerdicts] = Verdict{pid, identity, now + kVerdictNanoseconds};
    pthread_mutex_unlock(&verdictLock);
}

}  // namespace

bool processRanLately(pid_t pid, uint64_t identity) {
    const int64_t now = monotonicNanoseconds();
    if (keptVerdict(pid, identity, now)) return true;
    if (!holderRuns(pid, identity)) return false;
    keepVerdict(pid, identity, now);
    return true;
}

bool threadRuns(pid_t pid, pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d", static_cast<int>(pid), static_cast<int>(tid));
    struct stat status {};
    return stat(path, &status) == 0 || errno != ENOENT;
}

}  // namespace zarvo_posix
