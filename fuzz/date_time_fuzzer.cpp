// Fuzzes the date-time conversions and texts of the Linux back end against
// a calendar of its own: a table of the first day of every year, built by
// counting days year by year, and month lengths walked one by one. Nothing
// of the library's calendar is used to compute what is expected.
//
// Checked for every input: SystemTimeToFileTime accepts exactly the valid
// components (years 1601 to 30827, the month's days, the time-of-day ranges)
// and gives their count; FileTimeToSystemTime accepts exactly the counts
// below 2^63 and gives their components and day of the week; the two go
// back and forth; OrvDateTime's Unix conversions, GMT components, shifts and
// comparisons agree; its four texts equal the English (United States) forms
// written out here, under TZ=UTC and the C locale; and the locale formatting
// calls, given any picture, flags, components, buffer size and locale name,
// keep to their buffers and their documented answers.
#include <zarvo/zarvo.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int kFirstYear = 1601;
constexpr int kLastYear = 30828;  // counts below 2^63 reach into it
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kTicksPerDay = 86400 * kTicksPerSecond;
constexpr uint64_t kUnixEpoch = 116444736000000000ull;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "date-time fuzzer: %s\n", what);
        std::abort();
    }
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int monthLength(int year, int month) {
    static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : lengths[month - 1];
}

// yearStart[i]: days from 1601-01-01 to 1 January of the year 1601 + i.
const std::vector<int64_t>& yearStarts() {
    static const std::vector<int64_t> starts = [] {
        std::vector<int64_t> table;
        int64_t days = 0;
        for (int year = kFirstYear; year <= kLastYear + 1; ++year) {
            table.push_back(days);
            days += leap(year) ? 366 : 365;
        }
        return table;
    }();
    return starts;
}

struct Civil {
    int year, month, day, hour, minute, second, millis, dayOfWeek;  // dayOfWeek 0 = Sunday
};

uint64_t ticksOf(const Civil& c) {
    int64_t days = yearStarts()[static_cast<size_t>(c.year - kFirstYear)];
    for (int month = 1; month < c.month; ++month) days += monthLength(c.year, month);
    days += c.day - 1;
    uint64_t seconds = static_cast<uint64_t>(days) * 86400 + static_cast<uint64_t>(c.hour * 3600 + c.minute * 60 + c.second);
    return seconds * kTicksPerSecond + static_cast<uint64_t>(c.millis) * 10000;
}

Civil civilOf(uint64_t ticks) {
    Civil c{};
    const int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
    uint64_t rest = ticks % kTicksPerDay;
    const std::vector<int64_t>& starts = yearStarts();
    size_t low = 0, high = starts.size() - 1;  // the last year whose start is not after `days`
    while (low < high) {
        size_t middle = (low + high + 1) / 2;
        if (starts[middle] <= days) low = middle;
        else high = middle - 1;
    }
    c.year = kFirstYear + static_cast<int>(low);
    int64_t dayOfYear = days - starts[low];
    c.month = 1;
    while (dayOfYear >= monthLength(c.year, c.month)) dayOfYear -= monthLength(c.year, c.month++);
    c.day = static_cast<int>(dayOfYear) + 1;
    c.hour = static_cast<int>(rest / (3600 * kTicksPerSecond));
    rest %= 3600 * kTicksPerSecond;
    c.minute = static_cast<int>(rest / (60 * kTicksPerSecond));
    rest %= 60 * kTicksPerSecond;
    c.second = static_cast<int>(rest / kTicksPerSecond);
    c.millis = static_cast<int>(rest % kTicksPerSecond / 10000);
    c.dayOfWeek = static_cast<int>((days + 1) % 7);  // 1601-01-01 was a Monday
    return c;
}

uint64_t ticksOf(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME fileTimeOf(uint64_t ticks) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

bool sameComponents(const SYSTEMTIME& s, const Civil& c) {
    return s.wYear == c.year && s.wMonth == c.month && s.wDay == c.day && s.wHour == c.hour && s.wMinute == c.minute &&
           s.wSecond == c.second && s.wMilliseconds == c.millis && s.wDayOfWeek == c.dayOfWeek;
}

// The English (United States) forms: M/d/yyyy, dddd, MMMM d, yyyy, h:mm:ss tt.
std::string shortDate(const Civil& c) {
    return std::to_string(c.month) + "/" + std::to_string(c.day) + "/" + std::to_string(c.year);
}

std::string longDate(const Civil& c) {
    static const char* const days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static const char* const months[] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};
    return std::string(days[c.dayOfWeek]) + ", " + months[c.month - 1] + " " + std::to_string(c.day) + ", " +
           std::to_string(c.year);
}

std::string timeOfDay(const Civil& c) {
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d:%02d %s", c.hour % 12 == 0 ? 12 : c.hour % 12, c.minute, c.second,
                  c.hour < 12 ? "AM" : "PM");
    return text;
}

