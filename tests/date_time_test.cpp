// OrvDateTime and the time operations under it, checked against a calendar of
// the suite's own. Time-zone cases follow TZ, which ctest sets per run: the
// Windows back end reads it only when the process starts.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include "support/environment.h"
#include "support/test_support.h"
#include "support/wine_departure.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// FILETIME counts units of 100 nanoseconds from 1601-01-01 UTC, so a millisecond is 10000 of them.
// The larger factors build on this unit, and their unsigned type lets counts from 2^63 upward stay
// exact.
constexpr uint64_t kTicksPerMillisecond = 10000;
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kTicksPerDay = 86400 * kTicksPerSecond;
// This has to agree with kDaysFrom1601To1970: 134774 days * 864000000000 ticks a day =
// 116444736000000000.
constexpr uint64_t kEpochTicks = 116444736000000000ULL;
constexpr int64_t kDaysFrom1601To1970 = 134774;

uint64_t countOf(const FILETIME& fileTime) {
    // The high half is widened before the shift, because shifting a 32-bit DWORD by 32 is
    // undefined.
    return (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
}

// Goes through getFileTime rather than getFileTimeInt64, so a count with its top bit set compares
// as the large unsigned number it is and not as a negative one.
uint64_t countOf(const OrvDateTime& value) { return countOf(value.getFileTime()); }

FILETIME fileTimeOf(uint64_t count) {
    FILETIME fileTime;
    fileTime.dwLowDateTime = static_cast<DWORD>(count & 0xffffffffu);
    fileTime.dwHighDateTime = static_cast<DWORD>(count >> 32);
    return fileTime;
}

OrvDateTime valueOf(uint64_t count) {
    // The low half comes first here, the reverse of how the number is written. Swapping the two
    // arguments would still compile.
    return OrvDateTime(static_cast<DWORD>(count & 0xffffffffu), static_cast<DWORD>(count >> 32));
}

// The suite's own calendar: days counted from 1970-01-01 with years that
// begin in March, so that the leap day closes a year and each 400-year era
// has the same shape.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    // January and February belong to the year before in this calendar, so 1970-01-01 is handled as
    // year 1969.
    year -= month <= 2 ? 1 : 0;
    // Integer division rounds toward zero, so a negative year is first moved down by 399 to get
    // the floor: year -1 gives -400 / 400 = -1, not 0.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31
    // for April, 61 for May, 306 for January.
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 146097 is the length of 400 years in days, and 719468 moves day 0 to 1970-01-01. For that
    // date the era is 4, the year of the era 369 and the day of the year 306, so dayOfEra is
    // 134685 + 92 - 3 + 306 = 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

// A plain aggregate, so that the tables can list its fields in this order. Months and days count
// from 1. A Civil declared without an initializer holds indeterminate values until each field is
// set.
struct Civil {
    int year, month, day, hour, minute, second, millis;
    int dayOfWeek;  // 0 for Sunday, as SYSTEMTIME counts
};

// The inverse of ticksFromCivil down to the millisecond; ticks below a millisecond are dropped. It
// covers the full unsigned range, also counts that FileTimeToSystemTime refuses, so callers decide
// whether components are expected at all.
Civil civilFromTicks(uint64_t ticks) {
    const int64_t days1970 = static_cast<int64_t>(ticks / kTicksPerDay) - kDaysFrom1601To1970;
    const int64_t shifted = days1970 + 719468;
    const int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const int64_t dayOfEra = shifted - era * 146097;
    // Takes the leap days out before dividing by 365: one every 1460 days, given back once a
    // century, and one more on the era's last day. Without that last term day 146096, a 29
    // February, would fall into year 400 instead of 399.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Undoes the month formula of daysFromCivil: day 306 of the year gives 1532 / 153 = 10, which
    // is January, and the next line then yields day 306 - 306 + 1 = 1.
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    Civil civil;
    civil.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    // Indexes 0 to 9 are March to December; 10 and 11 are January and February, which belong to
    // the next civil year. The year line below therefore needs the month to be set first.
    civil.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    civil.year = static_cast<int>(yearOfEra + era * 400 + (civil.month <= 2 ? 1 : 0));
    const uint64_t inDay = ticks % kTicksPerDay;
    civil.hour = static_cast<int>(inDay / (3600 * kTicksPerSecond));
    civil.minute = static_cast<int>(inDay / (60 * kTicksPerSecond) % 60);
    civil.second = static_cast<int>(inDay / kTicksPerSecond % 60);
    civil.millis = static_cast<int>(inDay / kTicksPerMillisecond % 1000);
    // The remainder of a negative number is negative in C++, hence the second modulo. For
    // 1601-01-01, (-134774 + 4) % 7 is -6, and -6 + 7 = 1, a Monday.
    civil.dayOfWeek = static_cast<int>(((days1970 + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    return civil;
}

// Checks no ranges: the date must be valid and not before 1601, or the day count goes negative and
// wraps in the cast. Tests of refused components therefore don't take expected values from here.
uint64_t ticksFromCivil(int year, int month, int day, int hour, int minute, int second, int millis) {
    const int64_t days = daysFromCivil(year, month, day) + kDaysFrom1601To1970;
    return static_cast<uint64_t>(days) * kTicksPerDay +
           static_cast<uint64_t>(((hour * 60 + minute) * 60 + second) * 1000 + millis) * kTicksPerMillisecond;
}

// The distance between the first days of two neighbouring months, so the leap year rule is stated
// in daysFromCivil alone: February 2000 gives 29 and February 2100 gives 28.
int monthLength(int year, int month) {
    const int nextYear = month == 12 ? year + 1 : year;
    const int nextMonth = month == 12 ? 1 : month + 1;
    return static_cast<int>(daysFromCivil(nextYear, nextMonth, 1) - daysFromCivil(year, month, 1));
}

using zarvo_test::systemTime;

std::string describe(const Civil& c) {
    return std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day) + " " +
           std::to_string(c.hour) + ":" + std::to_string(c.minute) + ":" + std::to_string(c.second) + "." +
           std::to_string(c.millis);
}

// A fixed pseudo-random sequence, the same on every back end.
struct Sequence {
    uint64_t state;
    // Gives a number from 0 to bound - 1 and advances the state, so the order of calls decides
    // what each caller gets. The bound must not be 0.
    uint64_t next(uint64_t bound) {
        // Overflow is part of the step: unsigned arithmetic wraps modulo 2^64, which is defined
        // and the same on every platform.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The lowest bits of a generator of this kind repeat after short periods, so they are
        // shifted out before the modulo.
        return (state >> 11) % bound;
    }
};

// Uses EXPECT rather than ASSERT, so one bad instant reports all its wrong fields together, with
// `what` naming the instant.
void expectComponents(const Civil& expected, const SYSTEMTIME& actual, const std::string& what) {
    EXPECT_EQ(expected.year, actual.wYear) << what;
    EXPECT_EQ(expected.month, actual.wMonth) << what;
    EXPECT_EQ(expected.day, actual.wDay) << what;
    EXPECT_EQ(expected.hour, actual.wHour) << what;
    EXPECT_EQ(expected.minute, actual.wMinute) << what;
    EXPECT_EQ(expected.second, actual.wSecond) << what;
    EXPECT_EQ(expected.millis, actual.wMilliseconds) << what;
    EXPECT_EQ(expected.dayOfWeek, actual.wDayOfWeek) << what;
}

void expectGmtGetters(const Civil& expected, const OrvDateTime& value, const std::string& what) {
    EXPECT_EQ(expected.year, value.getGMTYear()) << what;
    EXPECT_EQ(expected.month, value.getGMTMonth()) << what;
    EXPECT_EQ(expected.day, value.getGMTDay()) << what;
    EXPECT_EQ(expected.hour, value.getGMTHour()) << what;
    EXPECT_EQ(expected.minute, value.getGMTMinute()) << what;
    EXPECT_EQ(expected.second, value.getGMTSecond()) << what;
    EXPECT_EQ(expected.millis, value.getGMTMillis()) << what;
    // The getter counts Sunday as 1 while Civil and SYSTEMTIME count it as 0. A value without
    // components therefore reads as weekday 1, not 0.
    EXPECT_EQ(expected.dayOfWeek + 1, value.getGMTDayOfWeek()) << what;
}

// Instants from 1601 to 30827 as components: the edges of the range, leap
// days, century years that are and are not leap years, the ends of the
// 32-bit Unix range, and a spread of random ones.
std::vector<Civil> componentInstants() {
    // The last field of each row is written as 0 and gets its real weekday in the loop at the end.
    std::vector<Civil> instants = {
        {1601, 1, 1, 0, 0, 0, 0, 0},       {1601, 12, 31, 23, 59, 59, 999, 0}, {1604, 2, 29, 12, 0, 0, 0, 0},
        {1700, 2, 28, 23, 59, 59, 999, 0}, {1700, 3, 1, 0, 0, 0, 0, 0},        {1800, 2, 28, 6, 30, 0, 0, 0},
        {1800, 3, 1, 6, 30, 0, 0, 0},      {1900, 2, 28, 0, 0, 0, 1, 0},       {1900, 3, 1, 0, 0, 0, 1, 0},
        {1901, 12, 13, 20, 45, 52, 0, 0},  {1969, 12, 31, 23, 59, 59, 999, 0}, {1970, 1, 1, 0, 0, 0, 0, 0},
        {2000, 2, 29, 23, 59, 59, 999, 0}, {2000, 12, 31, 12, 0, 0, 0, 0},     {2024, 2, 29, 14, 0, 5, 0, 0},
        {2038, 1, 19, 3, 14, 7, 0, 0},     {2038, 1, 19, 3, 14, 8, 0, 0},      {2100, 2, 28, 0, 0, 0, 0, 0},
        {2100, 3, 1, 0, 0, 0, 0, 0},       {2400, 2, 29, 0, 0, 0, 0, 0},       {9999, 12, 31, 23, 59, 59, 999, 0},
        {10000, 1, 1, 0, 0, 0, 0, 0},      {30000, 2, 29, 1, 2, 3, 4, 0},      {30827, 12, 31, 23, 59, 59, 999, 0},
    };
    Sequence sequence{20240703};
    for (int i = 0; i < 200; ++i) {
        Civil c;
        // The bound is the number of years with both ends included, 29227, so 1601 and 30827 can
        // both be drawn.
        c.year = 1601 + static_cast<int>(sequence.next(30827 - 1601 + 1));
        c.month = 1 + static_cast<int>(sequence.next(12));
        // The day is drawn last of the three because its bound depends on the year and month just
        // chosen; a fixed bound of 31 would produce dates that don't exist.
        c.day = 1 + static_cast<int>(sequence.next(static_cast<uint64_t>(monthLength(c.year, c.month))));
        c.hour = static_cast<int>(sequence.next(24));
        c.minute = static_cast<int>(sequence.next(60));
        c.second = static_cast<int>(sequence.next(60));
        c.millis = static_cast<int>(sequence.next(1000));
        instants.push_back(c);
    }
    for (Civil& c : instants) {
        // The weekday depends on the date alone, so midnight is enough. It comes from the suite's
        // calendar and not from the code under test.
        c.dayOfWeek = civilFromTicks(ticksFromCivil(c.year, c.month, c.day, 0, 0, 0, 0)).dayOfWeek;
    }
    return instants;
}

// The local shift in force now, as FileTimeToLocalFileTime applies it.
int64_t currentBiasTicks() {
    // Starting at the Unix epoch leaves room below: a zone west of Greenwich moves the count down
    // without passing 0.
    const FILETIME utc = fileTimeOf(kEpochTicks);
    FILETIME local = {};
    FileTimeToLocalFileTime(&utc, &local);
    // The unsigned difference wraps when local time is behind UTC, and the cast turns it back into
    // a negative number: five hours behind gives -180000000000.
    return static_cast<int64_t>(countOf(local) - kEpochTicks);
}

// The n-th Sunday of a month (n = -1: the last one), as a day number.
int64_t sunday(int year, int month, int n) {
    int64_t day;
    if (n > 0) {
        // Starts on the first of the month and walks forward to a Sunday. For March 2024 the first
        // is a Friday, the walk stops on the 3rd, and n = 2 adds one week to give the 10th.
        day = daysFromCivil(year, month, 1);
        while (((day + 4) % 7 + 7) % 7 != 0) ++day;
        day += 7 * (n - 1);
    } else {
        // Walks back from the month's last day, which counts itself if it is a Sunday, as 31 March
        // 2024 does. Every n that is not positive ends up here.
        day = daysFromCivil(year, month, monthLength(year, month));
        while (((day + 4) % 7 + 7) % 7 != 0) --day;
    }
    return day;
}

// The offset in minutes east of Greenwich that the zone in TZ has at the
// given UTC instant, from the zone's rules; false for a zone not known here.
bool zoneOffsetMinutes(const std::string& zone, uint64_t utcTicks, int& minutes) {
    // The UTC year is good enough even near New Year, when the local year may differ, because the
    // rules below change over only between March and November.
    const int year = civilFromTicks(utcTicks).year;
    // Turns a day number from 1970 and an hour in UTC into ticks. The hour must already be
    // converted from local time.
    auto at = [&](int64_t day, int hourUtc) {
        return static_cast<uint64_t>(day + kDaysFrom1601To1970) * kTicksPerDay +
               static_cast<uint64_t>(hourUtc) * 3600 * kTicksPerSecond;
    };
    if (zone == "UTC" || zone == "UTC0" || zone == "Etc/UTC" || zone == "GMT") {
        minutes = 0;
    } else if (zone == "Asia/Tokyo") {
        minutes = 9 * 60;
    } else if (zone == "America/New_York") {
        // Daylight time from 02:00 on the second Sunday of March to 02:00 on
        // the first Sunday of November, local time.
        const bool daylight = utcTicks >= at(sunday(year, 3, 2), 7) && utcTicks < at(sunday(year, 11, 1), 6);
        minutes = daylight ? -4 * 60 : -5 * 60;
    } else if (zone == "Europe/Berlin") {
        // Summer time from 01:00 UTC on the last Sunday of March to 01:00 UTC
        // on the last Sunday of October.
        const bool summer = utcTicks >= at(sunday(year, 3, -1), 1) && utcTicks < at(sunday(year, 10, -1), 1);
        minutes = summer ? 2 * 60 : 60;
    } else {
        // Leaves `minutes` as it was, so the caller must look at the result before using it.
        return false;
    }
    return true;
}

}  // namespace

TEST(DateTimeStatics, HoldTheirValuesFromLoad) {
    // The invalid value is simply count 0, which is also the first instant of 1601. Its getters
    // therefore return a real date, a Monday, and it can be recognised only by comparing with
    // InvalidDateTime.
    EXPECT_EQ(0, OrvDateTime::InvalidDateTime.getFileTimeInt64());
    const Civil start = {1601, 1, 1, 0, 0, 0, 0, 1};
    expectGmtGetters(start, OrvDateTime::InvalidDateTime, "InvalidDateTime");
    EXPECT_EQ(2, OrvDateTime::InvalidDateTime.getGMTDayOfWeek());

    EXPECT_EQ(116444736000000000LL, OrvDateTime::UnixEpochDateTime.getFileTimeInt64());
    EXPECT_EQ(0, OrvDateTime::UnixEpochDateTime.getUnixTime());
    EXPECT_EQ(5, OrvDateTime::UnixEpochDateTime.getGMTDayOfWeek());
    // The leading 1 makes the constructor read the components as GMT; with 0 it would read them as
    // local time.
    EXPECT_EQ(1, OrvDateTime(1, 1970, 1, 1, 0, 0, 0, 0) == OrvDateTime::UnixEpochDateTime);
}

TEST(DateTimeStatics, UnixConversionsReadTheEpochEachTime) {
    // The epoch is a changeable static that other tests read, so it is copied first and put back
    // before any check runs.
    const OrvDateTime saved = OrvDateTime::UnixEpochDateTime;
    OrvDateTime::UnixEpochDateTime += 10;
    const LONG zero = 0;
    const OrvDateTime shifted(zero);
    // The true epoch now lies 10 seconds before the shifted one, so it reads as -10.
    const LONG back = OrvDateTime(saved).getUnixTime();
    OrvDateTime::UnixEpochDateTime = saved;
    EXPECT_EQ(kEpochTicks + 10 * kTicksPerSecond, countOf(shifted));
    EXPECT_EQ(-10, back);
}

TEST(DateTimeCalendar, ComponentsAndCountsAgreeWithAnIndependentCalendar) {
    for (const Civil& c : componentInstants()) {
        const std::string what = describe(c);
        // The expected count comes from the suite's calendar alone. The Windows functions and the
        // class are each compared with it, so an error they share would still show.
        const uint64_t expected = ticksFromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.millis);

        const SYSTEMTIME components = systemTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.millis);
        FILETIME converted = {};
        // An ASSERT, because the conversion back below needs the count that this call writes.
        ASSERT_TRUE(SystemTimeToFileTime(&components, &converted)) << what;
        EXPECT_EQ(expected, countOf(converted)) << what;

        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&converted, &back)) << what;
        expectComponents(c, back, what);

        const OrvDateTime value(1, c.year, c.month, c.day, c.hour, c.minute, c.second, c.millis);
        EXPECT_EQ(expected, countOf(value)) << what;
        expectGmtGetters(c, value, what);
    }
}

