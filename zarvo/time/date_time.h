/// @class OrvDateTime
/// OrvDateTime: a time stamp. One instant in UTC as a FILETIME, a count of
/// 100-ns intervals since 1601-01-01 00:00:00 UTC. Taken from the clock, built
/// from a Unix time, a FILETIME or calendar components, shifted by seconds,
/// compared, subtracted, broken down into local or GMT components and printed
/// in the user's locale.
///
/// A plain value: no operation fails, allocates (the text forms aside) or
/// locks. Concurrent calls on one object are safe while none of them changes
/// it. Local components use the time-zone bias in force when the call runs,
/// not the one that applied at the instant itself.
///
/// Shifts by whole seconds and differences read the count as a signed 64-bit
/// number and wrap in two's complement; comparisons read it as unsigned. The
/// two readings agree below 2^63, which covers every instant that has
/// calendar components. Shifts by a double wrap the same way, save those too
/// far to have a 64-bit number of units (see Shifts).
#pragma once

#include <zarvo/platform/platform.h>

class ZARVO_API OrvDateTime {
public:
    /// The current time, to the millisecond of GetSystemTime.
    OrvDateTime();
    /// The FILETIME of the two halves, taken as they are.
    OrvDateTime(zarvo::Dword lowDateTime, zarvo::Dword highDateTime);
    /// A Unix time in whole seconds; every LONG is accepted.
    OrvDateTime(const zarvo::Long& unixTime);
    /// The FILETIME, taken as it is.
    OrvDateTime(const zarvo::FileTime& fileTime);
    /// The same instant as `other`.
    OrvDateTime(const OrvDateTime& other);
    /// Calendar components; each is used by its low 16 bits. gmt nonzero:
    /// UTC components; gmt 0: local time, shifted by the current bias.
    /// Components that Windows refuses (month 13, 29 February of a common
    /// year, a year before 1601 ...) give the value of InvalidDateTime.
    OrvDateTime(int gmt, int year, int month, int day, int hour, int minute, int second, int millis);

    /// Takes the instant of `other`; returns this object.
    const OrvDateTime& operator=(const OrvDateTime& other);
    /// Takes the instant of a Unix time, as the constructor does; returns this
    /// object.
    const OrvDateTime& operator=(const zarvo::Long& unixTime);
    /// Takes the FILETIME as it is; returns this object.
    const OrvDateTime& operator=(const zarvo::FileTime& fileTime);

    /// Whole seconds since the Unix epoch, truncated toward the epoch; the
    /// low 32 bits, so instants outside 1901-12-13 to 2038-01-19 wrap.
    zarvo::Long getUnixTime() const;
    /// The stored FILETIME itself, valid as long as the object.
    const zarvo::FileTime& getFileTime() const;
    /// The stored count as a signed 64-bit number.
    zarvo::LongLong getFileTimeInt64() const;

    /// @name Calendar components
    /// Local or GMT. A count of 2^63 or more (after the local shift, for the
    /// local getters) has no components: every getter returns 0 but the day
    /// of the week, which returns 1.
    ///@{
    int getYear() const;       ///< Local year, 1601 to 30827.
    int getMonth() const;      ///< Local month, 1 to 12.
    int getDay() const;        ///< Local day of the month, 1 to 31.
    int getHour() const;       ///< Local hour, 0 to 23.
    int getMinute() const;     ///< Local minute, 0 to 59.
    int getSecond() const;     ///< Local second, 0 to 59.
    int getMillis() const;     ///< Local millisecond, 0 to 999.
    int getDayOfWeek() const;  ///< Local day of the week, 1 (Sunday) to 7 (Saturday).
    int getGMTYear() const;    ///< GMT year, 1601 to 30827.
    int getGMTMonth() const;   ///< GMT month, 1 to 12.
    int getGMTDay() const;     ///< GMT day of the month, 1 to 31.
    int getGMTHour() const;    ///< GMT hour, 0 to 23.
    int getGMTMinute() const;  ///< GMT minute, 0 to 59.
    int getGMTSecond() const;  ///< GMT second, 0 to 59.
    int getGMTMillis() const;  ///< GMT millisecond, 0 to 999.
    int getGMTDayOfWeek() const;  ///< GMT day of the week, 1 (Sunday) to 7 (Saturday).
    ///@}

