// The --waits report of zarvo-locks (waits_report.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct WaitsOptions {
    bool json = false;
    bool clear = false;  // refused: --waits only reads
    std::vector<std::string> pids;
};

// Prints the report; the exit status: 0, 1 when the place of the boards
// cannot be read, 2 for a bad process id or --clear, 3 when a cycle was
// found (with PIDs, one through any of them).
int runWaitsReport(const WaitsOptions& options);

// Whether the place where the back end keeps the boards can be read; says
// why not on standard error. Each back end's zarvo-locks defines it.
bool boardsReadable();
// Whether the process has a wait board of the calling user; defined the same
// way.
bool hasWaitBoard(int32_t pid);