TEST(DateTimeCalendar, CountsBreakDownAsAnIndependentCalendarSays) {
    // The last tick of year 30827: the start of its final millisecond plus the 9999 ticks that
    // still belong to it.
    const uint64_t last = ticksFromCivil(30827, 12, 31, 23, 59, 59, 999) + kTicksPerMillisecond - 1;
    std::vector<uint64_t> counts = {0, 1, kTicksPerMillisecond - 1, kEpochTicks - 1, kEpochTicks, last,
                                    (uint64_t{1} << 63) - 1};
    Sequence sequence{1601};
    for (int i = 0; i < 150; ++i) counts.push_back(sequence.next(last + 1));

    for (uint64_t count : counts) {
        const Civil expected = civilFromTicks(count);
        const std::string what = std::to_string(count) + " = " + describe(expected);
        const FILETIME fileTime = fileTimeOf(count);
        SYSTEMTIME components;
        ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &components)) << what;
        expectComponents(expected, components, what);
        expectGmtGetters(expected, valueOf(count), what);

        // Back to a count, short of the ticks below a millisecond.
        if (count <= last) {
            FILETIME again = {};
            ASSERT_TRUE(SystemTimeToFileTime(&components, &again)) << what;
            // A SYSTEMTIME has no field finer than a millisecond, so the remainder is lost on the
            // way: a count of 9999 comes back as 0.
            EXPECT_EQ(count - count % kTicksPerMillisecond, countOf(again)) << what;
        }
    }
    // Pins the largest count that has components to a known date, independent of the loop, which
    // compares two computed results.
    const Civil top = civilFromTicks((uint64_t{1} << 63) - 1);
    EXPECT_EQ(30828, top.year);
    EXPECT_EQ(9, top.month);
    EXPECT_EQ(14, top.day);
}