    /// @name Comparisons
    /// 1 when the relation holds, else 0; the counts compared as unsigned.
    ///@{
    int operator==(const OrvDateTime& other) const;  ///< The same instant.
    int operator!=(const OrvDateTime& other) const;  ///< Another instant.
    int operator<(const OrvDateTime& other) const;   ///< This instant is earlier.
    int operator>(const OrvDateTime& other) const;   ///< This instant is later.
    int operator<=(const OrvDateTime& other) const;  ///< Earlier or the same.
    int operator>=(const OrvDateTime& other) const;  ///< Later or the same.
    ///@}

    /// @name Shifts
    /// Shifts by seconds. The int forms wrap in 64 bits. The double forms
    /// shift by the product with 10^7 truncated toward zero, so a fraction of
    /// 100 ns is dropped, and wrap in 64 bits as the int forms do, so that
    /// `x + 1.0` equals `x + 1` for every value. A product that does not fit
    /// in a signed 64-bit integer (about 922337203685 s or more either way)
    /// saturates in the shift's direction instead: back at the count 0
    /// (InvalidDateTime), forward at 2^63 - 1, the last count with calendar
    /// components (a count already beyond it goes up to 2^64 - 1). A NaN does
    /// not shift.
    ///@{
    OrvDateTime operator+(int seconds) const;      ///< A copy, later by `seconds`.
    OrvDateTime operator+(double seconds) const;   ///< A copy, later by `seconds`.
    OrvDateTime& operator+=(int seconds);          ///< Moves this later; returns it.
    OrvDateTime& operator+=(double seconds);       ///< Moves this later; returns it.
    OrvDateTime operator-(int seconds) const;      ///< A copy, earlier by `seconds`.
    OrvDateTime operator-(double seconds) const;   ///< A copy, earlier by `seconds`.
    OrvDateTime& operator-=(int seconds);          ///< Moves this earlier; returns it.
    OrvDateTime& operator-=(double seconds);       ///< Moves this earlier; returns it.
    ///@}
    /// This instant minus the other, in seconds: positive when this is later.
    double operator-(const OrvDateTime& other) const;

    /// The current time, as the default constructor takes it.
    static OrvDateTime getCurrentTime();

    /// The user's locale's short date, one space and its time of day (with
    /// seconds), both of the local components. The date alone, with the space,
    /// when the date cannot be formed; the time alone when the time cannot.
    OrvString getShortLocalString() const;
    /// The locale's short date of the GMT components; "" when it cannot be
    /// formed. None of the texts carries milliseconds or a zone name.
    OrvString getShortGMTString() const;
    /// The locale's long date of the local components, or "".
    OrvString getLongLocalString() const;
    /// The locale's long date of the GMT components, or "".
    OrvString getLongGMTString() const;

    /// 1601-01-01 00:00:00 UTC, the count 0. Built at load, first.
    static OrvDateTime InvalidDateTime;
    /// 1970-01-01 00:00:00 UTC, the count 116444736000000000. Built at load,
    /// after InvalidDateTime; every Unix conversion reads it.
    static OrvDateTime UnixEpochDateTime;

private:
    static zarvo::LongLong fileTimeToInt64(const zarvo::FileTime& fileTime);
    static zarvo::FileTime int64ToFileTime(const zarvo::LongLong& value);
    static zarvo::Long fileTimeToUnixTime(const zarvo::FileTime& fileTime);
    static zarvo::FileTime unixTimeToFileTime(const zarvo::Long& unixTime);

    const zarvo::SystemTime& getGMTTime(zarvo::SystemTime& time) const;
    const zarvo::SystemTime& getLocalTime(zarvo::SystemTime& time) const;

    /// The count moved by `units` of 100 ns, wrapping in 64 bits.
    void shiftBy(zarvo::LongLong units);
    OrvString dateString(const zarvo::SystemTime& time, zarvo::Dword format) const;

    zarvo::FileTime fileTime;
};
