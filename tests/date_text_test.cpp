// The text forms of OrvDateTime and the locale calls under them. Exact texts
// are checked for English (United States), which the C locale also gives;
// other locales are checked for the rules that hold in any locale. ctest runs
// the suite under several LANG and TZ settings: the Windows back end takes
// both from the environment only when the process starts.
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include "support/environment.h"
#include "support/test_support.h"
#include "support/wine_departure.h"

#include <clocale>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// An LCID keeps the primary language in its low ten bits and the sublanguage above them: 0x0409 is
// language 9 with sublanguage 1, 0x0407 language 7 with sublanguage 1. The constants serve both to
// name a locale in a call and to recognise the user's.
constexpr LCID kEnglishUs = 0x0409;
constexpr LCID kGerman = 0x0407;

using zarvo_test::systemTime;

// A text through the size query, as the library asks for it; "" when the
// call fails.
std::string dateText(DWORD flags, const SYSTEMTIME* time, const char* picture = nullptr,
                     LCID locale = LOCALE_USER_DEFAULT) {
    // A null buffer with size 0 asks for the length, and the answer counts the terminating zero,
    // so "7/3/2024" gives 9.
    const int size = GetDateFormatA(locale, flags, time, picture, nullptr, 0);
    // A refused call and an empty text both come out as "": an empty text has size 1 and passes
    // this test. A caller that must tell them apart has to look at the size or the last error
    // itself.
    if (size <= 0) return "";
    // The fill is not zero, so a terminator that the call failed to write cannot be hidden by a
    // zero already in the buffer.
    std::vector<char> buffer(static_cast<size_t>(size), 'x');
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns a string.
    EXPECT_EQ(size, GetDateFormatA(locale, flags, time, picture, buffer.data(), size));
    // Together with the size this puts the first zero in the last element: no zero comes earlier
    // and the text fills the buffer exactly.
    EXPECT_EQ(static_cast<size_t>(size - 1), std::strlen(buffer.data()));
    return buffer.data();
}

// The same two-step call for the time of day, with the same meaning of "": refused, or a picture
// that renders to nothing.
std::string timeText(DWORD flags, const SYSTEMTIME* time, const char* picture = nullptr,
                     LCID locale = LOCALE_USER_DEFAULT) {
    const int size = GetTimeFormatA(locale, flags, time, picture, nullptr, 0);
    if (size <= 0) return "";
    std::vector<char> buffer(static_cast<size_t>(size), 'x');
    EXPECT_EQ(size, GetTimeFormatA(locale, flags, time, picture, buffer.data(), size));
    EXPECT_EQ(static_cast<size_t>(size - 1), std::strlen(buffer.data()));
    return buffer.data();
}

// The text is copied into a std::string, so it outlives the temporary OrvString that the getters
// return at the call sites.
std::string text(const OrvString& value) { return static_cast<const char*>(value); }

// The weekday is not passed on. The texts do not depend on it, since the formatting calls work it
// out from the date.
SYSTEMTIME localComponents(const OrvDateTime& value) {
    return systemTime(value.getYear(), value.getMonth(), value.getDay(), value.getHour(), value.getMinute(),
                      value.getSecond(), value.getMillis());
}

SYSTEMTIME gmtComponents(const OrvDateTime& value) {
    return systemTime(value.getGMTYear(), value.getGMTMonth(), value.getGMTDay(), value.getGMTHour(),
                      value.getGMTMinute(), value.getGMTSecond(), value.getGMTMillis());
}

bool englishUs() { return GetUserDefaultLCID() == kEnglishUs; }

// German as the Linux layer derives it from the C library's locale data,
// when that data is there (ctest builds it for one of its runs).
bool derivedGerman() {
    // The LCID alone does not settle it: the environment can name German while the C library has
    // no data for it. The probe has a one-digit day and month, so only a padded, dotted, day-first
    // format gives "03.07.2024".
    if (zarvo_test::windowsBackEnd() || GetUserDefaultLCID() != kGerman) return false;
    const SYSTEMTIME probe = systemTime(2024, 7, 3);
    return dateText(DATE_SHORTDATE, &probe) == "03.07.2024";
}

// One instant with the three texts the user's locale gives for it: short date, long date, and time
// of day with flags 0.
struct Expected {
    SYSTEMTIME time;
    const char* shortDate;
    const char* longDate;
    const char* timeOfDay;
};

}  // namespace