void checkComponentsToCount(FuzzedDataProvider& data) {
    SYSTEMTIME s{};
    const bool wide = data.ConsumeBool();
    auto field = [&](int low, int high) {
        return wide ? data.ConsumeIntegral<WORD>() : static_cast<WORD>(data.ConsumeIntegralInRange<int>(low, high));
    };
    s.wYear = field(1595, 30835);
    s.wMonth = field(0, 13);
    s.wDay = field(0, 32);
    s.wHour = field(0, 25);
    s.wMinute = field(0, 61);
    s.wSecond = field(0, 61);
    s.wMilliseconds = field(0, 1001);
    s.wDayOfWeek = data.ConsumeIntegral<WORD>();  // not looked at
    const bool valid = s.wYear >= kFirstYear && s.wYear <= 30827 && s.wMonth >= 1 && s.wMonth <= 12 && s.wDay >= 1 &&
                       s.wDay <= monthLength(s.wYear, s.wMonth) && s.wHour < 24 && s.wMinute < 60 && s.wSecond < 60 &&
                       s.wMilliseconds < 1000;
    FILETIME time{0x1234, 0x5678};
    const BOOL accepted = SystemTimeToFileTime(&s, &time);
    check((accepted != FALSE) == valid, "SystemTimeToFileTime accepts exactly the valid components");
    if (!valid) return;
    const Civil expected{s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute, s.wSecond, s.wMilliseconds, 0};
    check(ticksOf(time) == ticksOf(expected), "SystemTimeToFileTime gives the count of the components");
    SYSTEMTIME back{};
    check(FileTimeToSystemTime(&time, &back) != FALSE, "a count made from components converts back");
    check(sameComponents(back, civilOf(ticksOf(time))), "components survive the round trip with their weekday");

    OrvDateTime made(1, s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute, s.wSecond, s.wMilliseconds);
    check(ticksOf(made.getFileTime()) == ticksOf(time), "the component constructor in GMT gives the same count");
}

void checkCountToComponents(uint64_t ticks) {
    const FILETIME time = fileTimeOf(ticks);
    SYSTEMTIME s{};
    const BOOL accepted = FileTimeToSystemTime(&time, &s);
    check((accepted != FALSE) == (ticks < (uint64_t{1} << 63)), "FileTimeToSystemTime accepts exactly counts below 2^63");
    if (!accepted) return;
    const Civil c = civilOf(ticks);
    check(sameComponents(s, c), "FileTimeToSystemTime gives the components and weekday");
    FILETIME back{};
    const BOOL again = SystemTimeToFileTime(&s, &back);
    check((again != FALSE) == (c.year <= 30827), "components of a count convert back up to the year 30827");
    if (again) check(ticksOf(back) == ticks - ticks % 10000, "the round trip keeps the count to the millisecond");

    const OrvDateTime value(time);
    check(value.getGMTYear() == c.year && value.getGMTMonth() == c.month && value.getGMTDay() == c.day &&
              value.getGMTHour() == c.hour && value.getGMTMinute() == c.minute && value.getGMTSecond() == c.second &&
              value.getGMTMillis() == c.millis && value.getGMTDayOfWeek() == c.dayOfWeek + 1,
          "the GMT getters give the components, the weekday counted from 1");
    const int64_t sinceEpoch = static_cast<int64_t>(ticks) - static_cast<int64_t>(kUnixEpoch);
    const LONG unixTime = static_cast<LONG>(static_cast<uint32_t>(static_cast<uint64_t>(sinceEpoch / 10000000)));
    check(value.getUnixTime() == unixTime, "getUnixTime truncates toward the epoch and keeps the low 32 bits");

    // Under TZ=UTC and the C locale the local forms equal the GMT ones.
    if (c.year > 30827) {
        // Components that the formatting refuses: the texts are not settled,
        // but they must be made without fault.
        (void)value.getShortLocalString();
        (void)value.getLongGMTString();
        return;
    }
    const std::string date = shortDate(c);
    check(std::string(value.getShortGMTString()) == date, "getShortGMTString");
    check(std::string(value.getLongGMTString()) == longDate(c), "getLongGMTString");
    check(std::string(value.getLongLocalString()) == longDate(c), "getLongLocalString");
    check(std::string(value.getShortLocalString()) == date + " " + timeOfDay(c), "getShortLocalString");
}

void checkUnixTime(LONG unixTime) {
    const OrvDateTime value(unixTime);
    const uint64_t ticks = kUnixEpoch + static_cast<uint64_t>(static_cast<int64_t>(unixTime) * 10000000);
    check(ticksOf(value.getFileTime()) == ticks, "a Unix time gives epoch plus seconds");
    check(value.getUnixTime() == unixTime, "a Unix time comes back unchanged");
    OrvDateTime assigned;
    assigned = unixTime;
    check(assigned == value, "assigning a Unix time equals constructing from it");
}

