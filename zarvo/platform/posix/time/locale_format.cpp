// GetDateFormatA and GetTimeFormatA on Linux: the pictures of the locale
// that the LCID names (locale_data.h), or the caller's own, filled in with a
// date or a time of day. Any number of threads may format at once.
#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/time/locale_data.h>
#include <zarvo/platform/posix/time/time_calendar.h>

#include <string.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using zarvo_posix::componentsFromTicks;
using zarvo_posix::Form;
using zarvo_posix::LocaleFormats;
using zarvo_posix::Names;
using zarvo_posix::Pictures;

constexpr DWORD kDateYearMonth = 0x00000008;
constexpr DWORD kDateMonthDay = 0x00000080;
constexpr DWORD kDateFormatFlags = DATE_SHORTDATE | DATE_LONGDATE | kDateYearMonth | kDateMonthDay;

std::string twoDigits(unsigned value) {
    std::string text(2, '0');
    text[0] = static_cast<char>('0' + value / 10 % 10);
    text[1] = static_cast<char>('0' + value % 10);
    return text;
}

std::string number(unsigned value, int count) {
    return count >= 2 ? twoDigits(value) : std::to_string(value);
}

// The first character of a marker, a whole UTF-8 sequence if it is one.
std::string firstCharacter(const std::string& text) {
    if (text.empty()) return text;
    size_t length = 1;
    while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) ++length;
    return text.substr(0, length);
}

struct Token {
    bool field;
    char letter;       // a field's format letter
    int count;         // how often the letter repeats
    std::string text;  // a literal's text
    bool quoted;       // a literal from a quoted run
};

// Splits a picture into fields (runs of one format letter) and literals. A
// quote opens a quoted run, in which '' stands for one quote and a single
// quote closes the run; a run left open goes to the end. So '' outside a run
// is an empty run and '''' is one quote.
std::vector<Token> tokenize(const char* picture, const char* letters) {
    std::vector<Token> tokens;
    auto literal = [&](char c, bool quoted) {
        if (tokens.empty() || tokens.back().field || tokens.back().quoted != quoted) {
            tokens.push_back(Token{false, 0, 0, std::string(), quoted});
        }
        tokens.back().text += c;
    };
    for (const char* p = picture; *p != '\0';) {
        if (*p == '\'') {
            for (++p; *p != '\0'; ++p) {
                if (*p != '\'') {
                    literal(*p, true);
                } else if (p[1] == '\'') {
                    literal('\'', true);
                    ++p;
                } else {
                    ++p;
                    break;
                }
            }
            continue;
        }
        if (strchr(letters, *p) != nullptr) {
            const char letter = *p;
            int count = 0;
            while (*p == letter) {
                ++count;
                ++p;
            }
            tokens.push_back(Token{true, letter, count, std::string(), false});
            continue;
        }
        literal(*p++, false);
    }
    return tokens;
}

std::string formatDate(const char* picture, const SYSTEMTIME& date, const Names& names) {
    // The weekday follows from the date alone; wDayOfWeek is not trusted,
    // and the time of day is not looked at.
    SYSTEMTIME day = {};
    day.wYear = date.wYear;
    day.wMonth = date.wMonth;
    day.wDay = date.wDay;
    const unsigned weekday = componentsFromTicks(zarvo_posix::ticksFromComponents(day)).wDayOfWeek;
    std::string text;
    for (const Token& token : tokenize(picture, "dMyg")) {
        if (!token.field) {
            text += token.text;
            continue;
        }
        switch (token.letter) {
            case 'd':
                if (token.count <= 2) text += number(date.wDay, token.count);
                else text += (token.count == 3 ? names.abbreviatedDays : names.days)[weekday];
                break;
            case 'M':
                if (token.count <= 2) text += number(date.wMonth, token.count);
                else text += (token.count == 3 ? names.abbreviatedMonths : names.months)[date.wMonth - 1];
                break;
            case 'y':
                if (token.count <= 2) text += twoDigits(date.wYear % 100u);
                else text += std::to_string(date.wYear);
                break;
            case 'g': text += "A.D."; break;
            default: break;
        }
    }
    return text;
}