TEST(DateText, FormatsTheUsersLocale) {
    // The rows cover the turning points of the 12-hour clock (hour 0 is 12 AM, hour 12 is 12 PM)
    // and the first and last years accepted, 1601 and 30827. Milliseconds are dropped and not
    // rounded: 23:59:59.999 stays 11:59:59 PM.
    static const Expected english[] = {
        {systemTime(2024, 7, 3, 14, 0, 5, 123), "7/3/2024", "Wednesday, July 3, 2024", "2:00:05 PM"},
        {systemTime(2024, 1, 5), "1/5/2024", "Friday, January 5, 2024", "12:00:00 AM"},
        {systemTime(2024, 1, 5, 12, 7, 9), "1/5/2024", "Friday, January 5, 2024", "12:07:09 PM"},
        {systemTime(1601, 1, 1, 23, 59, 59, 999), "1/1/1601", "Monday, January 1, 1601", "11:59:59 PM"},
        {systemTime(2000, 2, 29, 9, 5, 0), "2/29/2000", "Tuesday, February 29, 2000", "9:05:00 AM"},
        {systemTime(30827, 12, 31, 23, 59, 59), "12/31/30827", "Friday, December 31, 30827", "11:59:59 PM"},
    };
    // The derived German formats pad the day in the short date but not in the long one, and use a
    // 24-hour clock without a marker.
    static const Expected german[] = {
        {systemTime(2024, 7, 3, 14, 0, 5, 123), "03.07.2024", "Mittwoch, 3 Juli 2024", "14:00:05"},
        {systemTime(2024, 1, 5), "05.01.2024", "Freitag, 5 Januar 2024", "00:00:00"},
    };
    // The tables differ in length, so the check takes a pointer and a count. Comparing a const
    // char* with a std::string compares characters, not addresses.
    auto check = [](const Expected* cases, size_t count) {
        for (const Expected* c = cases; c != cases + count; ++c) {
            EXPECT_EQ(c->shortDate, dateText(DATE_SHORTDATE, &c->time));
            EXPECT_EQ(c->longDate, dateText(DATE_LONGDATE, &c->time));
            EXPECT_EQ(c->timeOfDay, timeText(0, &c->time));
        }
    };
    // At most one table applies. With neither, the test reports itself as skipped, so a run in
    // another locale does not pass as if its texts had been compared.
    if (englishUs()) {
        check(english, sizeof english / sizeof english[0]);
    } else if (derivedGerman()) {
        check(german, sizeof german / sizeof german[0]);
    } else {
        GTEST_SKIP() << "no texts known here for the locale " << zarvo_test::userLocaleName();
    }
}

TEST(DateText, AnswersSizeQueriesAndRefusesShortBuffers) {
    const SYSTEMTIME time = systemTime(2024, 7, 3, 14, 0, 5);
    for (bool date : {true, false}) {
        // One lambda stands for both functions, so the date and the time are held to the same
        // rules for sizes and errors.
        auto call = [&](char* buffer, int size) {
            return date ? GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &time, nullptr, buffer, size)
                        : GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &time, nullptr, buffer, size);
        };
        const int needed = call(nullptr, 0);
        // The text must have at least one character besides its terminator. Otherwise needed - 1
        // below would be 0, which is a size query and not a buffer that is too short.
        ASSERT_GT(needed, 1);
        // Eight spare characters let the call below claim a larger buffer truthfully. The result
        // is still the length of the text with its terminator, not the size offered.
        std::vector<char> buffer(static_cast<size_t>(needed) + 8, 'x');
        EXPECT_EQ(needed, call(buffer.data(), needed));
        EXPECT_EQ(static_cast<size_t>(needed - 1), std::strlen(buffer.data()));
        EXPECT_EQ(needed, call(buffer.data(), needed + 8));

        // The last error is cleared before each refused call, so the code read afterwards cannot
        // be left over from an earlier one.
        SetLastError(0);
        // One character short is enough to be refused. This has an error code of its own, while a
        // negative size, or a null buffer with a size that is not 0, counts as an invalid
        // parameter.
        EXPECT_EQ(0, call(buffer.data(), needed - 1));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        SetLastError(0);
        EXPECT_EQ(0, call(buffer.data(), -1));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        SetLastError(0);
        EXPECT_EQ(0, call(nullptr, needed));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }

    // A date takes one format at most, and none beside a picture of its own.
    char buffer[64];
    // Size 0 is the length query and 64 a real buffer. Bad flags are refused in both, so a query
    // does not succeed where the call that follows it would fail.
    for (int size : {0, 64}) {
        SetLastError(0);
        EXPECT_EQ(0, GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE | DATE_LONGDATE, &time, nullptr, buffer, size));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError());
        SetLastError(0);
        EXPECT_EQ(0, GetDateFormatA(LOCALE_USER_DEFAULT, DATE_LONGDATE, &time, "yyyy", buffer, size));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError());
    }
    // Flags 0 is the short date.
    EXPECT_EQ(dateText(DATE_SHORTDATE, &time), dateText(0, &time));
}

