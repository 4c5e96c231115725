// GetDateFormatA and GetTimeFormatA on Linux, and the user's LCID.
//
// The user's locale is named by LC_ALL, then LC_TIME, then LANG (the first
// that is set and not empty), read afresh on every call; the locale data is
// opened with newlocale, so the process's global locale is never touched.
// Any number of threads may format at once.
//
// Pictures (Windows format strings) of a locale:
// - the C and POSIX locales, and any locale that cannot be opened, use the
//   pictures of English (United States), as Windows does for a user without
//   regional settings: "M/d/yyyy", "dddd, MMMM d, yyyy", "h:mm:ss tt";
// - en_US uses those same pictures, so that its texts equal those of Windows;
// - every other locale derives them from its own data: the short date from
//   D_FMT, the time of day from T_FMT, the long date from the order of day,
//   month and year in D_FMT, with the names of the days and months spelled
//   out.
// Day and month names and the AM and PM markers come from the locale (the C
// locale's are English); texts are in the locale's character set.
//
// Locales by LCID: 0, LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT (Linux has
// no system locale apart from the user's), the custom defaults and the LCID
// that GetUserDefaultLCID gives name the user's locale; 0x0409 is English
// (United States) and LOCALE_INVARIANT the invariant pictures, both with the
// C locale's names. Any other LCID fails with ERROR_INVALID_PARAMETER.
#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/base/layer_lock.h>
#include <zarvo/platform/posix/time/time_calendar.h>

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using zarvo_posix::componentsFromTicks;

constexpr DWORD kDateYearMonth = 0x00000008;
constexpr DWORD kDateMonthDay = 0x00000080;
constexpr DWORD kDateFormatFlags = DATE_SHORTDATE | DATE_LONGDATE | kDateYearMonth | kDateMonthDay;

constexpr LCID kLocaleEnglishUs = 0x0409;
constexpr LCID kLocaleCustomDefault = 0x0c00;
constexpr LCID kLocaleCustomUnspecified = 0x1000;

struct Pictures {
    std::string shortDate;
    std::string longDate;
    std::string yearMonth;
    std::string monthDay;
    std::string timeOfDay;
};

struct Names {
    std::string days[7];  // Sunday first, as wDayOfWeek counts
    std::string abbreviatedDays[7];
    std::string months[12];
    std::string abbreviatedMonths[12];
    std::string am;
    std::string pm;
};

struct LocaleFormats {
    Pictures pictures;
    Names names;
};

enum class Form { kUser, kEnglishUs, kInvariant };

const Pictures& englishUsPictures() {
    static const Pictures pictures = {"M/d/yyyy", "dddd, MMMM d, yyyy", "MMMM yyyy", "MMMM d", "h:mm:ss tt"};
    return pictures;
}

const Pictures& invariantPictures() {
    static const Pictures pictures = {"MM/dd/yyyy", "dddd, dd MMMM yyyy", "yyyy MMMM", "MMMM dd", "HH:mm:ss"};
    return pictures;
}

// The name of the user's locale for LC_TIME, as the C library resolves it.
std::string userLocaleName() {
    static const char* const variables[] = {"LC_ALL", "LC_TIME", "LANG"};
    for (const char* variable : variables) {
        const char* value = getenv(variable);
        if (value != nullptr && *value != '\0') return value;
    }
    return "C";
}

// "en_US.UTF-8@euro" -> "en_US".
std::string languageAndTerritory(const std::string& name) {
    return name.substr(0, name.find_first_of(".@"));
}

bool isCLocale(const std::string& name) {
    const std::string base = languageAndTerritory(name);
    return base == "C" || base == "POSIX";
}

// The LC_TIME data of one locale name: the locale's own (`own`), or the C
// locale's when there is none by that name. Opened data is kept for the rest
// of the process, for the first few names seen: the data of a name does not
// change, a process meets few names, and opening afresh at every call costs
// a file search (and, with LOCPATH set, leaks in some C libraries).
class TimeLocale {
public:
    explicit TimeLocale(const std::string& name) {
        // A name is used only as the C library's locale name, never as a path.
        const bool usable = name.find('/') == std::string::npos && !isCLocale(name);
        const std::string key = usable ? name : std::string("C");
        // Opening and freeing stay under the cache lock: the C library shares
        // loaded locale data between locale objects under a lock of its own
        // that the thread checker cannot see, so they are serialised here.
        zarvo_posix::LayerLockGuard hold(cacheLock());
        for (const Entry& entry : cache()) {
            if (entry.name == key) {
                locale_ = entry.locale;
                own_ = entry.own;
                return;
            }
        }
        if (usable) {
            locale_ = newlocale(LC_TIME_MASK, key.c_str(), static_cast<locale_t>(nullptr));
            own_ = locale_ != static_cast<locale_t>(nullptr);
        }
        if (!own_) locale_ = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
        if (locale_ == static_cast<locale_t>(nullptr)) return;
        temporary_ = cache().size() >= kKept;
        if (!temporary_) {
            try {
                cache().push_back(Entry{key, locale_, own_});
            } catch (...) {
                temporary_ = true;
            }
        }
    }
    ~TimeLocale() {
        if (!temporary_) return;
        zarvo_posix::LayerLockGuard hold(cacheLock());
        freelocale(locale_);
    }
    TimeLocale(const TimeLocale&) = delete;
    TimeLocale& operator=(const TimeLocale&) = delete;

