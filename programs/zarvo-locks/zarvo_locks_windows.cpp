// zarvo-locks.exe [--json] [NAME...]: the named mutexes of the session,
// their state as the kernel tells it (free or owned, recursion, abandoned,
// handle count) through handles that may only query them, and the owner's
// process and thread as the wait boards of the session's Zarvo processes
// tell it, since the kernel does not. zarvo-locks --waits: see
// waits_report.cpp.
#include "arguments.h"
#include "listing.h"
#include "waits_report.h"

#include <zarvo/platform/windows/board_section.h>
#include <zarvo/platform/windows/nt_objects.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using zarvo_windows::MutantQuery;
using zarvo_windows::MutantState;

// Lists the named mutexes of the session by joining two sources. main gathers the names, from the
// object directory or from the arguments, and asks the kernel for the state of each one; then
// readNamedHolders collects owners from the wait boards. listed() joins the two through the key
// that keyOf makes of the full kernel name, and the rows are sorted and printed. The state and the
// owner are read at different moments, so an owner can have changed in between.
const char kHelp[] =
    "Usage: zarvo-locks [--json] [NAME...]\n"
    "       zarvo-locks --waits [--json] [PID...]\n"
    "\n"
    "Lists the named mutexes of the session (the \"Local\\\" names), one line\n"
    "each: whether it is free or owned, the owner's process and thread id and\n"
    "recursion count, whether it is abandoned (its owner ended holding it and\n"
    "nobody has taken it since), how many handles are open to it, and its\n"
    "name. With names, only those (\"Global\\\" names too). The kernel gives the\n"
    "state, the count and the handles; the owner comes from the wait boards\n"
    "of the session's Zarvo processes, so the owner of a mutex that a program\n"
    "without Zarvo holds is shown as -.\n"
    "\n"
    "It only reads: each mutex is opened with the right to query its state\n"
    "alone, which can neither take nor release it, and never waited for.\n"
    "\n"
    "  --json   print a JSON array of objects with the fields name, kind, state\n"
    "           (\"free\" or \"owned\"), ownerPid, ownerTid, count, abandoned and\n"
    "           holders (the handle count; null where not known), names in\n"
    "           UTF-8\n"
    "  --clear  accepted for the Linux form's sake: the kernel removes what\n"
    "           ended processes held, so there is nothing to clear (refused\n"
    "           with --waits, as on Linux)\n"
    "  --waits  list instead every thread of the session's Zarvo processes\n"
    "           that sleeps in an unbounded or multiple wait of the library:\n"
    "           process, thread and its description (an OrvThread's own name),\n"
    "           the wait (one, any, all), the object's kind and name, for how\n"
    "           long, an owned object's owner; below it where the program\n"
    "           called the wait (module+offset) and what the thread owns; then\n"
    "           each cycle as DEADLOCK, each chain that nobody can end as\n"
    "           BLOCKED (threads at the head of one chain on one line), and\n"
    "           each damaged or full board as NOTE. Every board is read; PIDs\n"
    "           choose what is shown: their waits, the cycles through them\n"
    "           into any process, and the chains through them. A cycle is\n"
    "           shown only when two readings a tenth of a second apart agree.\n"
    "           With --json, one object {\"waits\", \"cycles\", \"blocked\",\n"
    "           \"notes\"}. Names show a control character as \\xXX\n"
    "  --help   print this text\n"
    "\n"
    "Exit status: 0 when it listed, 1 when it could not read the session's\n"
    "object directory, 2 for a bad argument, 3 (--waits) when a cycle was\n"
    "found (with PIDs, one through them).\n";

struct Holder {
    int32_t pid;
    int32_t tid;
    uint32_t count;
};