TEST(DateText, RefusesComponentsThatDoNotExist) {
    // Month 0 and 13, day 0, a day past the end of April and of February, and years before 1601.
    // The 29 February of a common year has a test of its own below.
    const SYSTEMTIME badDates[] = {systemTime(2024, 0, 3),  systemTime(2024, 13, 3), systemTime(2024, 7, 0),
                                   systemTime(2024, 4, 31), systemTime(2024, 2, 30), systemTime(1600, 12, 31),
                                   systemTime(0, 1, 1)};
    for (const SYSTEMTIME& time : badDates) {
        SetLastError(0);
        EXPECT_EQ(0, GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &time, nullptr, nullptr, 0))
            << time.wYear << "-" << time.wMonth << "-" << time.wDay;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        // The time of day does not look at the date.
        EXPECT_EQ(timeText(0, &time), timeText(0, &badDates[0]));
        // Without this line the comparison above could hold between two failed calls, since both
        // would give "".
        EXPECT_NE("", timeText(0, &time));
    }
    // Each row puts one field just past its end: hour 24, minute 60, second 60, millisecond 1000.
    // The date stays valid, so the refusal can come from that field alone.
    const SYSTEMTIME badTimes[] = {systemTime(2024, 7, 3, 24), systemTime(2024, 7, 3, 0, 60),
                                   systemTime(2024, 7, 3, 0, 0, 60), systemTime(2024, 7, 3, 0, 0, 0, 1000)};
    for (const SYSTEMTIME& time : badTimes) {
        SetLastError(0);
        EXPECT_EQ(0, GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &time, nullptr, nullptr, 0))
            << time.wHour << ":" << time.wMinute << ":" << time.wSecond << "." << time.wMilliseconds;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        // The date does not look at the time of day.
        EXPECT_EQ(dateText(DATE_LONGDATE, &badTimes[0]), dateText(DATE_LONGDATE, &time));
    }
    // The weekday follows from the date, whatever wDayOfWeek says.
    SYSTEMTIME wrongWeekday = systemTime(2024, 7, 3);
    const std::string right = dateText(DATE_LONGDATE, &wrongWeekday);
    // 3 July 2024 is a Wednesday, which SYSTEMTIME counts as 3. The 6 claims a Saturday, and the
    // long date must still say the same as before.
    wrongWeekday.wDayOfWeek = 6;
    EXPECT_EQ(right, dateText(DATE_LONGDATE, &wrongWeekday));
}

TEST(DateText, RefusesTheLeapDayOfACommonYear) {
    const SYSTEMTIME time = systemTime(2023, 2, 29);
    // 2023 is not divisible by 4, so its February ends on the 28th. The expectations are handed
    // over as a lambda, which ties the Wine difference named here to this date alone.
    zarvo_test::wineDeparture("its GetDateFormatA formats 29 February 2023 as 1 March", [&] {
        SetLastError(0);
        EXPECT_EQ(0, GetDateFormatA(LOCALE_USER_DEFAULT, DATE_LONGDATE, &time, nullptr, nullptr, 0));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    });
}

