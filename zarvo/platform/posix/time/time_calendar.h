// The Gregorian calendar of the Windows time operations, shared by the time
// conversions and the date and time formatting of the Linux layer: counts of
// 100-ns ticks since 1601-01-01 00:00:00, and the component ranges that
// Windows accepts. Pure arithmetic; no state, no locks.
#pragma once

#include <zarvo/platform/posix/win32_api.h>

#include <stdint.h>

namespace zarvo_posix {

constexpr uint64_t kTicksPerMillisecond = 10000;
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr uint64_t kTicksPerDay = 86400 * kTicksPerSecond;
// FileTimeToSystemTime refuses counts with the top bit set.
constexpr uint64_t kFirstRefusedCount = uint64_t{1} << 63;
// Seconds from 1601-01-01 to the Unix epoch.
constexpr int64_t kUnixEpochSeconds = 11644473600;

constexpr int kFirstYear = 1601;
constexpr int kLastYear = 30827;

inline bool isLeapYear(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

inline unsigned daysInMonth(unsigned year, unsigned month) {
    static const unsigned char lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return lengths[month - 1] + (month == 2 && isLeapYear(year) ? 1u : 0u);
}

// The date part alone: a year from 1601 to 30827, a month and a day that
// exist in it. wDayOfWeek and the time of day are not looked at.
inline bool isValidDate(const SYSTEMTIME& time) {
    return time.wYear >= kFirstYear && time.wYear <= kLastYear && time.wDay >= 1 &&
           time.wDay <= daysInMonth(time.wYear, time.wMonth);
}

// The time-of-day part alone.
inline bool isValidTimeOfDay(const SYSTEMTIME& time) {
    return time.wHour < 24 && time.wMinute < 60 && time.wSecond < 60 && time.wMilliseconds < 1000;
}

// Days from 1601-01-01 to the first day of `year` (1601 and later). 1601
// opens a 400-year cycle, so the leap days before `year` are counted from
// the years elapsed alone.
inline uint64_t daysBeforeYear(unsigned year) {
    const uint64_t elapsed = year - 1601u;
    return elapsed * 365 + elapsed / 4 - elapsed / 100 + elapsed / 400;
}

inline uint64_t daysBeforeMonth(unsigned year, unsigned month) {
    static const unsigned short before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    return before[month - 1] + (month > 2 && isLeapYear(year) ? 1u : 0u);
}

// The tick count of components that isValidDate and isValidTimeOfDay accept.
inline uint64_t ticksFromComponents(const SYSTEMTIME& time) {
    const uint64_t days = daysBeforeYear(time.wYear) + daysBeforeMonth(time.wYear, time.wMonth) + time.wDay - 1u;
    return days * kTicksPerDay + time.wHour * 3600 * kTicksPerSecond + time.wMinute * kTicksPerMinute +
           time.wSecond * kTicksPerSecond + time.wMilliseconds * kTicksPerMillisecond;
}

// The components of a count below 2^63, the day of the week filled in
// (0 for Sunday; 1601-01-01 was a Monday). Ticks below a millisecond drop.
inline SYSTEMTIME componentsFromTicks(uint64_t ticks) {
    const uint64_t dayNumber = ticks / kTicksPerDay;
    uint64_t inDay = ticks % kTicksPerDay;

    // 400-year cycles of 146097 days, centuries of 36524 days (the fourth,
    // ending in a leap year divisible by 400, one day longer), four-year
    // groups of 1461 days (ending in the leap year), then single years.
    uint64_t days = dayNumber;
    const uint64_t cycles = days / 146097;
    days %= 146097;
    uint64_t centuries = days / 36524;
    if (centuries > 3) centuries = 3;
    days -= centuries * 36524;
    const uint64_t groups = days / 1461;
    days %= 1461;
    uint64_t years = days / 365;
    if (years > 3) years = 3;
    days -= years * 365;

    const unsigned year = static_cast<unsigned>(1601 + cycles * 400 + centuries * 100 + groups * 4 + years);
    unsigned month = 1;
    while (days >= daysInMonth(year, month)) {
        days -= daysInMonth(year, month);
        ++month;
    }

    SYSTEMTIME time = {};
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(days + 1);
    time.wDayOfWeek = static_cast<WORD>((dayNumber + 1) % 7);
    time.wHour = static_cast<WORD>(inDay / (3600 * kTicksPerSecond));
    inDay %= 3600 * kTicksPerSecond;
    time.wMinute = static_cast<WORD>(inDay / kTicksPerMinute);
    inDay %= kTicksPerMinute;
    time.wSecond = static_cast<WORD>(inDay / kTicksPerSecond);
    inDay %= kTicksPerSecond;
    time.wMilliseconds = static_cast<WORD>(inDay / kTicksPerMillisecond);
    return time;
}

inline uint64_t ticksOf(const FILETIME& fileTime) {
    return (uint64_t{fileTime.dwHighDateTime} << 32) | fileTime.dwLowDateTime;
}

inline FILETIME fileTimeOf(uint64_t ticks) {
    FILETIME fileTime;
    fileTime.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
    fileTime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return fileTime;
}

// The current UTC time as a tick count, to the 100 ns that the clock gives.
uint64_t currentTicks();

// The local time-zone offset in force now, in seconds east of Greenwich,
// with TZ and the zone database read afresh.
int64_t currentUtcOffsetSeconds();

}  // namespace zarvo_posix
