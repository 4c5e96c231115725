// The --waits report of zarvo-locks (waits_report.cpp).
#pragma once

#include <string>
#include <vector>

// Prints the report; the exit status: 0, 1 when the place of the boards
// cannot be read, 2 for a bad process id, 3 when a cycle was found.
int runWaitsReport(bool json, const std::vector<std::string>& pids);

// Whether the place where the back end keeps the boards can be read; says
// why not on standard error. Each back end's zarvo-locks defines it.
bool boardsReadable();
