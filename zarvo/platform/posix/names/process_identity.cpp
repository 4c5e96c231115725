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

bool processRuns(pid_t pid, uint64_t identity) {
    bool known = false;
    const uint64_t now = (identity & kPidfsIdentity) ? pidfdIdentity(pid, known) : processStartTime(pid, known);
    if (!known) return true;
    return now != 0 && now == identity;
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
    if (!processRuns(pid, identity)) return false;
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
