// The listing's two forms (listing.h).
#include "listing.h"

#include <cstdio>
#include <string>

namespace {

std::string number(bool known, long value) { return known ? std::to_string(value) : "-"; }

// The length of the valid UTF-8 sequence at text[at], or 0 for a byte that
// starts none (overlong forms, surrogates and values past U+10FFFF
// included).
size_t utf8Length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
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
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
    return length;
}

// A JSON string of a name's bytes: valid UTF-8 as it is, any other byte as
// the code point of its value, so the output is always valid UTF-8.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (size_t length = utf8Length(text, i)) {
            out.append(text, i, length);
            i += length;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        }
    }
    return out + "\"";
}

std::string jsonNumber(bool known, long value) { return known ? std::to_string(value) : "null"; }

}  // namespace

void printListing(const std::vector<ListedObject>& objects) {
    std::printf("%-9s %-5s %9s %9s %5s %-9s %7s  %s\n", "KIND", "STATE", "OWNER-PID", "OWNER-TID", "COUNT",
                "ABANDONED", "HOLDERS", "NAME");
    for (const ListedObject& o : objects) {
        std::printf("%-9s %-5s %9s %9s %5s %-9s %7s  %s\n", o.kind, o.state ? o.state : "-",
                    number(o.ownerKnown, o.ownerPid).c_str(), number(o.ownerKnown, o.ownerTid).c_str(),
                    number(o.countKnown, o.count).c_str(), o.abandonedKnown ? (o.abandoned ? "yes" : "no") : "-",
                    number(o.holdersKnown, o.holders).c_str(), o.name.c_str());
    }
}

void printListingJson(const std::vector<ListedObject>& objects) {
    std::printf("[");
    for (size_t i = 0; i < objects.size(); ++i) {
        const ListedObject& o = objects[i];
        std::printf(
            "%s\n  {\"name\": %s, \"kind\": \"%s\", \"state\": %s, \"ownerPid\": %s, \"ownerTid\": %s, "
            "\"count\": %s, \"abandoned\": %s, \"holders\": %s}",
            i ? "," : "", jsonString(o.name).c_str(), o.kind,
            o.state ? (std::string("\"") + o.state + "\"").c_str() : "null",
            jsonNumber(o.ownerKnown, o.ownerPid).c_str(), jsonNumber(o.ownerKnown, o.ownerTid).c_str(),
            jsonNumber(o.countKnown, o.count).c_str(), o.abandonedKnown ? (o.abandoned ? "true" : "false") : "null",
            jsonNumber(o.holdersKnown, o.holders).c_str());
    }
    std::printf("%s]\n", objects.empty() ? "" : "\n");
}
