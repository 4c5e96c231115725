#include <zarvo/time/date_time.h>

#include <stdint.h>

namespace {

constexpr LONGLONG kUnitsPerSecond = 10000000;
constexpr double kUnitsPerSecondDouble = 10000000.0;

uint64_t countOf(const FILETIME& fileTime) {
    return (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
}

// Two's-complement reading of a count, without relying on how the compiler
// narrows an unsigned value that does not fit.
LONGLONG asSigned(uint64_t count) {
    if (count <= static_cast<uint64_t>(INT64_MAX)) return static_cast<LONGLONG>(count);
    return -static_cast<LONGLONG>(~count) - 1;
}

constexpr uint64_t kLastInstant = static_cast<uint64_t>(INT64_MAX);
constexpr double kTwoToThe63 = 9223372036854775808.0;
constexpr double kTwoToThe64 = 18446744073709551616.0;

// A far move that has no count of units of its own: saturates instead of
// wrapping, so that such a shift never turns an instant around. Back it stops
// at 0, forward at the last count that has calendar components (a count
// already past it, which has none, goes up to the end of the 64 bits). A NaN
// does not move.
uint64_t movedFarBack(uint64_t count, double units) {
    if (units != units) return count;
    if (units >= 0) {
        if (units >= kTwoToThe64) return 0;
        const uint64_t distance = static_cast<uint64_t>(units);
        return distance >= count ? 0 : count - distance;
    }
    const uint64_t top = count <= kLastInstant ? kLastInstant : UINT64_MAX;
    if (-units >= kTwoToThe64) return top;
    const uint64_t distance = static_cast<uint64_t>(-units);
    return distance >= top - count ? top : count + distance;
}

// A count moved back by `units` (forward when negative), truncated toward
// zero. Fewer than 2^63 units either way are subtracted in two's-complement
// arithmetic, as the int shifts are, so that a double shift by a whole number
// of seconds lands where the int shift does, at the ends of the range too;
// 2^63 or more saturate. -2^63 has an integer as well, but a shift by 2^63
// units saturates in whichever direction it goes.
uint64_t movedBack(uint64_t count, double units) {
    if (units > -kTwoToThe63 && units < kTwoToThe63) {
        return count - static_cast<uint64_t>(static_cast<int64_t>(units));
    }
    return movedFarBack(count, units);
}

SYSTEMTIME zeroTime() {
    SYSTEMTIME time = {};
    return time;
}

}  // namespace

// Built in this order while the library loads: the Unix conversions read
// UnixEpochDateTime, and nothing else holds a copy of the epoch.
OrvDateTime OrvDateTime::InvalidDateTime(0, 0);
OrvDateTime OrvDateTime::UnixEpochDateTime(1, 1970, 1, 1, 0, 0, 0, 0);

OrvDateTime::OrvDateTime() {
    fileTime.dwLowDateTime = 0;
    fileTime.dwHighDateTime = 0;
    SYSTEMTIME now = zeroTime();
    GetSystemTime(&now);
    if (!SystemTimeToFileTime(&now, &fileTime)) fileTime = int64ToFileTime(0);
}

OrvDateTime::OrvDateTime(DWORD lowDateTime, DWORD highDateTime) {
    fileTime.dwLowDateTime = lowDateTime;
    fileTime.dwHighDateTime = highDateTime;
}

OrvDateTime::OrvDateTime(const LONG& unixTime) : fileTime(unixTimeToFileTime(unixTime)) {}

OrvDateTime::OrvDateTime(const FILETIME& other) : fileTime(other) {}

OrvDateTime::OrvDateTime(const OrvDateTime& other) : fileTime(other.fileTime) {}

OrvDateTime::OrvDateTime(int gmt, int year, int month, int day, int hour, int minute, int second, int millis) {
    fileTime.dwLowDateTime = 0;
    fileTime.dwHighDateTime = 0;
    SYSTEMTIME time = zeroTime();
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    time.wHour = static_cast<WORD>(hour);
    time.wMinute = static_cast<WORD>(minute);
    time.wSecond = static_cast<WORD>(second);
    time.wMilliseconds = static_cast<WORD>(millis);
    // Refused components leave the count at 0 rather than whatever a failed
    // conversion may have left in its output.
    if (gmt) {
        if (!SystemTimeToFileTime(&time, &fileTime)) fileTime = int64ToFileTime(0);
        return;
    }
    FILETIME local = int64ToFileTime(0);
    if (!SystemTimeToFileTime(&time, &local) || !LocalFileTimeToFileTime(&local, &fileTime)) {
        fileTime = int64ToFileTime(0);
    }
}

const OrvDateTime& OrvDateTime::operator=(const OrvDateTime& other) {
    fileTime = other.fileTime;
    return *this;
}

const OrvDateTime& OrvDateTime::operator=(const LONG& unixTime) {
    fileTime = unixTimeToFileTime(unixTime);
    return *this;
}

const OrvDateTime& OrvDateTime::operator=(const FILETIME& other) {
    fileTime = other;
    return *this;
}

LONG OrvDateTime::getUnixTime() const { return fileTimeToUnixTime(fileTime); }

const FILETIME& OrvDateTime::getFileTime() const { return fileTime; }

LONGLONG OrvDateTime::getFileTimeInt64() const { return fileTimeToInt64(fileTime); }

const SYSTEMTIME& OrvDateTime::getGMTTime(SYSTEMTIME& time) const {
    time = zeroTime();
    if (!FileTimeToSystemTime(&fileTime, &time)) time = zeroTime();
    return time;
}

const SYSTEMTIME& OrvDateTime::getLocalTime(SYSTEMTIME& time) const {
    time = zeroTime();
    FILETIME local = int64ToFileTime(0);
    if (!FileTimeToLocalFileTime(&fileTime, &local) || !FileTimeToSystemTime(&local, &time)) time = zeroTime();
    return time;
}

int OrvDateTime::getYear() const {
    SYSTEMTIME time;
    return getLocalTime(time).wYear;
}

int OrvDateTime::getMonth() const {
    SYSTEMTIME time;
    return getLocalTime(time).wMonth;
}

int OrvDateTime::getDay() const {
    SYSTEMTIME time;
    return getLocalTime(time).wDay;
}

int OrvDateTime::getHour() const {
    SYSTEMTIME time;
    return getLocalTime(time).wHour;
}

int OrvDateTime::getMinute() const {
    SYSTEMTIME time;
    return getLocalTime(time).wMinute;
}

int OrvDateTime::getSecond() const {
    SYSTEMTIME time;
    return getLocalTime(time).wSecond;
}

int OrvDateTime::getMillis() const {
    SYSTEMTIME time;
    return getLocalTime(time).wMilliseconds;
}

int OrvDateTime::getDayOfWeek() const {
    SYSTEMTIME time;
    return getLocalTime(time).wDayOfWeek + 1;
}

int OrvDateTime::getGMTYear() const {
    SYSTEMTIME time;
    return getGMTTime(time).wYear;
}

int OrvDateTime::getGMTMonth() const {
    SYSTEMTIME time;
    return getGMTTime(time).wMonth;
}

int OrvDateTime::getGMTDay() const {
    SYSTEMTIME time;
    return getGMTTime(time).wDay;
}

int OrvDateTime::getGMTHour() const {
    SYSTEMTIME time;
    return getGMTTime(time).wHour;
}

int OrvDateTime::getGMTMinute() const {
    SYSTEMTIME time;
    return getGMTTime(time).wMinute;
}

int OrvDateTime::getGMTSecond() const {
    SYSTEMTIME time;
    return getGMTTime(time).wSecond;
}

int OrvDateTime::getGMTMillis() const {
    SYSTEMTIME time;
    return getGMTTime(time).wMilliseconds;
}

int OrvDateTime::getGMTDayOfWeek() const {
    SYSTEMTIME time;
    return getGMTTime(time).wDayOfWeek + 1;
}

int OrvDateTime::operator==(const OrvDateTime& other) const {
    return CompareFileTime(&fileTime, &other.fileTime) == 0 ? 1 : 0;
}

int OrvDateTime::operator!=(const OrvDateTime& other) const {
    return CompareFileTime(&fileTime, &other.fileTime) != 0 ? 1 : 0;
}

int OrvDateTime::operator<(const OrvDateTime& other) const {
    return CompareFileTime(&fileTime, &other.fileTime) < 0 ? 1 : 0;
}

int OrvDateTime::operator>(const OrvDateTime& other) const {
    return CompareFileTime(&fileTime, &other.fileTime) > 0 ? 1 : 0;
}

int OrvDateTime::operator<=(const OrvDateTime& other) const {
    return CompareFileTime(&fileTime, &other.fileTime) <= 0 ? 1 : 0;
}

int OrvDateTime::operator>=(const OrvDateTime& other) const {
    return CompareFileTime(&fileTime, &other.fileTime) >= 0 ? 1 : 0;
}

void OrvDateTime::shiftBy(LONGLONG units) {
    fileTime = int64ToFileTime(asSigned(countOf(fileTime) + static_cast<uint64_t>(units)));
}

OrvDateTime OrvDateTime::operator+(int seconds) const {
    OrvDateTime result(*this);
    result += seconds;
    return result;
}

OrvDateTime OrvDateTime::operator+(double seconds) const {
    OrvDateTime result(*this);
    result += seconds;
    return result;
}

OrvDateTime& OrvDateTime::operator+=(int seconds) {
    shiftBy(static_cast<LONGLONG>(seconds) * kUnitsPerSecond);
    return *this;
}

OrvDateTime& OrvDateTime::operator+=(double seconds) {
    // Moving back by the negated product truncates both signs toward zero.
    fileTime = int64ToFileTime(asSigned(movedBack(countOf(fileTime), seconds * -kUnitsPerSecondDouble)));
    return *this;
}

OrvDateTime OrvDateTime::operator-(int seconds) const {
    OrvDateTime result(*this);
    result -= seconds;
    return result;
}

OrvDateTime OrvDateTime::operator-(double seconds) const {
    OrvDateTime result(*this);
    result -= seconds;
    return result;
}

OrvDateTime& OrvDateTime::operator-=(int seconds) {
    shiftBy(-static_cast<LONGLONG>(seconds) * kUnitsPerSecond);
    return *this;
}

OrvDateTime& OrvDateTime::operator-=(double seconds) {
    fileTime = int64ToFileTime(asSigned(movedBack(countOf(fileTime), seconds * kUnitsPerSecondDouble)));
    return *this;
}

double OrvDateTime::operator-(const OrvDateTime& other) const {
    return static_cast<double>(asSigned(countOf(fileTime) - countOf(other.fileTime))) * 1e-7;
}

OrvDateTime OrvDateTime::getCurrentTime() { return OrvDateTime(); }

LONGLONG OrvDateTime::fileTimeToInt64(const FILETIME& value) { return asSigned(countOf(value)); }

FILETIME OrvDateTime::int64ToFileTime(const LONGLONG& value) {
    const uint64_t count = static_cast<uint64_t>(value);
    FILETIME result;
    result.dwLowDateTime = static_cast<DWORD>(count & 0xffffffffu);
    result.dwHighDateTime = static_cast<DWORD>(count >> 32);
    return result;
}

LONG OrvDateTime::fileTimeToUnixTime(const FILETIME& value) {
    const LONGLONG sinceEpoch = asSigned(countOf(value) - countOf(UnixEpochDateTime.fileTime));
    // Truncation toward zero carries instants before the epoch toward it.
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(sinceEpoch / kUnitsPerSecond));
    return low <= 0x7fffffffu ? static_cast<LONG>(low) : static_cast<LONG>(static_cast<LONGLONG>(low) - 0x100000000LL);
}

FILETIME OrvDateTime::unixTimeToFileTime(const LONG& unixTime) {
    const uint64_t units = static_cast<uint64_t>(static_cast<LONGLONG>(unixTime) * kUnitsPerSecond);
    return int64ToFileTime(asSigned(countOf(UnixEpochDateTime.fileTime) + units));
}
