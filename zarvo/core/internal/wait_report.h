// The texts made of a reading of the wait boards: the report of
// OrvSyncObject::getWaitReport() and zarvo-locks --waits, its JSON form, and
// the graph file of a deadlock. Internal to the library and zarvo-locks.
//
// Every name that a report shows comes from another process's memory and
// may hold any bytes: the text forms show a control character (C1 ones
// included) as \xNN, so no name can end a line or forge one, and JSON
// escapes them and every byte of no valid UTF-8 sequence, so that its output
// is always valid UTF-8.
#pragma once

#include <zarvo/core/internal/wait_board.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zarvo_board {

const char* kindText(uint32_t kind);
const char* waitTypeText(uint32_t type);
// "write", "read" or "write-after-readers"; null for a wait of no access.
const char* accessText(uint32_t access);

// A name's bytes as a text line may show them: other bytes of no UTF-8
// sequence stay, as a name in an ANSI code page has them.
std::string textSafe(const std::string& bytes);
// A JSON string of a name's bytes: valid UTF-8 as it is, any other byte as
// the code point of its value ("caf\u00e9" for CP-1252 "caf" and 0xE9).
std::string jsonString(const std::string& bytes);

using Cycles = std::vector<std::vector<CycleMember>>;

struct ReportOptions {
    // Only the waits of these processes, of the cycles through them and of
    // the chains through them; every wait when empty.
    std::vector<int32_t> pids;
    // Names the code at a wait's site in its process: "" for none, when the
    // address is shown in hex. Unset: module and offset where the back end
    // knows them.
    std::function<std::string(int32_t pid, uint64_t address)> siteText;
};

// The cycles that `options` shows: those through its processes.
Cycles cyclesShown(const Cycles& cycles, const ReportOptions& options);

// The report: one line per object of each sleeping wait, with the wait's
// site and what its thread owns on lines below; then one line per cycle
// ("DEADLOCK: ...") and per chain that ends in an object nobody owns
// ("BLOCKED: ...", the threads that wait at the head of the same chain on
// one line with their count), and one per note on a board ("NOTE: ...").
std::string textReport(const Reading& reading, const Cycles& cycles, const ReportOptions& options = {});
// {"waits": [...], "cycles": [...], "blocked": [...], "notes": [...]}
std::string jsonReport(const Reading& reading, const Cycles& cycles, const ReportOptions& options = {});
// The graph file's text: each cycle with its members' process and thread ids.
std::string graphText(const Reading& reading, const Cycles& cycles, const ReportOptions& options = {});

}  // namespace zarvo_board
