// The text forms of OrvDateTime: the user's locale formats, read afresh at
// every call, filled into strings through the Windows size-query protocol.
#include <zarvo/time/date_time.h>

#include <cstring>

namespace {

// Asks for the size of one text and returns it, or 0 when it cannot be
// formed. `time` chooses GetTimeFormatA, else GetDateFormatA with `format`.
int textSize(const SYSTEMTIME& components, bool time, DWORD format) {
    return time ? GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &components, nullptr, nullptr, 0)
                : GetDateFormatA(LOCALE_USER_DEFAULT, format, &components, nullptr, nullptr, 0);
}

// Writes the text into `target`, which holds at least `size` characters, and
// returns its length. A write that fails (the regional settings changed
// between the two calls and the text grew) may leave a part without its NUL,
// so the text is then made empty rather than read past the buffer.
int writeText(char* target, int size, const SYSTEMTIME& components, bool time, DWORD format) {
    const int written = time ? GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &components, nullptr, target, size)
                             : GetDateFormatA(LOCALE_USER_DEFAULT, format, &components, nullptr, target, size);
    if (written == 0) target[0] = '\0';
    return static_cast<int>(std::strlen(target));
}

// The string's own buffer when it holds at least `size` characters, else null
// (a buffer that could not be had is not written; the string stays empty).
char* bufferOf(OrvString& target, int size) { return target.capacity() >= size ? static_cast<char*>(target) : nullptr; }

}  // namespace

OrvString OrvDateTime::getShortLocalString() const {
    SYSTEMTIME components;
    getLocalTime(components);

    // Both texts go into one buffer, so the string is allocated once: each
    // size counts a NUL, the date's becomes the space between the two, and
    // one more character holds the NUL after a date that stands alone.
    const int dateSize = textSize(components, false, DATE_SHORTDATE);
    const int timeSize = textSize(components, true, 0);
    const int size = (dateSize > 0 ? dateSize : 0) + (timeSize > 0 ? timeSize : 0) + 1;
    OrvString result(size, 32);
    char* text = bufferOf(result, size);
    if (!text) return result;
    int used = 0;
    if (dateSize > 0) {
        used = writeText(text, dateSize, components, false, DATE_SHORTDATE);
        text[used++] = ' ';
        text[used] = '\0';
    }
    if (timeSize > 0) writeText(text + used, timeSize, components, true, 0);
    return result;
}

OrvString OrvDateTime::dateString(const SYSTEMTIME& components, DWORD format) const {
    OrvString result("");
    const int size = textSize(components, false, format);
    if (size > 0) {
        result.resize(size + 1);
        if (char* text = bufferOf(result, size + 1)) writeText(text, size + 1, components, false, format);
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
