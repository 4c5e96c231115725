// The Windows clock and FILETIME conversions on Linux. The calendar is the
// proleptic Gregorian one of Windows; local time is UTC shifted by the one
// offset in force when the call runs (as Windows does), not by the offset
// that applied at the instant converted.
#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/base/layer_lock.h>
#include <zarvo/platform/posix/time/time_calendar.h>

#include <time.h>


namespace zarvo_posix {

uint64_t currentTicks() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t seconds = static_cast<int64_t>(now.tv_sec) + kUnixEpochSeconds;
    if (seconds < 0) return 0;
    return static_cast<uint64_t>(seconds) * kTicksPerSecond + static_cast<uint64_t>(now.tv_nsec / 100);
}

int64_t currentUtcOffsetSeconds() {
    // tzset re-reads TZ; localtime_r alone may keep the zone of its first
    // call. The C library serialises both with a lock of its own that thread
    // checkers do not see, so the layer's calls take one that they do.
    static LayerLock zoneLock;
    LayerLockGuard hold(zoneLock);
    tzset();
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return 0;
    return static_cast<int64_t>(local.tm_gmtoff);
}

namespace {

// Shifts by the current offset in 64-bit modular arithmetic: like Windows,
// the shift never fails, and counts near either end wrap around.
uint64_t shiftedByOffset(uint64_t ticks, bool toLocal) {
    const int64_t offset = currentUtcOffsetSeconds();
    const uint64_t magnitude = static_cast<uint64_t>(offset < 0 ? -offset : offset) * kTicksPerSecond;
    const bool add = (offset >= 0) == toLocal;
    return add ? ticks + magnitude : ticks - magnitude;
}

}  // namespace

}  // namespace zarvo_posix

using namespace zarvo_posix;

extern "C" {

void GetSystemTime(LPSYSTEMTIME systemTime) {
    if (systemTime == nullptr) return;
    *systemTime = componentsFromTicks(currentTicks());
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime) {
    if (systemTime == nullptr || fileTime == nullptr || !isValidDate(*systemTime) ||
        !isValidTimeOfDay(*systemTime)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *fileTime = fileTimeOf(ticksFromComponents(*systemTime));
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
    if (fileTime == nullptr || systemTime == nullptr || ticksOf(*fileTime) >= kFirstRefusedCount) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *systemTime = componentsFromTicks(ticksOf(*fileTime));
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime) {
    if (fileTime == nullptr || localFileTime == nullptr) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *localFileTime = fileTimeOf(shiftedByOffset(ticksOf(*fileTime), true));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime) {
    if (localFileTime == nullptr || fileTime == nullptr) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *fileTime = fileTimeOf(shiftedByOffset(ticksOf(*localFileTime), false));
    return TRUE;
}

LONG CompareFileTime(const FILETIME* first, const FILETIME* second) {
    // Windows has no failure result here; a missing operand counts as 0.
    const uint64_t a = first != nullptr ? ticksOf(*first) : 0;
    const uint64_t b = second != nullptr ? ticksOf(*second) : 0;
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // extern "C"
