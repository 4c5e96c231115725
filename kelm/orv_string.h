/// @file
/// OrvString: the text value that names objects and carries texts across the
/// zarvo interface. A value type: copies are independent and no operation
/// changes an operand other than its target. Distinct strings may be used from
/// distinct threads; one string may be copied and read by many threads at once
/// as long as none of them changes it.
///
/// OrvGenericString: a writable, NUL-terminated character-buffer copy of a
/// string, for handing a text to a C interface.
///
/// No operation throws. When memory runs out, a string keeps the text that it
/// could hold and never points at freed storage.
#pragma once

#include <kelm/export.h>

/// The text value that names objects and carries texts across the zarvo
/// interface. A value type: copies are independent. Distinct strings may be
/// used from distinct threads; one string may be copied and read by many
/// threads at once as long as none of them changes it. No operation throws.
class KELM_API OrvString {
public:
    /// The empty string; it holds no buffer yet.
    OrvString();
    /// A copy of the NUL-terminated `text`; a null `text` gives "".
    OrvString(const char* text);
    /// A copy of `other`'s text.
    OrvString(const OrvString& other);
    /// An empty string whose buffer holds at least `capacity` characters, for
    /// a text that a C interface writes through operator char*(). `growBy` is
    /// the step by which the buffer grows later, at least 1.
    OrvString(int capacity, int growBy);
    ~OrvString();

    /// Takes a copy of `other`'s text (itself too); returns this string.
    OrvString& operator=(const OrvString& other);
    /// Takes a copy of `text`, which may point into this string's own text;
    /// a null `text` gives "". Returns this string.
    OrvString& operator=(const char* text);

    /// The text, NUL-terminated; valid until the string is next changed.
    operator const char*() const;
    /// The string's own buffer, at least one character long. After a NUL-
    /// terminated text has been written through it, the string's text is what
    /// was written, up to that NUL. Writes must stay inside the capacity.
    operator char*();

    /// Makes the buffer hold at least `capacity` characters; keeps the text.
    void resize(int capacity);
    /// The count of characters before the NUL.
    int length() const;
    /// The count of characters that the buffer holds, its NUL included; 0
    /// while the string has never held a character.
    int capacity() const;

    /// A new string: this text followed by `right`'s.
    OrvString operator+(const OrvString& right) const;
    /// A new string: this text followed by `right` (nothing for null).
    OrvString operator+(const char* right) const;
    /// Appends `right`'s text; returns this string.
    OrvString& operator+=(const OrvString& right);
    /// Appends `right` (nothing for null); returns this string.
    OrvString& operator+=(const char* right);
    /// Appends the decimal text of the number, with a leading '-' if negative.
    OrvString& operator+=(int number);

    /// @name Text comparisons
    /// The const char* forms, in either order, keep `name == "text"` and
    /// `"text" == name` from comparing pointers; a null text equals "".
    ///@{
    bool operator==(const OrvString& other) const;  ///< The texts are equal.
    bool operator==(const char* text) const;        ///< The texts are equal.
    bool operator!=(const OrvString& other) const { return !(*this == other); }  ///< They differ.
    bool operator!=(const char* text) const { return !(*this == text); }        ///< They differ.
    /// The texts are equal.
    friend bool operator==(const char* text, const OrvString& string) { return string == text; }
    /// They differ.
    friend bool operator!=(const char* text, const OrvString& string) { return !(string == text); }
    ///@}

private:
    bool reserve(int capacity);
    void append(const char* text, int count);

    char* buffer_;   // null while the string has never held a character
    int capacity_;   // characters the buffer holds, its NUL included
    int growBy_;
};

/// A writable, NUL-terminated copy of a string's text, for handing it to a C
/// interface. Belongs to one thread at a time.
class KELM_API OrvGenericString {
public:
    /// Copies the text; when memory runs out the copy is "".
    explicit OrvGenericString(const OrvString& text);
    /// Frees the copy.
    virtual ~OrvGenericString();
    /// Not copyable: the copy's buffer has one owner.
    OrvGenericString(const OrvGenericString&) = delete;
    /// Not assignable, for the same reason.
    OrvGenericString& operator=(const OrvGenericString&) = delete;

    /// The copy, NUL-terminated; valid until this object is destroyed.
    operator char*();

private:
    char* buffer_;
};
