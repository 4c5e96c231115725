// The user's locale for the time texts, and what a locale gives them: the
// pictures (Windows format strings) of its dates and its time of day, and
// its names of days and months and its AM and PM markers.
#pragma once

#include <zarvo/platform/posix/win32_api.h>

#include <string>

namespace zarvo_posix {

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

// Fills `formats` for one form; false when not even the C locale opens.
bool loadFormats(Form form, LocaleFormats& formats);

// Which form an LCID asks for; false for an LCID this layer does not know.
bool formForLocale(LCID locale, Form& form);

}  // namespace zarvo_posix
