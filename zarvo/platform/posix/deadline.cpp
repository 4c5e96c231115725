#include <zarvo/platform/posix/deadline.h>

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zarvo_posix {

namespace {

constexpr long kNanosPerSecond = 1000000000L;

timespec addMilliseconds(timespec at, uint32_t milliseconds) {
    at.tv_sec += static_cast<time_t>(milliseconds / 1000u);
    at.tv_nsec += static_cast<long>(milliseconds % 1000u) * 1000000L;
    if (at.tv_nsec >= kNanosPerSecond) {
        at.tv_nsec -= kNanosPerSecond;
        ++at.tv_sec;
    }
    return at;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

timespec monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

void Deadline::fixNow() const {
    // Whole milliseconds from now: the wait lasts at least as long as asked.
    at = addMilliseconds(monotonicNow(), pending);
    fixed = true;
}

Deadline::Deadline(const Deadline& other) : infinite(other.infinite), fixed(true), pending(other.pending) {
    if (!infinite) at = other.when();
}

Deadline& Deadline::operator=(const Deadline& other) {
    infinite = other.infinite;
    fixed = true;
    pending = other.pending;
    if (!infinite) at = other.when();
    return *this;
}

bool Deadline::hasPassed() const {
    if (infinite) return false;
    if (!fixed) {
        // A zero time-out has passed without asking the clock; any other is
        // fixed from this very moment and so has not.
        if (pending == 0) return true;
        fixNow();
        return false;
    }
    return !before(monotonicNow(), at);
}

Deadline Deadline::capped(uint32_t milliseconds) const {
    Deadline step = afterMilliseconds(milliseconds);
    if (infinite) return step;
    step.fix();
    if (before(step.at, when())) return step;
    return *this;
}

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

}  // namespace zarvo_posix