TEST(DateTimeCalendar, CountsFromTwoToTheSixtyThreeHaveNoComponents) {
    // The two ends of the refused range: the first count with its top bit set, and the largest
    // count of all.
    for (uint64_t count : {uint64_t{1} << 63, ~uint64_t{0}}) {
        const FILETIME fileTime = fileTimeOf(count);
        SYSTEMTIME components = systemTime(2024, 7, 3);
        // Clears the thread's last error, so a code left by an earlier call can't make the check
        // below pass.
        SetLastError(0);
        EXPECT_FALSE(FileTimeToSystemTime(&fileTime, &components));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

        const OrvDateTime value = valueOf(count);
        // When the breakdown is refused the component getters return 0, and the weekday getter
        // returns 0 + 1 = 1.
        const Civil zero = {0, 0, 0, 0, 0, 0, 0, 0};
        expectGmtGetters(zero, value, std::to_string(count));
    }
}

TEST(DateTimeCalendar, RefusedComponentsFailAndGiveTheInvalidValue) {
    struct Case {
        int year, month, day, hour, minute, second, millis;
    } cases[] = {
        {1600, 12, 31, 23, 59, 59, 999},  // before the first year
        {0, 1, 1, 0, 0, 0, 0},         {2001, 0, 1, 0, 0, 0, 0},  {2001, 13, 1, 0, 0, 0, 0},
        {2001, 1, 0, 0, 0, 0, 0},      {2001, 1, 32, 0, 0, 0, 0}, {2001, 4, 31, 0, 0, 0, 0},
        {2000, 2, 30, 0, 0, 0, 0},     {2001, 1, 1, 24, 0, 0, 0}, {2001, 1, 1, 0, 60, 0, 0},
        {2001, 1, 1, 0, 0, 60, 0},     {2001, 1, 1, 0, 0, 0, 1000},
        {-1, 1, 1, 0, 0, 0, 0},  // the low 16 bits: year 65535
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day) +
                                 " " + std::to_string(c.hour) + ":" + std::to_string(c.minute) + ":" +
                                 std::to_string(c.second) + "." + std::to_string(c.millis);
        const SYSTEMTIME components = systemTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.millis);
        // The count of 42 is a marker: finding it unchanged shows that a refused conversion writes
        // nothing to its output.
        FILETIME untouched = fileTimeOf(42);
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&components, &untouched)) << what;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << what;
        EXPECT_EQ(42u, countOf(untouched)) << what;
        // Both readings must give exactly count 0. In the local case this shows that the zone's
        // shift is not applied to a refused value, which would move it away from InvalidDateTime.
        for (int gmt : {1, 0}) {
            const OrvDateTime value(gmt, c.year, c.month, c.day, c.hour, c.minute, c.second, c.millis);
            EXPECT_EQ(1, value == OrvDateTime::InvalidDateTime) << what << " gmt " << gmt;
        }
    }
}

