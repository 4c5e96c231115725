// Helpers shared by the test suites; they rest on the standard library, not
// on the primitives under test.
#pragma once

#include <string>

namespace zarvo_test {

// True when the suite runs under Wine rather than on real Windows or Linux.
bool runningUnderWine();

}  // namespace zarvo_test