TEST(DateText, TimeFlagsAndPictures) {
    if (!englishUs()) GTEST_SKIP() << "the expected texts are those of English (United States)";
    const SYSTEMTIME time = systemTime(2024, 7, 3, 14, 0, 5);
    // A letter on its own prints without padding and a doubled one with two digits, so minute 0 is
    // "0" or "00"; t is the marker's first letter and tt the whole. Forcing the 24-hour clock does
    // not remove the marker, hence "14:00:05 PM". Flags work on a given picture too: "HH:mm:ss"
    // without seconds is "14:00".
    struct TimeCase {
        DWORD flags;
        const char* picture;
        const char* text;
    } times[] = {
        {TIME_NOSECONDS, nullptr, "2:00 PM"},
        {TIME_NOMINUTESORSECONDS, nullptr, "2 PM"},
        {TIME_NOTIMEMARKER, nullptr, "2:00:05"},
        {TIME_FORCE24HOURFORMAT, nullptr, "14:00:05 PM"},
        {TIME_FORCE24HOURFORMAT | TIME_NOTIMEMARKER, nullptr, "14:00:05"},
        {0, "h hh H HH m mm s ss t tt", "2 02 14 14 0 00 5 05 P PM"},
        {0, "HH'h'mm", "14h00"},
        {TIME_NOSECONDS, "HH:mm:ss", "14:00"},
    };
    for (const TimeCase& c : times) {
        // Streaming a null const char* is undefined behaviour, so a row without a picture prints
        // an empty string.
        EXPECT_EQ(c.text, timeText(c.flags, &time, c.picture)) << c.flags << " " << (c.picture ? c.picture : "");
    }
    // Hour 0 must print as 12 under h, and the one-digit day, month and year of the century show
    // which letters pad.
    const SYSTEMTIME early = systemTime(2009, 7, 3, 0, 4, 5);
    EXPECT_EQ("12 AM", timeText(0, &early, "h tt"));
    EXPECT_EQ("3 03 Fri Friday 7 07 Jul July 09 2009", dateText(0, &early, "d dd ddd dddd M MM MMM MMMM yy yyyy"));
    // The run 'of ''' holds "of " and then a doubled quote, which gives one quote before the 09 of
    // yy. The letters h, m and s are not date fields, so they stay as they stand.
    EXPECT_EQ("Day 3 of '09 h:m:s", dateText(0, &early, "'Day' d 'of '''yy h:m:s"));
}

TEST(DateText, QuotedRunsInPictures) {
    // A quote opens a run that the next single quote closes; '' inside a run
    // is one quote, so '' outside one is an empty run.
    const SYSTEMTIME time = systemTime(2002, 5, 4, 8, 56, 12);
    // Four quotes are a run holding one quote: open, doubled quote, close. With three, the run is
    // still open when the picture ends and the text is again one quote. A run left open takes the
    // rest of the picture, so "yy'abc" gives "02abc".
    struct Case {
        const char* picture;
        const char* text;
    } dates[] = {
        {"ddd',' MMM dd ''''yy", "Sat, May 04 '02"},
        {"''", ""},
        {"''yy", "02"},
        {"a''b", "ab"},
        {"'''", "'"},
        {"''''''", "''"},
        {"'x''y'", "x'y"},
        {"'a''''b'", "a''b"},
        {"yy'abc", "02abc"},
        {"'a'b'c'", "abc"},
    };
    for (const Case& c : dates) EXPECT_EQ(c.text, dateText(0, &time, c.picture, kEnglishUs)) << c.picture;
    // "Sat, May 04 '02" has 15 characters and the terminator makes 16, so the length query counts
    // the text after the quotes are resolved, not the picture.
    EXPECT_EQ(16, GetDateFormatA(kEnglishUs, 0, &time, "ddd',' MMM dd ''''yy", nullptr, 0));
    // In "h'''ss" the run opened after h is not closed, so ss is literal text and the seconds, 12,
    // do not appear.
    const Case times[] = {
        {"H' o''clock'", "8 o'clock"},
        {"hh ''''", "08 '"},
        {"h'''", "8'"},
        {"h'''ss", "8'ss"},
    };
    for (const Case& c : times) EXPECT_EQ(c.text, timeText(0, &time, c.picture, kEnglishUs)) << c.picture;
}

