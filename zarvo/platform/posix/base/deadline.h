// Time-outs of the layer's waits.
//
// A Deadline is an absolute point on CLOCK_MONOTONIC (wall-clock jumps do
// not stretch or cut waits), fixed once per wait, so that wake-ups and EINTR
// retries never restart the time-out. The clock is read only when the wait
// first asks where its deadline lies, which a wait satisfied at once never
// does: an uncontended wait costs no clock read. A copy fixes the deadline
// first, so every copy of one wait's deadline names the same point.
#pragma once

#include <zarvo/platform/posix/base/monotonic_clock.h>

#include <time.h>

#include <cstdint>

namespace zarvo_posix {

class Deadline {
public:
    // INFINITE (0xffffffff) gives a deadline that never passes; 0 one that
    // has passed already.
    static Deadline afterMilliseconds(uint32_t milliseconds) { return Deadline(milliseconds); }
    static Deadline never() { return Deadline(0xffffffffu); }

    Deadline(const Deadline& other);
    Deadline& operator=(const Deadline& other);

    bool isInfinite() const { return infinite; }
    bool hasPassed() const;
    // The absolute CLOCK_MONOTONIC time; only for finite deadlines.
    const timespec& when() const {
        fix();
        return at;
    }
    // The earlier of this deadline and `milliseconds` from now.
    Deadline capped(uint32_t milliseconds) const;

private:
    explicit Deadline(uint32_t milliseconds)
        : infinite(milliseconds == 0xffffffffu), fixed(infinite), pending(milliseconds) {}
    // Reads the clock once, on first need.
    void fix() const {
        if (!fixed) fixNow();
    }
    void fixNow() const;

    bool infinite;
    mutable bool fixed;
    uint32_t pending;
    mutable timespec at{};
};

}  // namespace zarvo_posix