TEST(DateTimeCalendar, RefusesLeapDaysOfCommonYearsAndYearsAfter30827) {
    // 1900 and 2100 are divisible by 100 but not by 400, so they are common years. Year 30828 can
    // come out of a count, as 2^63 - 1 shows above, yet it is not accepted as input.
    const SYSTEMTIME cases[] = {systemTime(1900, 2, 29), systemTime(2023, 2, 29), systemTime(2100, 2, 29),
                                systemTime(30828, 1, 1)};
    zarvo_test::wineDeparture("its SystemTimeToFileTime accepts 29 February in any year and years up to 30828", [&] {
        for (const SYSTEMTIME& components : cases) {
            FILETIME fileTime = {};
            SetLastError(0);
            EXPECT_FALSE(SystemTimeToFileTime(&components, &fileTime)) << components.wYear;
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
            const OrvDateTime value(1, components.wYear, components.wMonth, components.wDay, 0, 0, 0, 0);
            EXPECT_EQ(0, value.getFileTimeInt64()) << components.wYear;
        }
    });
}

TEST(DateTimeCalendar, ComponentArgumentsUseTheirLow16Bits) {
    // Each argument is its real value plus 65536: 67506 - 65536 = 1970, 65537 becomes 1 and 65536
    // becomes 0.
    EXPECT_EQ(1, OrvDateTime(1, 67506, 65537, 65537, 65536, 65536, 65536, 65536) == OrvDateTime::UnixEpochDateTime);
    // wDayOfWeek is not an argument and never decides the value.
    const SYSTEMTIME wrongWeekday = {2024, 7, 6, 3, 14, 0, 5, 0};
    FILETIME fileTime = {};
    ASSERT_TRUE(SystemTimeToFileTime(&wrongWeekday, &fileTime));
    // 3 July 2024 was a Wednesday, weekday 3, while the structure says 6. The count still follows
    // the date.
    EXPECT_EQ(ticksFromCivil(2024, 7, 3, 14, 0, 5, 0), countOf(fileTime));
}

