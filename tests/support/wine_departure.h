// Checks where Wine is known to depart from Windows, kept running under Wine
// (as Wine's own todo_wine) rather than skipped, so that the day Wine comes to
// behave as Windows does shows.
#pragma once

#include <functional>

namespace zarvo_test {

// Runs `checks`. On Windows and on the Linux layer they are ordinary checks.
// Under Wine their failures are the known departure `departure` describes:
// printed, and the test goes on. Should they all pass under Wine, the test
// fails, saying that the checks can become ordinary ones.
void wineDeparture(const char* departure, const std::function<void()>& checks);

}  // namespace zarvo_test
