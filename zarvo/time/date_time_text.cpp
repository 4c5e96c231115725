// The text forms of OrvDateTime: the user's locale formats, read afresh at
// every call, filled into strings through the Windows size-query protocol.
#include <zarvo/time/date_time.h>

namespace {

// Asks for the size of one text and returns it, or 0 when it cannot be
// formed. `time` chooses GetTimeFormatA, else GetDateFormatA with `format`.
int textSize(const SYSTEMTIME& components, bool time, DWORD format) {
    return time ? GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &components, nullptr, nullptr, 0)
                : GetDateFormatA(LOCALE_USER_DEFAULT, format, &components, nullptr, nullptr, 0);
}

// Writes the text into `target`, whose buffer holds at least `size`
// characters. A write that fails (the regional settings changed between the
// two calls and the text grew) may leave a part without its NUL, so the
// text is then made empty rather than read past the buffer. A buffer that
// could not be had is not written; the string stays empty.
void writeText(OrvString& target, int size, const SYSTEMTIME& components, bool time, DWORD format) {
    if (target.capacity() < size) return;
    char* buffer = target;
    const int written = time ? GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &components, nullptr, buffer, size)
                             : GetDateFormatA(LOCALE_USER_DEFAULT, format, &components, nullptr, buffer, size);
    if (written == 0) buffer[0] = '\0';
}

}  // namespace

OrvString OrvDateTime::getShortLocalString() const {
    OrvString result("");
    SYSTEMTIME components;
    getLocalTime(components);

    const int dateSize = textSize(components, false, DATE_SHORTDATE);
    if (dateSize > 0) {
        OrvString date(dateSize, 32);
        writeText(date, dateSize, components, false, DATE_SHORTDATE);
        result += date;
        result += " ";
    }
    const int timeSize = textSize(components, true, 0);
    if (timeSize > 0) {
        OrvString timeOfDay(timeSize, 32);
        writeText(timeOfDay, timeSize, components, true, 0);
        result += timeOfDay;
    }
    return result;
}

OrvString OrvDateTime::dateString(const SYSTEMTIME& components, DWORD format) const {
    OrvString result("");
    const int size = textSize(components, false, format);
    if (size > 0) {
        result.resize(size + 1);
        writeText(result, size + 1, components, false, format);
    }
    return result;
}

OrvString OrvDateTime::getShortGMTString() const {
    SYSTEMTIME components;
    return dateString(getGMTTime(components), DATE_SHORTDATE);
}

OrvString OrvDateTime::getLongLocalString() const {
    SYSTEMTIME components;
    return dateString(getLocalTime(components), DATE_LONGDATE);
}

OrvString OrvDateTime::getLongGMTString() const {
    SYSTEMTIME components;
    return dateString(getGMTTime(components), DATE_LONGDATE);
}