TEST(DateTimeUnix, ConvertsEveryLongAndTruncatesTowardTheEpoch) {
    // The table holds both ends of a 32-bit LONG. The lowest is written as -2147483647 - 1 because
    // the literal 2147483648 does not fit that type before the minus sign applies.
    struct Case {
        LONG unixTime;
        Civil utc;
    } cases[] = {
        {-2147483647 - 1, {1901, 12, 13, 20, 45, 52, 0, 5}},
        {-1, {1969, 12, 31, 23, 59, 59, 0, 3}},
        {0, {1970, 1, 1, 0, 0, 0, 0, 4}},
        {1720015205, {2024, 7, 3, 14, 0, 5, 0, 3}},
        {2147483647, {2038, 1, 19, 3, 14, 7, 0, 2}},
    };
    for (const Case& c : cases) {
        const OrvDateTime value(c.unixTime);
        expectGmtGetters(c.utc, value, std::to_string(c.unixTime));
        EXPECT_EQ(c.unixTime, value.getUnixTime());
        // The default constructor takes the current time, so equality below shows that the
        // assignment replaced the whole value.
        OrvDateTime assigned;
        assigned = c.unixTime;
        EXPECT_EQ(1, assigned == value);
    }

    // The part of a second is cut off toward the epoch from both sides: -1.5 s gives -1 and -0.5 s
    // gives 0, where rounding down would give -2 and -1. Seconds beyond the range keep their low
    // 32 bits, so 2^31 reads as -2^31.
    struct Offset {
        int64_t ticks;  // from the epoch
        LONG unixTime;
    } offsets[] = {
        {-15000000, -1}, {-5000000, 0}, {9990000, 0}, {10000000, 1}, {-10000000, -1},
        {2147483648LL * 10000000, -2147483647 - 1},  // 2038-01-19 03:14:08 wraps
        {-2147483649LL * 10000000, 2147483647},      // one second before the lowest LONG wraps
    };
    for (const Offset& o : offsets) {
        // A negative offset becomes a large unsigned number, and the addition wraps to the same
        // result as a subtraction.
        const OrvDateTime value = valueOf(kEpochTicks + static_cast<uint64_t>(o.ticks));
        EXPECT_EQ(o.unixTime, value.getUnixTime()) << o.ticks;
    }
}

TEST(DateTimeValue, CopiesAndAssignsTheFileTime) {
    // Every byte differs, so swapped halves or a lost part would show in the checks that follow.
    const FILETIME fileTime = fileTimeOf(0x0123456789abcdefULL);
    const OrvDateTime fromFileTime(fileTime);
    EXPECT_EQ(0x89abcdefu, fromFileTime.getFileTime().dwLowDateTime);
    EXPECT_EQ(0x01234567u, fromFileTime.getFileTime().dwHighDateTime);
    EXPECT_EQ(0x0123456789abcdefLL, fromFileTime.getFileTimeInt64());
    EXPECT_EQ(1, OrvDateTime(0x89abcdefu, 0x01234567u) == fromFileTime);

    OrvDateTime copy(fromFileTime);
    OrvDateTime assigned;
    assigned = copy;
    EXPECT_EQ(1, assigned == fromFileTime);
    assigned = fileTimeOf(7);
    EXPECT_EQ(7u, countOf(assigned));
    // The reference is to the object's own field and follows its changes.
    const FILETIME& own = assigned.getFileTime();
    assigned += 1;
    EXPECT_EQ(7u + kTicksPerSecond, countOf(own));
    // The signed reading of a count with its top bit set.
    EXPECT_EQ(-1, valueOf(~uint64_t{0}).getFileTimeInt64());
}

