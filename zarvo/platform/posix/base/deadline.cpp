#include <zarvo/platform/posix/base/deadline.h>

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

}  // namespace zarvo_posix