// A field that the flags leave out takes the literal text around it along:
// all that came after the field before it, and what follows it up to the
// next field except the spaces written outside quotes, so that the fields
// that stay keep their spacing ("h:mm:ss tt" without seconds is "h:mm tt").
std::string formatTime(const char* picture, DWORD flags, const SYSTEMTIME& time, const Names& names) {
    const bool noMinutes = (flags & TIME_NOMINUTESORSECONDS) != 0;
    const bool noSeconds = noMinutes || (flags & TIME_NOSECONDS) != 0;
    const bool noMarker = (flags & TIME_NOTIMEMARKER) != 0;
    const bool force24 = (flags & TIME_FORCE24HOURFORMAT) != 0;
    const std::string& marker = time.wHour < 12 ? names.am : names.pm;
    std::string text;
    size_t lastFieldEnd = 0;
    bool afterDropped = false;
    for (const Token& token : tokenize(picture, "hHmst")) {
        if (!token.field) {
            if (!afterDropped) {
                text += token.text;
            } else if (!token.quoted) {
                for (char c : token.text) {
                    if (c == ' ') text += c;
                }
            }
            continue;
        }
        const bool dropped = (token.letter == 'm' && noMinutes) || (token.letter == 's' && noSeconds) ||
                             (token.letter == 't' && noMarker);
        if (dropped) {
            text.resize(lastFieldEnd);
            afterDropped = true;
            continue;
        }
        switch (token.letter) {
            case 'h':
                if (force24) {
                    text += number(time.wHour, token.count);
                } else {
                    const unsigned hour12 = time.wHour % 12u == 0 ? 12u : time.wHour % 12u;
                    text += number(hour12, token.count);
                }
                break;
            case 'H': text += number(time.wHour, token.count); break;
            case 'm': text += number(time.wMinute, token.count); break;
            case 's': text += number(time.wSecond, token.count); break;
            case 't': text += token.count == 1 ? firstCharacter(marker) : marker; break;
            default: break;
        }
        lastFieldEnd = text.size();
        afterDropped = false;
    }
    return text;
}

// The size protocol of the Windows text calls: size 0 asks for the length
// with its NUL; a buffer too short fails and is left alone.
int deliver(const std::string& text, LPSTR buffer, int size) {
    if (text.size() >= static_cast<size_t>(INT_MAX)) {
        zarvo_posix::setOutOfMemory();
        return 0;
    }
    const int needed = static_cast<int>(text.size()) + 1;
    if (size == 0) return needed;
    if (size < needed) {
        zarvo_posix::setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(buffer, text.c_str(), static_cast<size_t>(needed));
    return needed;
}

SYSTEMTIME currentLocalTime() {
    const int64_t offset = zarvo_posix::currentUtcOffsetSeconds();
    const uint64_t now = zarvo_posix::currentTicks();
    const uint64_t magnitude = static_cast<uint64_t>(offset < 0 ? -offset : offset) * zarvo_posix::kTicksPerSecond;
    return componentsFromTicks(offset < 0 ? now - magnitude : now + magnitude);
}

// The text calls fail as Win32 does: the thread's last error says why, the
// result is 0.
int failWith(DWORD error) {
    zarvo_posix::setLastError(error);
    return 0;
}

int failOutOfMemory() {
    zarvo_posix::setOutOfMemory();
    return 0;
}

}  // namespace

extern "C" {

int GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCSTR picture, LPSTR buffer, int size) {
    try {
        Form form;
        if (size < 0 || (size > 0 && buffer == nullptr) || !formForLocale(locale, form))
            return failWith(ERROR_INVALID_PARAMETER);
        // A picture replaces the locale's own formats, which are all that the
        // format flags and LOCALE_NOUSEROVERRIDE choose among.
        const DWORD formatFlags = flags & kDateFormatFlags;
        if ((formatFlags & (formatFlags - 1)) != 0 ||
            (picture != nullptr && (formatFlags != 0 || (flags & LOCALE_NOUSEROVERRIDE) != 0)))
            return failWith(ERROR_INVALID_FLAGS);
        const SYSTEMTIME components = date != nullptr ? *date : currentLocalTime();
        if (!zarvo_posix::isValidDate(components)) return failWith(ERROR_INVALID_PARAMETER);
        LocaleFormats formats;
        if (!loadFormats(form, formats)) return failOutOfMemory();
        const Pictures& pictures = formats.pictures;
        const std::string& chosen = formatFlags == DATE_LONGDATE   ? pictures.longDate
                                    : formatFlags == kDateYearMonth ? pictures.yearMonth
                                    : formatFlags == kDateMonthDay  ? pictures.monthDay
                                                                    : pictures.shortDate;
        return deliver(formatDate(picture != nullptr ? picture : chosen.c_str(), components, formats.names), buffer,
                       size);
    } catch (...) {
        return failOutOfMemory();
    }
}

int GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCSTR picture, LPSTR buffer, int size) {
    try {
        Form form;
        if (size < 0 || (size > 0 && buffer == nullptr) || !formForLocale(locale, form))
            return failWith(ERROR_INVALID_PARAMETER);
        if (picture != nullptr && (flags & LOCALE_NOUSEROVERRIDE) != 0) return failWith(ERROR_INVALID_FLAGS);
        const SYSTEMTIME components = time != nullptr ? *time : currentLocalTime();
        if (!zarvo_posix::isValidTimeOfDay(components)) return failWith(ERROR_INVALID_PARAMETER);
        LocaleFormats formats;
        if (!loadFormats(form, formats)) return failOutOfMemory();
        const char* chosen = picture != nullptr ? picture : formats.pictures.timeOfDay.c_str();
        return deliver(formatTime(chosen, flags, components, formats.names), buffer, size);
    } catch (...) {
        return failOutOfMemory();
    }
}

}  // extern "C"