TEST(DateTimeValue, ComparesAsUnsignedCountsWithExactTruthValues) {
    const OrvDateTime a = valueOf(1000), sameAsA(fileTimeOf(1000)), later = valueOf(1001);
    const OrvDateTime top = valueOf(uint64_t{1} << 63);
    // The comparisons are checked against 1 and 0 rather than for truth, so an operator that
    // returned some other nonzero number would fail.
    EXPECT_EQ(1, a == sameAsA);
    EXPECT_EQ(1, a <= sameAsA);
    EXPECT_EQ(1, a >= sameAsA);
    EXPECT_EQ(0, a != sameAsA);
    EXPECT_EQ(0, a < sameAsA);
    EXPECT_EQ(0, a > sameAsA);

    EXPECT_EQ(1, a != later);
    EXPECT_EQ(1, a < later);
    EXPECT_EQ(1, later > a);
    EXPECT_EQ(0, a == later);
    EXPECT_EQ(0, a >= later);
    EXPECT_EQ(1, later >= a);
    // A count with the top bit set is the larger one, though it reads as a
    // negative number in arithmetic.
    EXPECT_EQ(1, top > a);
    EXPECT_EQ(1, a < top);
    EXPECT_LT(top.getFileTimeInt64(), 0);

    // 2^40 has a low half of 0 and a high half of 256, while 5 sits wholly in the low half.
    // Comparing the low halves first would put these two in the wrong order.
    const FILETIME low = fileTimeOf(5), high = fileTimeOf(uint64_t{1} << 40);
    EXPECT_EQ(-1, CompareFileTime(&low, &high));
    EXPECT_EQ(1, CompareFileTime(&high, &low));
    EXPECT_EQ(0, CompareFileTime(&low, &low));
}

TEST(DateTimeValue, ShiftsByWholeAndFractionalSeconds) {
    const OrvDateTime base = valueOf(kEpochTicks);
    struct DoubleCase {
        double seconds;
        // The product with 10000000 is cut toward zero, not rounded: 1.00000005 s is 10000000.5
        // units and adds 10000000, and 0.00000009 s is 0.9 units and adds nothing.
        int64_t added;  // units that operator+ adds
    } doubles[] = {
        {1.23456789, 12345678}, {-1.23456789, -12345678}, {1.00000005, 10000000},
        {0.00000009, 0},        {-0.00000009, 0},         {1.5, 15000000},
        {-86400.0, -864000000000LL},
    };
    for (const DoubleCase& c : doubles) {
        EXPECT_EQ(kEpochTicks + static_cast<uint64_t>(c.added), countOf(base + c.seconds)) << c.seconds;
        EXPECT_EQ(kEpochTicks - static_cast<uint64_t>(c.added), countOf(base - c.seconds)) << c.seconds;
        OrvDateTime inPlace = base;
        // Comparing addresses shows that the compound operator returns the object itself and not a
        // copy.
        EXPECT_EQ(&inPlace, &(inPlace += c.seconds));
        EXPECT_EQ(1, inPlace == base + c.seconds) << c.seconds;
        EXPECT_EQ(&inPlace, &(inPlace -= c.seconds));
        // The way back is exact because both directions cut the product to the same number of
        // units.
        EXPECT_EQ(1, inPlace == base) << c.seconds;
    }
    EXPECT_EQ(kEpochTicks, countOf(base)) << "+ and - leave the object alone";

    EXPECT_EQ(1, base + 1 == base + 1.0);
    EXPECT_EQ(kEpochTicks - 5 * kTicksPerSecond, countOf(base - 5));
    OrvDateTime plusMinusFive = base, minusFive = base;
    plusMinusFive += -5;
    minusFive -= 5;
    EXPECT_EQ(1, plusMinusFive == minusFive);
    EXPECT_EQ(kEpochTicks + 2147483647ULL * kTicksPerSecond, countOf(base + 2147483647));
    // The lowest int has no positive counterpart in 32 bits, so the shift must be widened to 64
    // bits before it is scaled or negated.
    EXPECT_EQ(kEpochTicks - 2147483648ULL * kTicksPerSecond, countOf(base + (-2147483647 - 1)));

    // Arithmetic wraps in 64 bits instead of failing.
    EXPECT_EQ(~uint64_t{0} - kTicksPerSecond + 1, countOf(OrvDateTime::InvalidDateTime - 1));
    // A shift that is not a number leaves the value alone.
    EXPECT_EQ(1, base + std::numeric_limits<double>::quiet_NaN() == base);
    EXPECT_EQ(1, base - std::numeric_limits<double>::quiet_NaN() == base);
}