// Who holds each named mutex, by key, as the boards of the session tell;
// adds to `holders`.
void readNamedHolders(std::map<uint64_t, Holder>& holders) {
    std::vector<uint32_t> pids;
    zarvo_windows::boardProcessIds(pids);
    zarvo_windows::BoardReading reading;
    // One reading is passed for all processes and gone through once they have been read.
    for (uint32_t pid : pids) zarvo_windows::readProcessBoard(pid, reading);
    for (const zarvo_windows::HeldThread& thread : reading.held) {
        // Only the first `shown` entries of the array are used, so the loop goes by that number
        // and not by the array's size.
        for (uint32_t i = 0; i < thread.payload.shown; ++i) {
            const zarvo_board::OwnedObject& owned = thread.payload.owned[i];
            // Objects without a name are left out, since the listing has no row for them. For a
            // key that is there already the later entry replaces the earlier one, also when the
            // earlier came from a previous walk.
            if (owned.key.named) holders[owned.key.value] = {thread.pid, thread.tid, owned.count};
        }
    }
}

// Directory and name are kept apart because the directory decides the prefix shown, while the key
// needs both joined.
struct Named {
    std::wstring directory;
    std::wstring name;
    std::string shown;  // as the listing shows it
};

// An owner is found only when this value equals the key in a board, so the full path must be built
// the same way for each mutex: "\BaseNamedObjects" and "m" give "\BaseNamedObjects\m".
uint64_t keyOf(const Named& mutex) { return zarvo_windows::kernelNameKey(mutex.directory + L"\\" + mutex.name); }

ListedObject listed(const Named& mutex, const MutantState& state, const std::map<uint64_t, Holder>& holders,
                    bool json) {
    ListedObject row;
    // JSON output needs UTF-8, while the table uses the ANSI code page, the one in which names are
    // given as arguments.
    row.name = json ? zarvo_windows::utf8Text(mutex.name) : zarvo_windows::ansiText(mutex.name);
    // The prefix depends on the directory alone. Where the session's own directory is the one a
    // "Global\" name was given, the two compare equal and no prefix is shown.
    if (mutex.directory != zarvo_windows::sessionObjectDirectory()) row.name = "Global\\" + row.name;
    row.kind = "mutex";
    row.state = state.owned ? "owned" : "free";
    row.countKnown = state.owned;
    row.count = static_cast<long>(state.recursion);
    row.abandonedKnown = true;
    row.abandoned = state.abandoned;
    row.holdersKnown = true;
    row.holders = static_cast<long>(state.handles);
    // Looking up the owner only for an owned mutex keeps a board entry read at another moment from
    // giving a free mutex an owner. When no board names the owner, ownerKnown stays false and a
    // dash or null is printed.
    if (state.owned) {
        const auto found = holders.find(keyOf(mutex));
        if (found != holders.end()) {
            row.ownerKnown = true;
            row.ownerPid = found->second.pid;
            row.ownerTid = found->second.tid;
        }
    }
    return row;
}

// A name as a program gives it to CreateMutexA: "Local\" is the default,
// "Global\" the directory of the whole machine.
bool namedFromArgument(const std::string& argument, Named& named) {
    std::string rest = argument;
    named.directory = zarvo_windows::sessionObjectDirectory();
    // Only one prefix is taken off, and its case must match. A backslash that is still there
    // afterwards is refused below, so "Local\a" becomes "a", while "Local\Global\a" and "Other\a"
    // are not accepted.
    if (rest.compare(0, 6, "Local\\") == 0) {
        rest = rest.substr(6);
    } else if (rest.compare(0, 7, "Global\\") == 0) {
        rest = rest.substr(7);
        named.directory = L"\\BaseNamedObjects";
    }
    // This also refuses a bare "Local\" or "Global\", which leaves an empty name.
    if (rest.empty() || rest.find('\\') != std::string::npos) return false;
    const int length = static_cast<int>(rest.size());
    // The first call only asks for the length. Because the byte count is given, no terminator is
    // counted: four bytes in a single-byte code page give four units, and the second call fills
    // exactly those.
    const int units = MultiByteToWideChar(CP_ACP, 0, rest.data(), length, nullptr, 0);
    if (units <= 0) return false;
    named.name.assign(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_ACP, 0, rest.data(), length, &named.name[0], units);
    return true;
}

}  // namespace

bool boardsReadable() {
    std::vector<zarvo_windows::DirectoryEntry> entries;
    // The entries are not used; that the directory can be listed is the whole test.
    if (zarvo_windows::listObjectDirectory(zarvo_windows::sessionObjectDirectory(), entries)) return true;
    std::fprintf(stderr, "zarvo-locks: cannot read the object directory %s\n",
                 zarvo_windows::utf8Text(zarvo_windows::sessionObjectDirectory()).c_str());
    return false;
}