TEST(DateText, FieldsLeftOutTakeTheirLiteralsAlong) {
    // The text between a dropped field and the field before it goes, and so
    // does what follows it up to the next field, except unquoted spaces.
    const SYSTEMTIME morning = systemTime(2002, 5, 4, 8, 56, 12);
    // 13:56 prints as 1 under h. In "h1t2tt3m" the marker fields go with the digits 1, 2 and 3
    // around them, and what is left is the hour 1 and the minute 56: "156".
    const SYSTEMTIME afternoon = systemTime(2002, 5, 4, 13, 56, 12);
    // Without seconds, "h:mm:ss: tt" loses the colon before ss, ss itself and the colon after it,
    // but keeps the unquoted space: "8:56 AM". In "ss'''h" the open run makes h a literal, so it
    // goes with the seconds and nothing is left.
    struct Case {
        DWORD flags;
        // A pointer lets the rows share the two instants above, which have to outlive the table.
        const SYSTEMTIME* time;
        const char* picture;
        const char* text;
    } cases[] = {
        {0, &morning, "h.@:m.@:s.@:tt", "8.@:56.@:12.@:AM"},
        {TIME_NOSECONDS, &morning, "h.@:m.@:s.@:tt", "8.@:56AM"},
        {TIME_NOSECONDS | TIME_NOTIMEMARKER, &morning, "h.@:m.@:s.@:tt", "8.@:56"},
        {TIME_NOTIMEMARKER, &afternoon, "h1t2tt3m", "156"},
        {TIME_NOTIMEMARKER, &morning, "'123'tt", ""},
        {TIME_NOTIMEMARKER, &morning, "tt'123'", ""},
        {0, &morning, "'123'tt", "123AM"},
        {TIME_NOSECONDS, &morning, "h:mm:ss tt", "8:56 AM"},
        {TIME_NOSECONDS, &morning, "h:mm :ss tt", "8:56 AM"},
        {TIME_NOSECONDS, &morning, "h:mm:ss: tt", "8:56 AM"},
        {TIME_NOSECONDS, &morning, "h:mm:ss:tt", "8:56AM"},
        {TIME_NOSECONDS, &morning, "h mm ss", "8 56"},
        {TIME_NOSECONDS, &morning, "ss h", " 8"},
        {TIME_NOSECONDS, &morning, "h'x'ss'z'tt", "8AM"},
        {TIME_NOSECONDS, &morning, "h:ss::ss:mm", "856"},
        {TIME_NOSECONDS, &morning, "h''''ss", "8"},
        {TIME_NOSECONDS, &morning, "ss'''h", ""},
        {TIME_NOTIMEMARKER, &morning, "h 'x' tt", "8"},
        {TIME_NOTIMEMARKER, &morning, "tt ' ' h", "  8"},
        {TIME_NOTIMEMARKER, &morning, "tt\tx m", " 56"},
        {TIME_NOTIMEMARKER, &morning, "h:mm tt x y", "8:56  "},
        {TIME_NOSECONDS | TIME_NOTIMEMARKER, &morning, "ss tt h", " 8"},
        {TIME_NOMINUTESORSECONDS, &morning, "h:mm:ss tt", "8 AM"},
        {TIME_NOMINUTESORSECONDS, &morning, "mm:h", "8"},
        {TIME_NOMINUTESORSECONDS | TIME_NOTIMEMARKER, &morning, "h:mm:ss tt", "8"},
    };
    // Spaces in the expected texts count. "h:mm tt x y" loses the space before tt but keeps the
    // two after it, giving "8:56" and two spaces. In "ss tt h" the space before tt goes and the
    // one after it stays, giving " 8".
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, timeText(c.flags, c.time, c.picture, kEnglishUs)) << c.flags << " " << c.picture;
    }
}

TEST(DateText, APictureRefusesNoUserOverride) {
    const SYSTEMTIME time = systemTime(2002, 5, 4, 8, 56, 12);
    char buffer[64];
    for (int size : {0, 64}) {
        SetLastError(0);
        EXPECT_EQ(0, GetDateFormatA(kEnglishUs, LOCALE_NOUSEROVERRIDE, &time, "yyyy", buffer, size));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError());
        SetLastError(0);
        // An empty picture is still a picture and is refused like "yyyy". Only a null pointer
        // stands for the locale's own format.
        EXPECT_EQ(0, GetDateFormatA(kEnglishUs, LOCALE_NOUSEROVERRIDE, &time, "", buffer, size));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError());
        SetLastError(0);
        EXPECT_EQ(0, GetTimeFormatA(kEnglishUs, LOCALE_NOUSEROVERRIDE, &time, "h", buffer, size));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError());
    }
    // The flags are judged before the components.
    const SYSTEMTIME bad = systemTime(2002, 13, 4, 25);
    SetLastError(0);
    // Month 13 and hour 25 would by themselves give ERROR_INVALID_PARAMETER. Seeing
    // ERROR_INVALID_FLAGS shows which check comes first.
    EXPECT_EQ(0, GetDateFormatA(kEnglishUs, LOCALE_NOUSEROVERRIDE, &bad, "yy", buffer, 64));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError());
    SetLastError(0);
    EXPECT_EQ(0, GetTimeFormatA(kEnglishUs, LOCALE_NOUSEROVERRIDE, &bad, "h", buffer, 64));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError());
    // Without a picture it asks for the locale's own formats.
    EXPECT_EQ("5/4/2002", dateText(LOCALE_NOUSEROVERRIDE, &time, nullptr, kEnglishUs));
    EXPECT_EQ("8:56:12 AM", timeText(LOCALE_NOUSEROVERRIDE, &time, nullptr, kEnglishUs));
    EXPECT_EQ("8:56 AM", timeText(LOCALE_NOUSEROVERRIDE | TIME_NOSECONDS, &time, nullptr, kEnglishUs));
}

