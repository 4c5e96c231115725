// zarvo-locks --waits [--json] [PID...]: every thread of the user's
// processes (or of the processes given) that sleeps in an unbounded or
// multiple wait of the library, what it waits for and who owns that, and
// the cycles among them, read from the processes' wait boards.
#include "waits_report.h"

#include <zarvo/core/internal/wait_board.h>

#include <cstdio>
#include <cstdlib>

int runWaitsReport(bool json, const std::vector<std::string>& arguments) {
    std::vector<int32_t> pids;
    for (const std::string& argument : arguments) {
        char* end = nullptr;
        const long pid = std::strtol(argument.c_str(), &end, 10);
        if (argument.empty() || *end != '\0' || pid <= 0 || pid > 0x7fffffff) {
            std::fprintf(stderr, "zarvo-locks: not a process id: %s\n", argument.c_str());
            return 2;
        }
        pids.push_back(static_cast<int32_t>(pid));
    }
    if (!boardsReadable()) return 1;
    std::vector<std::vector<zarvo_board::CycleMember>> cycles;
    const zarvo_board::Reading reading = zarvo_board::readAgreed(pids, cycles);
    const std::string report = json ? zarvo_board::jsonReport(reading, cycles) : zarvo_board::textReport(reading, cycles);
    std::fputs(report.c_str(), stdout);
    if (json) {
        for (const zarvo_board::BoardNote& note : reading.notes)
            std::fprintf(stderr, "zarvo-locks: %s\n", zarvo_board::noteText(note).c_str());
    }
    return cycles.empty() ? 0 : 3;
}
