// zarvo-locks --waits [--json] [PID...]: every thread of the user's
// processes that sleeps in an unbounded or multiple wait of the library,
// what it waits for, where, what it owns and who owns what it waits for,
// and the cycles among them, read from the processes' wait boards. Every
// board is read, so that a cycle or a chain is followed into processes that
// were not named; the PIDs choose what is shown.
#include "waits_report.h"

#include "code_sites.h"

#include <zarvo/core/internal/wait_report.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

int runWaitsReport(const WaitsOptions& options) {
    if (options.clear) {
        std::fprintf(stderr, "zarvo-locks: --clear does not go with --waits, which only reads\n");
        return 2;
    }
    std::vector<int32_t> pids;
    for (const std::string& argument : options.pids) {
        char* end = nullptr;
        const long pid = std::strtol(argument.c_str(), &end, 10);
        if (argument.empty() || *end != '\0' || pid <= 0 || pid > 0x7fffffff) {
            std::fprintf(stderr, "zarvo-locks: not a process id: %s\n", argument.c_str());
            return 2;
        }
        pids.push_back(static_cast<int32_t>(pid));
    }
    if (!boardsReadable()) return 1;
    for (int32_t pid : pids) {
        if (!hasWaitBoard(pid)) {
            std::fprintf(stderr,
                         "zarvo-locks: process %d has no wait board of this user (it does not run, or no thread "
                         "of it has slept in a wait of the library)\n",
                         static_cast<int>(pid));
        }
    }
    zarvo_board::Cycles cycles;
    const zarvo_board::Reading reading = zarvo_board::readAgreed({}, cycles);
    CodeSites sites;
    zarvo_board::ReportOptions report;
    report.pids = pids;
    report.siteText = [&sites](int32_t pid, uint64_t address) { return sites.describe(pid, address); };
    const std::string text = options.json ? zarvo_board::jsonReport(reading, cycles, report)
                                          : zarvo_board::textReport(reading, cycles, report);
    std::fputs(text.c_str(), stdout);
    if (options.json) {
        for (const zarvo_board::BoardNote& note : reading.notes)
            if (report.pids.empty() || note.pid == 0 || std::find(pids.begin(), pids.end(), note.pid) != pids.end())
                std::fprintf(stderr, "zarvo-locks: %s\n", zarvo_board::noteText(note).c_str());
    }
    return zarvo_board::cyclesShown(cycles, report).empty() ? 0 : 3;
}