TEST(DateTimeValue, DoubleShiftsWrapUnlessTheirProductHasNoInteger) {
    // The largest count that still has calendar components, and the place where a forward shift
    // stops when it saturates.
    const uint64_t lastInstant = (uint64_t{1} << 63) - 1;
    const uint64_t top = ~uint64_t{0};
    const double infinity = std::numeric_limits<double>::infinity();
    // 922337203685 s is 9223372036849999872 units in double precision, just
    // short of 2^63; 922337203686 s is past it either way.
    const uint64_t nearLine = 9223372036849999872ULL;
    // Two rules meet in this table: a product that fits a signed 64-bit integer wraps, and any
    // other saturates. The boundary rows rely on double rounding: 922337203685.4775 is stored as
    // 922337203685.4775390625, whose product lies nearer to 2^63 than to the double below it, 2^63
    // - 1024, and so becomes 2^63 exactly.
    struct Case {
        uint64_t from;
        double seconds;  // added
        uint64_t to;
    } cases[] = {
        // The product fits in 64 bits: two's-complement arithmetic, past
        // either end of the count as the int shifts go.
        {lastInstant, 0.00000015, lastInstant + 1},
        {lastInstant, 1e-7, lastInstant + 1},
        {lastInstant - 5, 1.0, lastInstant - 5 + kTicksPerSecond},
        {5, -1.0, 5 - kTicksPerSecond},
        {0, -1e-7, top},
        {top - 5, 1.0, kTicksPerSecond - 6},
        {kEpochTicks, -11644473600.0, 0},
        {kEpochTicks, -1e11, kEpochTicks - 1000000000000000000ULL},
        {kEpochTicks, 922337203685.0, kEpochTicks + nearLine},
        {kEpochTicks, -922337203685.0, kEpochTicks - nearLine},
        {uint64_t{1} << 63, -1.0, (uint64_t{1} << 63) - kTicksPerSecond},
        // No signed 64-bit product: the shift saturates in its direction, at
        // 0 back and forward at the last instant with calendar components (or
        // the end of the count for a count already past it).
        {kEpochTicks, 922337203686.0, lastInstant},
        {kEpochTicks, -922337203686.0, 0},
        // A product of exactly 2^63 units, either way.
        {kEpochTicks, 922337203685.4775, lastInstant},
        {kEpochTicks, -922337203685.4775, 0},
        {kEpochTicks, 1e12, lastInstant},
        {kEpochTicks, 1e300, lastInstant},
        {kEpochTicks, -1e300, 0},
        {kEpochTicks, infinity, lastInstant},
        {kEpochTicks, -infinity, 0},
        {uint64_t{1} << 63, 1e300, top},
        {uint64_t{1} << 63, -1e300, 0},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.from) + " + " + std::to_string(c.seconds);
        const OrvDateTime from = valueOf(c.from);
        EXPECT_EQ(c.to, countOf(from + c.seconds)) << what;
        // Subtracting the negated shift must land on the same count, so the subtracting operators
        // have to saturate in the opposite direction to their argument.
        EXPECT_EQ(c.to, countOf(from - -c.seconds)) << what;
        OrvDateTime plus = from, minus = from;
        plus += c.seconds;
        minus -= -c.seconds;
        EXPECT_EQ(c.to, countOf(plus)) << what;
        EXPECT_EQ(c.to, countOf(minus)) << what;
    }
    // A whole number of seconds moves a value as far as the int does, at the
    // ends of the count as well.
    for (const uint64_t from : {uint64_t{0}, kEpochTicks, lastInstant, lastInstant + 1, top}) {
        const OrvDateTime value = valueOf(from);
        // A double holds every 32-bit int exactly, so any difference between the two overloads
        // would come from the operators and not from the cast.
        for (const int seconds : {1, -1, 2147483647, -2147483647 - 1}) {
            EXPECT_EQ(countOf(value + seconds), countOf(value + static_cast<double>(seconds))) << from;
            EXPECT_EQ(countOf(value - seconds), countOf(value - static_cast<double>(seconds))) << from;
        }
    }
    // The ends stay in order with the value they came from, and their
    // distance from it keeps its sign.
    const OrvDateTime epoch = OrvDateTime::UnixEpochDateTime;
    // Wrapping would break this order, since the result could land on either side of the start.
    // Saturating backward stops at count 0, which is why the last check finds InvalidDateTime.
    EXPECT_EQ(1, epoch - 1e300 < epoch);
    EXPECT_EQ(1, epoch + 1e300 > epoch);
    EXPECT_LT((epoch - 1e300) - epoch, 0.0);
    EXPECT_GT((epoch + 1e300) - epoch, 0.0);
    EXPECT_EQ(1, epoch - 1e300 == OrvDateTime::InvalidDateTime);
}

TEST(DateTimeValue, DifferenceIsInSecondsAndSigned) {
    const OrvDateTime earlier = valueOf(kEpochTicks), later = valueOf(kEpochTicks + 15000000);
    EXPECT_DOUBLE_EQ(1.5, later - earlier);
    EXPECT_DOUBLE_EQ(-1.5, earlier - later);
    EXPECT_DOUBLE_EQ(0.0, earlier - earlier);
    // The counts are 0 and 1. Their unsigned difference is 2^64 - 1 and has to be read as -1
    // before it is scaled to seconds.
    EXPECT_DOUBLE_EQ(-1e-7, OrvDateTime::InvalidDateTime - valueOf(1));
}

TEST(DateTimeClock, TakesTheCurrentTimeToTheMillisecond) {
    // Reads the clock through GetSystemTime, which gives whole milliseconds, so the bounds have
    // the same resolution as the values and can be compared with <= without a margin.
    auto systemCount = [] {
        SYSTEMTIME now;
        GetSystemTime(&now);
        FILETIME fileTime = {};
        EXPECT_TRUE(SystemTimeToFileTime(&now, &fileTime));
        return countOf(fileTime);
    };
    const uint64_t before = systemCount();
    // Both values must be taken between the two clock readings for the bracket to hold. It also
    // assumes that the clock is not set back in the meantime.
    const OrvDateTime constructed;
    const OrvDateTime current = OrvDateTime::getCurrentTime();
    const uint64_t after = systemCount();
    for (const OrvDateTime* value : {&constructed, &current}) {
        EXPECT_LE(before, countOf(*value));
        EXPECT_LE(countOf(*value), after);
        EXPECT_EQ(0u, countOf(*value) % kTicksPerMillisecond);
    }
    EXPECT_GT(constructed.getGMTYear(), 2020);
}

