#include <zarvo/platform/posix/base/futex.h>

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zarvo_posix {

bool futexWait(std::atomic<uint32_t>& word, uint32_t expected, const Deadline& deadline) {
    const timespec* at = nullptr;
    if (!deadline.isInfinite()) {
        if (deadline.hasPassed()) return false;
        at = &deadline.when();
    }
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, so a retry
    // after EINTR does not restart the time-out.
    long result = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                          expected, at, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (result == -1 && errno == ETIMEDOUT) return false;
    return true;
}

void futexWake(std::atomic<uint32_t>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr,
            0);
}

void futexWakeShared(std::atomic<uint32_t>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

#if defined(SYS_futex_waitv) && defined(FUTEX_WAITV_MAX)
namespace {

long futexWaitv(futex_waitv* waiters, unsigned count, const timespec* at) {
    return syscall(SYS_futex_waitv, waiters, count, 0u, at, CLOCK_MONOTONIC);
}

futex_waitv waitvEntry(std::atomic<uint32_t>& word, uint32_t expected, bool shared = false) {
    futex_waitv entry{};
    entry.val = expected;
    entry.uaddr = reinterpret_cast<uintptr_t>(&word);
    entry.flags = shared ? FUTEX_32 : FUTEX_32 | FUTEX_PRIVATE_FLAG;
    return entry;
}

static_assert(kMaxWatchedWords + 1 <= FUTEX_WAITV_MAX, "the kernel takes so many words at once");

bool probeWaitv() {
    // A word whose value differs from the one expected: a kernel with the
    // call refuses to sleep (EAGAIN), one without it does not know it.
    std::atomic<uint32_t> probe{1};
    futex_waitv entry = waitvEntry(probe, 0);
    return futexWaitv(&entry, 1, nullptr) == -1 && errno == EAGAIN;
}

// What the probe found: 0 not asked yet, then kWaitvWorks or kWaitvMissing.
constexpr uint32_t kWaitvWorks = 1;
constexpr uint32_t kWaitvMissing = 2;
std::atomic<uint32_t> waitvSupport{0};

}  // namespace

// No guarded static: the first callers may be suspended inside the probe,
// and a thread stopped while it holds a static's initialisation lock would
// stop every other first caller with it, the suspender among them. Threads
// that come first at once each ask the kernel, which answers them alike.
bool canWaitOnTwoWords() {
    uint32_t known = waitvSupport.load(std::memory_order_relaxed);
    if (known == 0) {
        known = probeWaitv() ? kWaitvWorks : kWaitvMissing;
        waitvSupport.store(known, std::memory_order_relaxed);
    }
    return known == kWaitvWorks;
}

bool futexWaitEither(std::atomic<uint32_t>& word, uint32_t expected, std::atomic<uint32_t>& other,
                     uint32_t otherExpected, const Deadline& deadline) {
    const timespec* at = nullptr;
    if (!deadline.isInfinite()) {
        if (deadline.hasPassed()) return false;
        at = &deadline.when();
    }
    futex_waitv entries[2] = {waitvEntry(word, expected), waitvEntry(other, otherExpected)};
    // The time-out is absolute on CLOCK_MONOTONIC, as with futexWait.
    if (futexWaitv(entries, 2, at) == -1 && errno == ETIMEDOUT) return false;
    return true;
}
bool futexWaitWatching(std::atomic<uint32_t>& word, uint32_t expected, const WatchedWord watched[], unsigned count,
                       const Deadline& deadline) {
    const timespec* at = nullptr;
    if (!deadline.isInfinite()) {
        if (deadline.hasPassed()) return false;
        at = &deadline.when();
    }
    futex_waitv entries[kMaxWatchedWords + 1];
    entries[0] = waitvEntry(word, expected);
    if (count > kMaxWatchedWords) count = kMaxWatchedWords;
    for (unsigned i = 0; i < count; ++i) entries[i + 1] = waitvEntry(*watched[i].word, watched[i].value, true);
    if (futexWaitv(entries, count + 1, at) == -1 && errno == ETIMEDOUT) return false;
    return true;
}
#else
bool canWaitOnTwoWords() { return false; }

bool futexWaitWatching(std::atomic<uint32_t>& word, uint32_t expected, const WatchedWord*, unsigned,
                       const Deadline& deadline) {
    return futexWait(word, expected, deadline);
}

bool futexWaitEither(std::atomic<uint32_t>& word, uint32_t expected, std::atomic<uint32_t>&, uint32_t,
                     const Deadline& deadline) {
    return futexWait(word, expected, deadline);
}
#endif

}  // namespace zarvo_posix
