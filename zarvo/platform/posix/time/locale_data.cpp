// The user's locale and the pictures and names that a locale gives the time
// texts (GetDateFormatA and GetTimeFormatA, locale_format.cpp), and the
// user's LCID.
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
#include <zarvo/platform/posix/base/layer_lock.h>
#include <zarvo/platform/posix/time/locale_data.h>

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using zarvo_posix::Names;
using zarvo_posix::Pictures;

constexpr LCID kLocaleEnglishUs = 0x0409;
constexpr LCID kLocaleCustomDefault = 0x0c00;
constexpr LCID kLocaleCustomUnspecified = 0x1000;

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

}  // namespace

namespace zarvo_posix {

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

}  // namespace zarvo_posix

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

}  // extern "C"