TEST(DateTimeLocal, LocalComponentsAreTheGmtComponentsShiftedByTheCurrentBias) {
    const int64_t bias = currentBiasTicks();
    // The comparison of milliseconds further down relies on this: a shift by whole minutes leaves
    // seconds and milliseconds alone.
    EXPECT_EQ(0, bias % static_cast<int64_t>(60 * kTicksPerSecond)) << "a whole number of minutes";

    // Every instant moves by the bias in force now, whatever applied then.
    const FILETIME january = fileTimeOf(ticksFromCivil(2021, 1, 15, 12, 0, 0, 0));
    // Six months after the January instant, so in a zone with summer time the two would get
    // different offsets if the rules of their own dates were applied.
    const FILETIME july = fileTimeOf(ticksFromCivil(2021, 7, 15, 12, 0, 0, 0));
    FILETIME localJanuary = {}, localJuly = {};
    ASSERT_TRUE(FileTimeToLocalFileTime(&january, &localJanuary));
    ASSERT_TRUE(FileTimeToLocalFileTime(&july, &localJuly));
    // Read a second time because a changeover between the calls would make the comparisons below
    // fail for no fault of the code.
    const int64_t biasAfter = currentBiasTicks();
    if (bias != biasAfter) GTEST_SKIP() << "the zone changed its offset while the test ran";
    // The bias may be negative; cast to unsigned it matches the wrapped difference of the two
    // counts.
    EXPECT_EQ(static_cast<uint64_t>(bias), countOf(localJanuary) - countOf(january));
    EXPECT_EQ(static_cast<uint64_t>(bias), countOf(localJuly) - countOf(july));
    FILETIME utcAgain = {};
    ASSERT_TRUE(LocalFileTimeToFileTime(&localJuly, &utcAgain));
    EXPECT_EQ(countOf(july), countOf(utcAgain));

    for (const Civil& c : componentInstants()) {
        const uint64_t utc = ticksFromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.millis);
        const uint64_t local = utc + static_cast<uint64_t>(bias);
        const OrvDateTime value = valueOf(utc);
        const std::string what = describe(c);
        EXPECT_EQ(value.getGMTMillis(), value.getMillis()) << what;
        // With a shift of -5 hours, 1601-01-01 00:00 becomes 2^64 - 180000000000, which is above
        // 2^63 and so is refused like any other such count.
        if (local >= (uint64_t{1} << 63)) {
            // Shifted below 1601 (or past the top): the count wraps and has no
            // components.
            EXPECT_EQ(0, value.getYear()) << what;
            EXPECT_EQ(1, value.getDayOfWeek()) << what;
            continue;
        }
        // The shifted count goes through the suite's calendar as if it were UTC, which yields the
        // local components without a zone rule.
        const Civil expected = civilFromTicks(local);
        EXPECT_EQ(expected.year, value.getYear()) << what;
        EXPECT_EQ(expected.month, value.getMonth()) << what;
        EXPECT_EQ(expected.day, value.getDay()) << what;
        EXPECT_EQ(expected.hour, value.getHour()) << what;
        EXPECT_EQ(expected.minute, value.getMinute()) << what;
        EXPECT_EQ(expected.second, value.getSecond()) << what;
        EXPECT_EQ(expected.dayOfWeek + 1, value.getDayOfWeek()) << what;
    }
}

TEST(DateTimeLocal, LocalComponentsConvertBackByTheCurrentBias) {
    const int64_t bias = currentBiasTicks();
    // The leading 0 marks the components as local time. Under the same bias, the local getters
    // below must return exactly what was put in.
    const OrvDateTime localEpoch(0, 1970, 1, 1, 0, 0, 0, 0);
    const OrvDateTime local2024(0, 2024, 7, 3, 14, 0, 5, 250);
    if (bias != currentBiasTicks()) GTEST_SKIP() << "the zone changed its offset while the test ran";
    // Local time is UTC plus the bias, so the way back subtracts it: nine hours ahead of UTC,
    // local midnight lies nine hours before the epoch.
    EXPECT_EQ(kEpochTicks - static_cast<uint64_t>(bias), countOf(localEpoch));
    EXPECT_EQ(2024, local2024.getYear());
    EXPECT_EQ(7, local2024.getMonth());
    EXPECT_EQ(3, local2024.getDay());
    EXPECT_EQ(14, local2024.getHour());
    EXPECT_EQ(0, local2024.getMinute());
    EXPECT_EQ(5, local2024.getSecond());
    EXPECT_EQ(250, local2024.getMillis());
    EXPECT_EQ(4, local2024.getDayOfWeek());
}

TEST(DateTimeLocal, BiasIsTheZonesOffsetNow) {
    const std::string zone = zarvo_test::environmentValue("TZ");
    // The zone's rules are applied at an instant on each side of the bias reading, so a changeover
    // in between is noticed rather than reported as an error.
    const uint64_t before = countOf(OrvDateTime());
    const int64_t bias = currentBiasTicks();
    const uint64_t after = countOf(OrvDateTime());
    int expectedBefore = 0, expectedAfter = 0;
    // Both calls set their own result, and the values are used only when both zones were known;
    // otherwise the test is skipped and not failed.
    if (!zoneOffsetMinutes(zone, before, expectedBefore) || !zoneOffsetMinutes(zone, after, expectedAfter)) {
        GTEST_SKIP() << "no rules here for TZ=\"" << zone << "\"";
    }
    if (expectedBefore != expectedAfter) GTEST_SKIP() << "the zone changed its offset while the test ran";
    // Converts minutes to ticks before comparing: 120 minutes is 120 * 60 * 10000000 =
    // 72000000000. The cast to 64 bits comes first because that product does not fit an int.
    EXPECT_EQ(static_cast<int64_t>(expectedBefore) * 60 * static_cast<int64_t>(kTicksPerSecond), bias)
        << "TZ=" << zone;
}
