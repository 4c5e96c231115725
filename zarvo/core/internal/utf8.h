// UTF-8 in the names that the wait board and its readers carry: where a
// name may be cut without splitting a character, and how long the valid
// sequence at a place is. Names are bytes (an ANSI code page's as well as
// UTF-8), so both take any input. Internal to the library and zarvo-locks.
#pragma once

#include <cstddef>

namespace zarvo_utf8 {

// The length of the valid UTF-8 sequence at text[at] (of `size` bytes), or 0
// for a byte that starts none: overlong forms, surrogates and values past
// U+10FFFF included.
inline size_t sequenceLength(const char* text, size_t size, size_t at) {
    const auto byte = [text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the bounds of the second byte
    if (first >= 0xc2 && first <= 0xdf) {
        length = 2;
    } else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        if (first == 0xe0) low = 0xa0;
        if (first == 0xed) high = 0x9f;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        if (first == 0xf0) low = 0x90;
        if (first == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (at + length > size || byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
    return length;
}

// How many of the `size` bytes of `text` to keep within `max` bytes: all of
// them when they fit, else up to the last whole UTF-8 character. A byte that
// is no part of a valid sequence counts as a character of its own, so a name
// in a code page is cut at `max`.
inline size_t cutLength(const char* text, size_t size, size_t max) {
    if (size <= max) return size;
    size_t kept = 0;
    while (kept < max) {
        const size_t length = sequenceLength(text, size, kept);
        const size_t step = length ? length : 1;
        if (kept + step > max) break;
        kept += step;
    }
    return kept;
}

}  // namespace zarvo_utf8
