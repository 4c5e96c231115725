// OrvString: the text value that names objects and carries texts across the
// zarvo interface. A value type: copies are independent and no operation
// changes an operand other than its target. Distinct strings may be used from
// distinct threads; one string may be copied and read by many threads at once
// as long as none of them changes it.
//
// OrvGenericString: a writable, NUL-terminated character-buffer copy of a
// string, for handing a text to a C interface.
//
// No operation throws. When memory runs out, a string keeps the text that it
// could hold and never points at freed storage.
#pragma once

#include <kelm/export.h>

class KELM_API OrvString {
public:
    OrvString();
    OrvString(const char* text);
    OrvString(const OrvString& other);
    // An empty string whose buffer holds at least `capacity` characters, for
    // a text that a C interface writes through operator char*(). `growBy` is
    // the step by which the buffer grows later, at least 1.
    OrvString(int capacity, int growBy);
    ~OrvString();

    OrvString& operator=(const OrvString& other);
    OrvString& operator=(const char* text);

    // The text, NUL-terminated; valid until the string is next changed.
    operator const char*() const;
    // The string's own buffer, at least one character long. After a NUL-
    // terminated text has been written through it, the string's text is what
    // was written, up to that NUL. Writes must stay inside the capacity.
    operator char*();

    // Makes the buffer hold at least `capacity` characters; keeps the text.
    void resize(int capacity);
    int length() const;
    int capacity() const;

    OrvString operator+(const OrvString& right) const;
    OrvString operator+(const char* right) const;
    OrvString& operator+=(const OrvString& right);
    OrvString& operator+=(const char* right);
    // Appends the decimal text of the number, with a leading '-' if negative.
    OrvString& operator+=(int number);

    // Text comparisons; the const char* forms keep `name == "text"` from
    // comparing pointers.
    bool operator==(const OrvString& other) const;
    bool operator==(const char* text) const;
    bool operator!=(const OrvString& other) const { return !(*this == other); }
    bool operator!=(const char* text) const { return !(*this == text); }

private:
    bool reserve(int capacity);
    void append(const char* text, int count);

    char* buffer_;   // null while the string has never held a character
    int capacity_;   // characters the buffer holds, its NUL included
    int growBy_;
};

class KELM_API OrvGenericString {
public:
    explicit OrvGenericString(const OrvString& text);
    virtual ~OrvGenericString();
    OrvGenericString(const OrvGenericString&) = delete;
    OrvGenericString& operator=(const OrvGenericString&) = delete;

    // The copy, NUL-terminated; valid until this object is destroyed.
    operator char*();

private:
    char* buffer_;
};
