#include <kelm/orv_string.h>

#include <stdio.h>
#include <string.h>

#include <new>

namespace {

char emptyText[1] = {'\0'};

int textLength(const char* text) { return text ? static_cast<int>(strlen(text)) : 0; }

}  // namespace

OrvString::OrvString() : buffer_(nullptr), capacity_(0), growBy_(16) {}

OrvString::OrvString(const char* text) : OrvString() { append(text, textLength(text)); }

OrvString::OrvString(const OrvString& other) : OrvString() {
    const char* text = other;
    append(text, textLength(text));
}

OrvString::OrvString(int capacity, int growBy) : OrvString() {
    if (growBy > 0) growBy_ = growBy;
    reserve(capacity);
}

OrvString::~OrvString() { delete[] buffer_; }

OrvString& OrvString::operator=(const OrvString& other) {
    if (this != &other) *this = static_cast<const char*>(other);
    return *this;
}

OrvString& OrvString::operator=(const char* text) {
    // The source may live inside our own buffer, so copy before dropping it.
    OrvString copy(text);
    char* old = buffer_;
    buffer_ = copy.buffer_;
    capacity_ = copy.capacity_;
    copy.buffer_ = old;
    return *this;
}

OrvString::operator const char*() const { return buffer_ ? buffer_ : emptyText; }

OrvString::operator char*() {
    if (!buffer_ && !reserve(1)) return emptyText;
    return buffer_;
}

void OrvString::resize(int capacity) { reserve(capacity); }

int OrvString::length() const { return textLength(buffer_); }

int OrvString::capacity() const { return capacity_; }

OrvString OrvString::operator+(const OrvString& right) const {
    OrvString result(*this);
    result += right;
    return result;
}

OrvString OrvString::operator+(const char* right) const {
    OrvString result(*this);
    result += right;
    return result;
}

OrvString& OrvString::operator+=(const OrvString& right) {
    if (&right == this) {
        OrvString copy(right);
        return *this += copy;
    }
    const char* text = right;
    append(text, textLength(text));
    return *this;
}

OrvString& OrvString::operator+=(const char* right) {
    if (right && buffer_ && right >= buffer_ && right < buffer_ + capacity_) {
        OrvString copy(right);
        return *this += copy;
    }
    append(right, textLength(right));
    return *this;
}

OrvString& OrvString::operator+=(int number) {
    char digits[16];
    int count = snprintf(digits, sizeof digits, "%d", number);
    append(digits, count);
    return *this;
}

bool OrvString::operator==(const OrvString& other) const {
    return strcmp(static_cast<const char*>(*this), static_cast<const char*>(other)) == 0;
}

bool OrvString::operator==(const char* text) const {
    return strcmp(static_cast<const char*>(*this), text ? text : "") == 0;
}

bool OrvString::reserve(int capacity) {
    if (capacity <= capacity_) return true;
    char* grown = new (std::nothrow) char[static_cast<size_t>(capacity)];
    if (!grown) return false;
    int used = length();
    if (buffer_) memcpy(grown, buffer_, static_cast<size_t>(used));
    grown[used] = '\0';
    delete[] buffer_;
    buffer_ = grown;
    capacity_ = capacity;
    return true;
}

void OrvString::append(const char* text, int count) {
    if (count <= 0) {
        return;
    }
    int used = length();
    int needed = used + count + 1;
    if (needed > capacity_) {
        int grown = capacity_ + growBy_;
        if (grown < needed) grown = needed;
        if (!reserve(grown) && !reserve(needed)) return;
    }
    memcpy(buffer_ + used, text, static_cast<size_t>(count));
    buffer_[used + count] = '\0';
}

OrvGenericString::OrvGenericString(const OrvString& text) : buffer_(nullptr) {
    const char* source = text;
    size_t size = strlen(source) + 1;
    buffer_ = new (std::nothrow) char[size];
    if (buffer_) memcpy(buffer_, source, size);
}

OrvGenericString::~OrvGenericString() { delete[] buffer_; }

OrvGenericString::operator char*() { return buffer_ ? buffer_ : emptyText; }