bool hasWaitBoard(int32_t pid) {
    std::vector<uint32_t> pids;
    // When the process ids cannot be listed, the answer is the same as for a process without a
    // board.
    return zarvo_windows::boardProcessIds(pids) &&
           std::find(pids.begin(), pids.end(), static_cast<uint32_t>(pid)) != pids.end();
}

int main(int argc, char** argv) {
    // --clear has nothing to do here: nothing outlives its processes.
    Arguments arguments;
    const int status = readArguments(argc, argv, kHelp, arguments);
    if (status >= 0) return status;
    const bool json = arguments.json;
    const std::vector<std::string>& names = arguments.words;
    zarvo_windows::nameOtherProcessesThreads();
    // The clear flag is passed on only so that it is refused together with --waits; without
    // --waits it is ignored.
    if (arguments.waits) return runWaitsReport({json, arguments.clear, names});
    std::vector<Named> wanted;
    if (names.empty()) {
        const std::wstring directory = zarvo_windows::sessionObjectDirectory();
        std::vector<zarvo_windows::DirectoryEntry> entries;
        if (!zarvo_windows::listObjectDirectory(directory, entries)) {
            // Called for its message on standard error; its result is not needed, as the run ends
            // with 1 either way.
            boardsReadable();
            return 1;
        }
        // "Mutant" is the kernel's type name for a mutex; entries of other types in the directory
        // are passed over.
        for (const zarvo_windows::DirectoryEntry& entry : entries)
            if (entry.type == L"Mutant") wanted.push_back({directory, entry.name, ""});
    } else {
        for (const std::string& name : names) {
            Named named;
            // All names are checked before the first mutex is queried, so a bad one ends the run
            // with nothing listed.
            if (!namedFromArgument(name, named)) {
                std::fprintf(stderr, "zarvo-locks: not an object name: %s\n", name.c_str());
                return 2;
            }
            wanted.push_back(named);
        }
    }
    std::vector<std::pair<Named, MutantState>> read;
    for (const Named& mutex : wanted) {
        MutantState state;
        const MutantQuery result = zarvo_windows::queryMutant(mutex.directory, mutex.name, state);
        if (result == MutantQuery::Read) {
            // Only mutexes that could be queried get a row. In a walk of the whole directory the
            // others are dropped silently, since a mutex can close after it was listed; one that
            // was asked for by name gets a message, and the exit status stays 0.
            read.push_back({mutex, state});
        } else if (!names.empty()) {
            std::fprintf(stderr, "zarvo-locks: %s: %s\n",
                         result == MutantQuery::Gone ? "no mutex of that name" : "cannot query the mutex",
                         zarvo_windows::utf8Text(mutex.name).c_str());
        }
    }
    // The object directory is walked an entry at a time by index, so a walk
    // while other processes make and close objects can pass over a board's
    // section: an owned mutex whose owner no board named has the boards
    // looked for again, a few times.
    std::map<uint64_t, Holder> holders;
    // The boards are read at least once, and the loop ends at the first walk after which each
    // owned mutex has a holder. A mutex held by a program without a board never gets one, so it
    // costs all four walks. Holders found in an earlier walk are kept.
    for (int walk = 0; walk < 4; ++walk) {
        readNamedHolders(holders);
        const bool ownerMissing = std::any_of(read.begin(), read.end(), [&](const std::pair<Named, MutantState>& m) {
            return m.second.owned && holders.find(keyOf(m.first)) == holders.end();
        });
        if (!ownerMissing) break;
    }
    std::vector<ListedObject> rows;
    for (const auto& mutex : read) rows.push_back(listed(mutex.first, mutex.second, holders, json));
    // The order is that of the bytes of the shown name, prefix included, so "Global\b" comes
    // before "a". It applies to names from the arguments too, whose order is not kept.
    std::sort(rows.begin(), rows.end(), [](const ListedObject& a, const ListedObject& b) { return a.name < b.name; });
    if (json) {
        printListingJson(rows);
    } else {
        printListing(rows);
    }
    return 0;
}