    locale_t get() const { return locale_; }
    bool own() const { return own_; }

private:
    struct Entry {
        std::string name;
        locale_t locale;
        bool own;
    };
    static constexpr size_t kKept = 8;

    static zarvo_posix::LayerLock& cacheLock() {
        static zarvo_posix::LayerLock lock;
        return lock;
    }
    // Never destroyed, so that a thread formatting while the process exits
    // does not meet freed data.
    static std::vector<Entry>& cache() {
        static std::vector<Entry>* entries = new std::vector<Entry>();
        return *entries;
    }

    locale_t locale_ = static_cast<locale_t>(nullptr);
    bool own_ = false;
    bool temporary_ = false;
};

// Appends a literal to a picture, quoting letters and quotes so that none of
// them reads as a format character or as the end of a quoted run.
void appendLiteral(std::string& picture, const std::string& text) {
    std::string quoted;
    auto flush = [&]() {
        if (quoted.empty()) return;
        picture += '\'';
        picture += quoted;
        picture += '\'';
        quoted.clear();
    };
    for (char c : text) {
        if (c == '\'') {
            quoted += "''";
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            quoted += c;
        } else {
            flush();
            picture += c;
        }
    }
    flush();
}

// Translates a strftime format of the locale into a Windows picture. Time-zone
// conversions are dropped: no text of the library names a zone.
std::string pictureFromStrftime(const char* format, locale_t locale, int depth = 0) {
    std::string picture;
    std::string literal;
    if (format == nullptr || depth > 3) return picture;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            literal += *p;
            continue;
        }
        ++p;
        bool unpadded = false;
        while (*p == '-' || *p == '_' || *p == '0' || *p == '^' || *p == '#' || (*p >= '1' && *p <= '9')) {
            if (*p == '-') unpadded = true;
            ++p;
        }
        if (*p == 'E' || *p == 'O') ++p;
        if (*p == '\0') break;
        std::string field;
        switch (*p) {
            case 'd': field = unpadded ? "d" : "dd"; break;
            case 'e': field = "d"; break;
            case 'm': field = unpadded ? "M" : "MM"; break;
            case 'Y': field = "yyyy"; break;
            case 'y': field = "yy"; break;
            case 'b':
            case 'h': field = "MMM"; break;
            case 'B': field = "MMMM"; break;
            case 'a': field = "ddd"; break;
            case 'A': field = "dddd"; break;
            case 'H': field = unpadded ? "H" : "HH"; break;
            case 'k': field = "H"; break;
            case 'I': field = unpadded ? "h" : "hh"; break;
            case 'l': field = "h"; break;
            case 'M': field = "mm"; break;
            case 'S': field = "ss"; break;
            case 'p':
            case 'P': field = "tt"; break;
            case 'T': field = "HH:mm:ss"; break;
            case 'R': field = "HH:mm"; break;
            case 'D': field = "MM/dd/yy"; break;
            case 'F': field = "yyyy-MM-dd"; break;
            case 'r': field = pictureFromStrftime(nl_langinfo_l(T_FMT_AMPM, locale), locale, depth + 1); break;
            case 'x': field = pictureFromStrftime(nl_langinfo_l(D_FMT, locale), locale, depth + 1); break;
            case 'X': field = pictureFromStrftime(nl_langinfo_l(T_FMT, locale), locale, depth + 1); break;
            case 'n':
            case 't': literal += ' '; break;
            case '%': literal += '%'; break;
            default: break;
        }
        if (!field.empty()) {
            appendLiteral(picture, literal);
            literal.clear();
            picture += field;
        }
    }
    appendLiteral(picture, literal);
    return picture;
}

// The long date of a locale that has none of its own: the weekday and the
// month spelled out, in the order of the locale's short date.
std::string longDateFor(const std::string& shortDate) {
    size_t day = std::string::npos, month = std::string::npos, year = std::string::npos;
    bool quoted = false;
    for (size_t i = 0; i < shortDate.size(); ++i) {
        const char c = shortDate[i];
        if (c == '\'') quoted = !quoted;
        if (quoted) continue;
        if (c == 'd' && day == std::string::npos) day = i;
        if (c == 'M' && month == std::string::npos) month = i;
        if (c == 'y' && year == std::string::npos) year = i;
    }
    if (year < month && month < day) return "yyyy MMMM d, dddd";
    if (month < day) return "dddd, MMMM d, yyyy";
    return "dddd, d MMMM yyyy";
}