TEST(DateText, NamedLocalesWhateverTheUsers) {
    const SYSTEMTIME time = systemTime(2024, 7, 3, 14, 0, 5);
    char buffer[64];
    // The invariant locale differs from English (United States) in all three forms: it pads day
    // and month, puts the day before the month in the long date, and uses a 24-hour clock without
    // a marker.
    struct Case {
        LCID locale;
        const char* shortDate;
        const char* longDate;
        const char* timeOfDay;
    } cases[] = {
        {kEnglishUs, "7/3/2024", "Wednesday, July 3, 2024", "2:00:05 PM"},
        {LOCALE_INVARIANT, "07/03/2024", "Wednesday, 03 July 2024", "14:00:05"},
    };
    for (const Case& c : cases) {
        // ASSERT, because after a failed call the buffer would hold nothing valid to compare, or
        // the text of the call before.
        ASSERT_GT(GetDateFormatA(c.locale, DATE_SHORTDATE, &time, nullptr, buffer, 64), 0);
        EXPECT_STREQ(c.shortDate, buffer);
        ASSERT_GT(GetDateFormatA(c.locale, DATE_LONGDATE, &time, nullptr, buffer, 64), 0);
        EXPECT_STREQ(c.longDate, buffer);
        ASSERT_GT(GetTimeFormatA(c.locale, 0, &time, nullptr, buffer, 64), 0);
        EXPECT_STREQ(c.timeOfDay, buffer);
    }
    // The user's own LCID names the user's locale.
    ASSERT_GT(GetDateFormatA(GetUserDefaultLCID(), DATE_LONGDATE, &time, nullptr, buffer, 64), 0);
    EXPECT_EQ(dateText(DATE_LONGDATE, &time), buffer);

    SetLastError(0);
    // An LCID that names no known locale is an error. It does not fall back to the user's locale.
    EXPECT_EQ(0, GetDateFormatA(0x1234, DATE_SHORTDATE, &time, nullptr, buffer, 64));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(DateText, NoComponentsMeansTheLocalTimeNow) {
    // Compared by date alone, and again if midnight passed in between.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const SYSTEMTIME before = localComponents(OrvDateTime());
        const std::string now = dateText(DATE_LONGDATE, nullptr);
        const SYSTEMTIME after = localComponents(OrvDateTime());
        // The text was made between the two readings. If both have the same day, the date held
        // throughout and the comparison is fair; if not, the attempt is thrown away, up to three
        // times.
        if (before.wDay != after.wDay) continue;
        EXPECT_EQ(dateText(DATE_LONGDATE, &before), now);
        // The time is checked only for being there, because the second can change between two
        // calls.
        EXPECT_NE("", timeText(0, nullptr));
        return;
    }
    FAIL() << "the local date kept changing";
}

TEST(DateTimeText, ShortLocalIsDateSpaceTimeAndTheOthersAreDatesAlone) {
    // The first argument says how the components are read: 1 as GMT, 0 as local time. The second
    // value is a local midnight, where the time of day is easiest to lose.
    const OrvDateTime values[] = {OrvDateTime(1, 2024, 7, 3, 14, 0, 5, 0), OrvDateTime(0, 2024, 7, 3, 0, 0, 0, 0),
                                  OrvDateTime(1, 1970, 1, 1, 0, 0, 0, 0), OrvDateTime(1, 2100, 2, 28, 23, 0, 0, 0)};
    for (const OrvDateTime& value : values) {
        // The expected texts are built from the value's own getters and the system's formatting
        // calls, so the test holds in any locale and zone.
        const SYSTEMTIME local = localComponents(value);
        const SYSTEMTIME gmt = gmtComponents(value);
        EXPECT_EQ(dateText(DATE_SHORTDATE, &local) + " " + timeText(0, &local), text(value.getShortLocalString()));
        EXPECT_EQ(dateText(DATE_SHORTDATE, &gmt), text(value.getShortGMTString()));
        EXPECT_EQ(dateText(DATE_LONGDATE, &local), text(value.getLongLocalString()));
        EXPECT_EQ(dateText(DATE_LONGDATE, &gmt), text(value.getLongGMTString()));
    }
    // Local midnight still carries its time of day.
    const OrvDateTime midnight(0, 2024, 7, 3, 0, 0, 0, 0);
    const SYSTEMTIME zero = systemTime(2024, 7, 3);
    const std::string shortLocal = text(midnight.getShortLocalString());
    const std::string midnightTime = timeText(0, &zero);
    // The sizes are unsigned. If the text were shorter than its time part, the subtraction below
    // would wrap and substr would throw.
    ASSERT_GE(shortLocal.size(), midnightTime.size());
    EXPECT_EQ(midnightTime, shortLocal.substr(shortLocal.size() - midnightTime.size()));
}