void checkArithmetic(FuzzedDataProvider& data, uint64_t ticks) {
    const OrvDateTime value(fileTimeOf(ticks));
    const int seconds = data.ConsumeIntegral<int>();
    const OrvDateTime later = value + seconds;
    const uint64_t shifted = ticks + static_cast<uint64_t>(static_cast<int64_t>(seconds) * 10000000);
    check(ticksOf(later.getFileTime()) == shifted, "an int shift adds seconds in 64-bit arithmetic");
    if (seconds != std::numeric_limits<int>::min()) {  // which has no negation
        OrvDateTime inPlace(value);
        inPlace -= -seconds;
        check(inPlace == later, "subtracting the negation in place is the same shift");
    }

    const double fraction = data.ConsumeFloatingPoint<double>();
    if (std::isfinite(fraction) && std::fabs(fraction) < 9.0e11) {
        const int64_t units = static_cast<int64_t>(fraction * 10000000.0);
        check(ticksOf((value + fraction).getFileTime()) == ticks + static_cast<uint64_t>(units),
              "a double shift adds the product truncated toward zero");
        check(ticksOf((value - fraction).getFileTime()) == ticks - static_cast<uint64_t>(units),
              "a double shift back subtracts the same units");
    }

    const uint64_t otherTicks = data.ConsumeIntegral<uint64_t>();
    const OrvDateTime other(fileTimeOf(otherTicks));
    check((value < other) == (ticks < otherTicks ? 1 : 0) && (value > other) == (ticks > otherTicks ? 1 : 0) &&
              (value == other) == (ticks == otherTicks ? 1 : 0) && (value != other) == (ticks != otherTicks ? 1 : 0) &&
              (value <= other) == (ticks <= otherTicks ? 1 : 0) && (value >= other) == (ticks >= otherTicks ? 1 : 0),
          "comparisons follow the unsigned counts and give exactly 1 or 0");
    const double difference = value - other;
    const double expected = static_cast<double>(static_cast<int64_t>(ticks - otherTicks)) * 1e-7;
    check(difference == expected, "the difference is the signed count difference in seconds");
}

// The formatting calls with whatever a caller might hand them.
void checkFormatting(FuzzedDataProvider& data) {
    if (data.ConsumeIntegralInRange<int>(0, 15) == 0) {
        std::string name = data.ConsumeRandomLengthString(48);
        setenv("LC_ALL", name.c_str(), 1);
    }
    static const LCID locales[] = {LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT, LOCALE_INVARIANT, 0x0409, 0x0407};
    const LCID locale = data.ConsumeBool() ? locales[data.ConsumeIntegralInRange<size_t>(0, 4)]
                                           : data.ConsumeIntegral<LCID>();
    const DWORD flags = data.ConsumeBool() ? data.ConsumeIntegralInRange<DWORD>(0, 3) : data.ConsumeIntegral<DWORD>();
    SYSTEMTIME s{};
    s.wYear = static_cast<WORD>(data.ConsumeIntegralInRange<int>(1590, 30840));
    s.wMonth = static_cast<WORD>(data.ConsumeIntegralInRange<int>(0, 13));
    s.wDay = static_cast<WORD>(data.ConsumeIntegralInRange<int>(0, 32));
    s.wHour = static_cast<WORD>(data.ConsumeIntegralInRange<int>(0, 25));
    s.wMinute = static_cast<WORD>(data.ConsumeIntegralInRange<int>(0, 61));
    s.wSecond = static_cast<WORD>(data.ConsumeIntegralInRange<int>(0, 61));
    s.wMilliseconds = data.ConsumeIntegral<WORD>();
    s.wDayOfWeek = data.ConsumeIntegral<WORD>();
    const bool withPicture = data.ConsumeBool();
    const std::string picture = data.ConsumeRandomLengthString(64);
    const bool date = data.ConsumeBool();
    auto format = [&](char* buffer, int size) {
        const char* p = withPicture ? picture.c_str() : nullptr;
        return date ? GetDateFormatA(locale, flags, &s, p, buffer, size) : GetTimeFormatA(locale, flags, &s, p, buffer, size);
    };
    const int needed = format(nullptr, 0);
    check(needed >= 0, "a size query answers a count or 0");
    if (needed == 0) {
        check(GetLastError() != 0, "a refused format says why");
        return;
    }
    // Exactly the size asked for, on the heap, so that one byte more shows.
    std::vector<char> exact(static_cast<size_t>(needed));
    check(format(exact.data(), needed) == needed, "the text fits the size that was asked for");
    check(std::strlen(exact.data()) == static_cast<size_t>(needed - 1), "the text ends with its NUL");
    if (needed > 1) {
        std::vector<char> short_(static_cast<size_t>(needed - 1));
        SetLastError(0);
        check(format(short_.data(), needed - 1) == 0, "a buffer one too small is refused");
        check(GetLastError() == static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), "with ERROR_INSUFFICIENT_BUFFER");
    }
    setenv("LC_ALL", "C", 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "C", 1);
    yearStarts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    checkComponentsToCount(data);
    // Counts: any 64-bit value, or one inside the range of components.
    const uint64_t ticks = data.ConsumeBool() ? data.ConsumeIntegral<uint64_t>()
                                              : data.ConsumeIntegralInRange<uint64_t>(0, (uint64_t{1} << 63) - 1);
    checkCountToComponents(ticks);
    checkUnixTime(data.ConsumeIntegral<LONG>());
    checkArithmetic(data, ticks);
    checkFormatting(data);
    return 0;
}