Names namesOf(locale_t locale) {
    static const nl_item days[7] = {DAY_1, DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7};
    static const nl_item abbreviatedDays[7] = {ABDAY_1, ABDAY_2, ABDAY_3, ABDAY_4, ABDAY_5, ABDAY_6, ABDAY_7};
    static const nl_item months[12] = {MON_1, MON_2, MON_3, MON_4, MON_5, MON_6,
                                       MON_7, MON_8, MON_9, MON_10, MON_11, MON_12};
    static const nl_item abbreviatedMonths[12] = {ABMON_1, ABMON_2, ABMON_3, ABMON_4,  ABMON_5,  ABMON_6,
                                                  ABMON_7, ABMON_8, ABMON_9, ABMON_10, ABMON_11, ABMON_12};
    Names names;
    for (int i = 0; i < 7; ++i) {
        names.days[i] = nl_langinfo_l(days[i], locale);
        names.abbreviatedDays[i] = nl_langinfo_l(abbreviatedDays[i], locale);
    }
    for (int i = 0; i < 12; ++i) {
        names.months[i] = nl_langinfo_l(months[i], locale);
        names.abbreviatedMonths[i] = nl_langinfo_l(abbreviatedMonths[i], locale);
    }
    names.am = nl_langinfo_l(AM_STR, locale);
    names.pm = nl_langinfo_l(PM_STR, locale);
    return names;
}

// Fills `formats` for one form; false when not even the C locale opens.
bool loadFormats(Form form, LocaleFormats& formats) {
    const std::string name = form == Form::kUser ? userLocaleName() : std::string("C");
    const TimeLocale opened(name);
    const locale_t locale = opened.get();
    if (locale == static_cast<locale_t>(nullptr)) return false;
    formats.names = namesOf(locale);
    if (form == Form::kInvariant) {
        formats.pictures = invariantPictures();
    } else if (form == Form::kEnglishUs || !opened.own() || languageAndTerritory(name) == "en_US") {
        formats.pictures = englishUsPictures();
    } else {
        Pictures& pictures = formats.pictures;
        pictures.shortDate = pictureFromStrftime(nl_langinfo_l(D_FMT, locale), locale);
        if (pictures.shortDate.empty()) pictures.shortDate = "yyyy-MM-dd";
        pictures.longDate = longDateFor(pictures.shortDate);
        pictures.yearMonth = "MMMM yyyy";
        pictures.monthDay = "MMMM d";
        pictures.timeOfDay = pictureFromStrftime(nl_langinfo_l(T_FMT, locale), locale);
        if (pictures.timeOfDay.empty()) pictures.timeOfDay = "HH:mm:ss";
    }
    return true;
}

// Which form an LCID asks for; false for an LCID this layer does not know.
bool formForLocale(LCID locale, Form& form) {
    switch (locale) {
        case 0:
        case LOCALE_USER_DEFAULT:
        case LOCALE_SYSTEM_DEFAULT:
        case kLocaleCustomDefault:
        case kLocaleCustomUnspecified: form = Form::kUser; return true;
        case LOCALE_INVARIANT: form = Form::kInvariant; return true;
        default: break;
    }
    if (locale == GetUserDefaultLCID()) {
        form = Form::kUser;
        return true;
    }
    if (locale == kLocaleEnglishUs) {
        form = Form::kEnglishUs;
        return true;
    }
    return false;
}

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

struct LocaleName {
    const char* name;
    LCID lcid;
};

const LocaleName kLocaleIds[] = {
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0c09}, {"en_CA", 0x1009}, {"en_IE", 0x1809},
    {"en_NZ", 0x1409}, {"de_DE", 0x0407}, {"de_AT", 0x0c07}, {"de_CH", 0x0807}, {"fr_FR", 0x040c},
    {"fr_CA", 0x0c0c}, {"fr_BE", 0x080c}, {"fr_CH", 0x100c}, {"es_ES", 0x0c0a}, {"es_MX", 0x080a},
    {"it_IT", 0x0410}, {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"nl_NL", 0x0413}, {"nl_BE", 0x0813},
    {"sv_SE", 0x041d}, {"da_DK", 0x0406}, {"nb_NO", 0x0414}, {"fi_FI", 0x040b}, {"pl_PL", 0x0415},
    {"cs_CZ", 0x0405}, {"hu_HU", 0x040e}, {"ru_RU", 0x0419}, {"uk_UA", 0x0422}, {"tr_TR", 0x041f},
    {"el_GR", 0x0408}, {"ja_JP", 0x0411}, {"ko_KR", 0x0412}, {"zh_CN", 0x0804}, {"zh_TW", 0x0404},
};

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

LCID GetUserDefaultLCID(void) {
    try {
        const std::string name = userLocaleName();
        if (isCLocale(name)) return kLocaleEnglishUs;
        const std::string base = languageAndTerritory(name);
        for (const LocaleName& entry : kLocaleIds) {
            if (base == entry.name) return entry.lcid;
        }
        return kLocaleCustomUnspecified;
    } catch (...) {
        return kLocaleEnglishUs;
    }
}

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