TEST(DateTimeText, EnglishTexts) {
    if (!englishUs()) GTEST_SKIP() << "the expected texts are those of English (United States)";
    // GMT components are read back through the GMT texts and local ones through the local texts,
    // so the expected strings do not depend on TZ.
    const OrvDateTime gmt(1, 2024, 7, 3, 14, 0, 5, 678);
    EXPECT_EQ("7/3/2024", text(gmt.getShortGMTString()));
    EXPECT_EQ("Wednesday, July 3, 2024", text(gmt.getLongGMTString()));
    const OrvDateTime local(0, 2024, 7, 3, 14, 0, 5, 678);
    EXPECT_EQ("7/3/2024 2:00:05 PM", text(local.getShortLocalString()));
    EXPECT_EQ("Wednesday, July 3, 2024", text(local.getLongLocalString()));
    EXPECT_EQ("7/3/2024 12:00:00 AM", text(OrvDateTime(0, 2024, 7, 3, 0, 0, 0, 0).getShortLocalString()));
}

TEST(DateTimeText, CarriesNoMillisecondsAndRepeatsItself) {
    // The two values differ by 999 milliseconds within one second, which none of the four texts
    // may show.
    const OrvDateTime a(1, 2024, 7, 3, 14, 0, 5, 0), b(1, 2024, 7, 3, 14, 0, 5, 999);
    EXPECT_EQ(text(a.getShortLocalString()), text(b.getShortLocalString()));
    EXPECT_EQ(text(a.getShortGMTString()), text(b.getShortGMTString()));
    EXPECT_EQ(text(a.getLongLocalString()), text(b.getLongLocalString()));
    EXPECT_EQ(text(a.getLongGMTString()), text(b.getLongGMTString()));
    EXPECT_EQ(text(a.getShortLocalString()), text(a.getShortLocalString()));
}

TEST(DateTimeText, ManyThreadsRenderOneValueAtOnce) {
    const OrvDateTime value(1, 2024, 7, 3, 14, 0, 5, 0);
    const std::string shortLocal = text(value.getShortLocalString());
    const std::string longGmt = text(value.getLongGMTString());
    // One counter for each thread: a thread writes only its own element, so the counters need no
    // lock. They are read after the join.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < mismatches.size(); ++t) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (text(value.getShortLocalString()) != shortLocal) ++mismatches[t];
                if (text(value.getLongGMTString()) != longGmt) ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int count : mismatches) EXPECT_EQ(0, count);
}

TEST(DateTimeText, GmtAndLocalDatesDifferAcrossMidnight) {
    // Half an hour after local midnight: east of Greenwich by more than that,
    // it is still the day before in GMT; west of it, the GMT date is the local
    // one (or the day after, for zones twelve hours and more behind).
    const OrvDateTime value(0, 2024, 7, 3, 0, 30, 0, 0);
    const SYSTEMTIME localDay = systemTime(2024, 7, 3);
    const SYSTEMTIME gmt = gmtComponents(value);
    const std::string shortLocal = text(value.getShortLocalString());
    const std::string localDate = dateText(DATE_SHORTDATE, &localDay);
    // The extra character is the space between date and time, so a longer text that merely begins
    // with the same date does not pass.
    EXPECT_EQ(localDate + " ", shortLocal.substr(0, localDate.size() + 1));
    EXPECT_EQ(dateText(DATE_SHORTDATE, &gmt), text(value.getShortGMTString()));
    // East of Greenwich by more than half an hour the GMT day is the 2nd, and the two short dates
    // must differ. At offset zero the day is still 3 and there is nothing to tell apart.
    if (gmt.wDay != 3) {
        EXPECT_NE(localDate, text(value.getShortGMTString()));
    }
    // Tokyo is nine hours ahead, so 00:30 on 3 July there is 15:30 on 2 July in GMT.
    if (englishUs() && zarvo_test::environmentValue("TZ") == "Asia/Tokyo") {
        EXPECT_EQ("7/3/2024 12:30:00 AM", shortLocal);
        EXPECT_EQ("7/2/2024", text(value.getShortGMTString()));
        EXPECT_EQ("Tuesday, July 2, 2024", text(value.getLongGMTString()));
        EXPECT_EQ("Wednesday, July 3, 2024", text(value.getLongLocalString()));
    }
}

