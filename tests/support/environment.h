// The process environment for the time and locale suites, on both back ends.
#pragma once

#include <string>

namespace zarvo_test {

// The variable's value; "" when it is not set.
std::string environmentValue(const char* name);

// Sets a variable for the rest of the scope, or removes it when `value` is
// null, and puts back what was there before.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::string previous_;
    bool wasSet_;
};

// True on the Windows back end. There the user's locale and time zone are
// settled when the process starts (under Wine: from LANG, LC_ALL and TZ of
// the Unix environment), so a suite cannot change them by changing its own
// environment; the Linux layer reads them at every call.
bool windowsBackEnd();

// The user's locale name as the C library resolves it for dates: the first
// of LC_ALL, LC_TIME and LANG that is set and not empty, else "C".
std::string userLocaleName();

}  // namespace zarvo_test
