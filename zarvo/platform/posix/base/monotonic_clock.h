// The layer's one clock for time-outs, timers and pauses: CLOCK_MONOTONIC,
// which wall-clock changes do not move. (GetTickCount counts from boot with
// suspend included and reads CLOCK_BOOTTIME instead.)
#pragma once

#include <time.h>

#include <cstdint>

namespace zarvo_posix {

inline timespec monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// 64 bits whatever the width of long, so that neither count wraps.
inline int64_t monotonicNanoseconds() {
    const timespec now = monotonicNow();
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline int64_t monotonicMilliseconds() {
    const timespec now = monotonicNow();
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace zarvo_posix