TEST(DateTimeText, ComponentsThatCannotBeFormedDropTheirPart) {
    // Counts of 2^63 and more have no components: the GMT dates are empty,
    // and the short local text is the time of day of the all-zero components
    // alone, with no space before it.
    const OrvDateTime noComponents(0u, 0xC0000000u);
    // The high half 0xC0000000 makes the count 2^63 + 2^62, so far from both ends of the upper
    // half that no zone's shift could bring it back among counts with components.
    EXPECT_EQ("", text(noComponents.getShortGMTString()));
    EXPECT_EQ("", text(noComponents.getLongGMTString()));
    EXPECT_EQ("", text(noComponents.getLongLocalString()));
    const SYSTEMTIME zero = {};
    // The time of day does not look at the date, so all-zero components still format as midnight
    // although no such date exists.
    EXPECT_EQ(timeText(0, &zero), text(noComponents.getShortLocalString()));
}

TEST(DateTextLinuxLayer, LocaleComesFromTheEnvironmentAtEachCall) {
    if (zarvo_test::windowsBackEnd()) {
        GTEST_SKIP() << "the Windows user locale is fixed when the process starts";
    }
    // With a null name setlocale only reports the current locale. The result is copied because a
    // later call may overwrite the string it points to.
    const std::string globalLocale = std::setlocale(LC_ALL, nullptr);
    const SYSTEMTIME time = systemTime(2024, 7, 3);
    bool germanData = false;
    {
        zarvo_test::ScopedEnvironment all("LC_ALL", nullptr), category("LC_TIME", nullptr);
        zarvo_test::ScopedEnvironment lang("LANG", "de_DE.UTF-8");
        // The LCID follows from the name alone, while the German text needs the C library's data.
        // This records whether the data is there, so the table can demand the text only then.
        germanData = dateText(DATE_SHORTDATE, &time) == "03.07.2024";
    }
    // The first variable that is set and not empty decides, in the order LC_ALL, LC_TIME, LANG.
    // Row four shows LC_ALL winning over two German values, row five shows empty strings being
    // passed over. nullptr stands for a variable that is not set.
    struct Case {
        const char* all;
        const char* category;
        const char* lang;
        LCID lcid;
    } cases[] = {
        {nullptr, nullptr, nullptr, kEnglishUs},
        {nullptr, nullptr, "de_DE.UTF-8", kGerman},
        {nullptr, "de_DE.UTF-8", "en_US.UTF-8", kGerman},
        {"en_US.UTF-8", "de_DE.UTF-8", "de_DE.UTF-8", kEnglishUs},
        {"", "", "de_DE.UTF-8", kGerman},
        {"C.UTF-8", nullptr, "de_DE.UTF-8", kEnglishUs},
        {"POSIX", nullptr, nullptr, kEnglishUs},
        {nullptr, nullptr, "zz_ZZ.UTF-8", 0x1000},  // no LCID: LOCALE_CUSTOM_UNSPECIFIED
        {nullptr, nullptr, "../../de_DE", 0x1000},  // not a locale name; never a path
    };
    for (const Case& c : cases) {
        zarvo_test::ScopedEnvironment all("LC_ALL", c.all), category("LC_TIME", c.category), lang("LANG", c.lang);
        const std::string what = std::string(c.all ? c.all : "-") + " " + (c.category ? c.category : "-") + " " +
                                 (c.lang ? c.lang : "-");
        EXPECT_EQ(c.lcid, GetUserDefaultLCID()) << what;
        const std::string shortDate = dateText(DATE_SHORTDATE, &time);
        // The names without an LCID fall here as well: a locale that cannot be resolved still
        // formats dates the English way.
        if (c.lcid != kGerman) {
            EXPECT_EQ("7/3/2024", shortDate) << what;
        } else if (germanData) {
            EXPECT_EQ("03.07.2024", shortDate) << what;
        }
        // Looking up the user's locale must leave the process-wide C locale as it was, since other
        // code in the program depends on it.
        EXPECT_EQ(globalLocale, std::setlocale(LC_ALL, nullptr)) << what;
    }
}
