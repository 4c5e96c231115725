// Helpers shared by the test suites; they rest on the standard library, not
// on the primitives under test.
#pragma once

#include <zarvo/platform/platform.h>

#include <string>

namespace zarvo_test {

// What the library's waits return when the time runs out: WAIT_TIMEOUT, as
// the int of the Orv* calls.
constexpr int kTimeout = static_cast<int>(WAIT_TIMEOUT);

// True when the suite runs under Wine rather than on real Windows or Linux.
bool runningUnderWine();

// A name for a named object or segment that no other process, and no other
// suite that picks its own `prefix`, uses at the same time:
// "<prefix>-<stem>-<process id>".
std::string uniqueName(const std::string& prefix, const std::string& stem);

// Calendar components as a SYSTEMTIME, the day of the week left 0.
inline SYSTEMTIME systemTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                             int millis = 0) {
    SYSTEMTIME time = {};
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    time.wHour = static_cast<WORD>(hour);
    time.wMinute = static_cast<WORD>(minute);
    time.wSecond = static_cast<WORD>(second);
    time.wMilliseconds = static_cast<WORD>(millis);
    return time;
}

}  // namespace zarvo_test
