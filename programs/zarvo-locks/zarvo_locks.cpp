// zarvo-locks [--json] [--clear] [NAME...]: the calling user's named
// objects, who owns each named mutex and how many processes hold each name,
// read from the shared-memory segments without taking, releasing or waiting
// for any of them; what processes that ended left behind, and with --clear
// its removal. zarvo-locks --waits: see waits_report.cpp.
#include "arguments.h"
#include "listing.h"
#include "waits_report.h"

#include <zarvo/platform/internal/wait_board_platform.h>

#include <zarvo/platform/posix/names/named_object.h>
#include <zarvo/platform/posix/names/named_segment.h>
#include <zarvo/platform/posix/names/page_format.h>
#include <zarvo/platform/posix/names/page_view.h>

#include <dirent.h>
#include <sys/stat.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zarvo_posix::Leftover;
using zarvo_posix::SegmentKind;
using zarvo_posix::SegmentLook;
using zarvo_posix::SegmentSnapshot;

const char kHelp[] =
    "Usage: zarvo-locks [--json] [--clear] [NAME...]\n"
    "       zarvo-locks --waits [--json] [PID...]\n"
    "\n"
    "Lists the named objects of the calling user that Zarvo programs share, one\n"
    "line each: its kind, whether it is free or owned, the owner's process and\n"
    "thread id and recursion count, whether it is abandoned (its owner ended\n"
    "holding it and nobody has taken it since), how many processes hold a\n"
    "handle to it, and its name. With names, only those. A segment that is\n"
    "changing at that moment is shown as busy. Only named mutexes have an owner;\n"
    "events and semaphores show their name and holders.\n"
    "\n"
    "It only reads: it never takes, releases or removes an object and never\n"
    "waits for one. It reads the segments with read calls, never through a\n"
    "mapping, so a file cut short meanwhile is only skipped. Segments of\n"
    "another user, files that are not the library's and damaged segments are\n"
    "skipped with a note on standard error. What processes that ended left\n"
    "behind (the segment of a name whose holders all ended, a segment that\n"
    "its maker never finished) gets a note \"left by processes that ended\".\n"
    "\n"
    "  --json   print a JSON array of objects with the fields name, kind, state\n"
    "           (\"free\", \"owned\", \"busy\" or null), ownerPid, ownerTid, count,\n"
    "           abandoned and holders (null where not known). Names are bytes:\n"
    "           valid UTF-8 is copied as it is, and every other byte, as a name\n"
    "           in an ANSI code page has them, is escaped as \\u00XX with the\n"
    "           byte's value (\"caf\\u00e9\" for CP-1252 \"caf\" and 0xE9)\n"
    "  --clear  remove what processes that ended left behind, and say so; a\n"
    "           file of another user, one that is not the library's, or one\n"
    "           that a running process holds or is changing is never removed\n"
    "  --waits  list instead every thread of the user's processes that sleeps in\n"
    "           an unbounded or multiple wait of the library: process, thread\n"
    "           and its name (the kernel's: an OrvThread's own name, else the\n"
    "           one it inherited), the wait (one, any, all), the object's kind\n"
    "           and name, for how long, an owned object's owner; below it where\n"
    "           the program called the wait (function and line with debug\n"
    "           information, else module+offset) and what the thread owns;\n"
    "           then each cycle as DEADLOCK, each chain that nobody can end as\n"
    "           BLOCKED (threads at the head of one chain on one line), and\n"
    "           each damaged or full board as NOTE. Every board is read; PIDs\n"
    "           choose what is shown: their waits, the cycles through them\n"
    "           into any process, and the chains through them. A cycle is shown\n"
    "           only when two readings a tenth of a second apart agree. With\n"
    "           --json, one object {\"waits\", \"cycles\", \"blocked\", \"notes\"}\n"
    "           (see the manual page). Names show a control character as\n"
    "           \\xXX. Refused with --clear\n"
    "  --help   print this text\n"
    "\n"
    "Exit status: 0 when it listed, 1 when it could not read the shared-memory\n"
    "folder, 2 for a bad argument, 3 (--waits) when a cycle was found (with\n"
    "PIDs, one through them).\n";

struct Shown {
    std::string name;
    SegmentSnapshot snapshot;
};

// The name as a program gives it: "Local\" is the default and left out.
std::string displayName(const std::string& key) {
    return (key[0] == 'G' ? "Global\\" : "") + key.substr(2);
}

const char* kindText(SegmentKind kind) {
    switch (kind) {
    case SegmentKind::Mutex: return "mutex";
    case SegmentKind::Event: return "event";
    case SegmentKind::Semaphore: return "semaphore";
    }
    return "?";
}

const char* stateText(const SegmentSnapshot& snapshot) {
    if (snapshot.busy) return "busy";
    if (snapshot.kind != SegmentKind::Mutex) return nullptr;
    return snapshot.owned ? "owned" : "free";
}

void note(const std::string& file, const char* why) {
    std::fprintf(stderr, "zarvo-locks: skipped %s: %s\n", file.c_str(), why);
}

// Looks at one segment file; notes why when it is skipped.
SegmentLook look(const std::string& file, Shown& shown) {
    SegmentLook result = zarvo_posix::lookAtSegment(file, shown.snapshot);
    switch (result) {
    case SegmentLook::Read: shown.name = displayName(shown.snapshot.key); break;
    case SegmentLook::Gone: break;
    case SegmentLook::OtherUser: note(file, "it belongs to another user or others may open it"); break;
    case SegmentLook::NotLibrarys: note(file, "not a segment of this version of the library"); break;
    case SegmentLook::Damaged: note(file, "the segment is damaged"); break;
    }
    return result;
}

bool clearing = false;

// A file that look() found gone or that is being made: says whether a
// process that ended left it, and removes it with --clear.
void reportLeftover(const std::string& file) {
    const Leftover found = zarvo_posix::reclaimLeftover(file, clearing);
    if (found == Leftover::None) return;
    std::fprintf(stderr, "zarvo-locks: %s %s: left by processes that ended%s\n", clearing ? "removed" : "found",
                 file.c_str(), found == Leftover::Partial ? " (never finished)" : "");
}

bool isHexDigest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Every segment of the folder; false when the folder cannot be read.
bool lookAtFolder(std::vector<Shown>& shown) {
    DIR* folder = opendir(zarvo_posix::kSharedMemoryFolder);
    if (!folder) return false;
    const std::string mine = "zarvo-" + std::to_string(geteuid()) + "-";
    std::vector<std::string> files;
    while (dirent* entry = readdir(folder)) {
        const std::string component = entry->d_name;
        if (component.compare(0, 6, "zarvo-") != 0) continue;
        const std::string file = std::string(zarvo_posix::kSharedMemoryFolder) + "/" + component;
        if (component.compare(0, mine.size(), mine) != 0) {
            note(file, "it belongs to another user");
        } else if (component.compare(mine.size(), 6, "waits-") == 0) {
            continue;  // a wait board, which --waits reads
        } else if (component.compare(mine.size(), 4, "new-") == 0) {
            reportLeftover(file);  // a segment being made, or left half-made
        } else if (!isHexDigest(component.substr(mine.size()))) {
            note(file, "not a segment of the library");
        } else {
            files.push_back(file);
        }
    }
    closedir(folder);
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
        Shown one;
        const SegmentLook result = look(file, one);
        if (result == SegmentLook::Read) shown.push_back(one);
        if (result == SegmentLook::Gone) reportLeftover(file);
    }
    std::sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) { return a.name < b.name; });
    return true;
}

ListedObject listed(const Shown& one) {
    const SegmentSnapshot& s = one.snapshot;
    ListedObject row;
    row.name = one.name;
    row.kind = kindText(s.kind);
    row.state = stateText(s);
    row.ownerKnown = row.countKnown = s.owned;
    row.ownerPid = s.ownerPid;
    row.ownerTid = s.ownerTid;
    row.count = static_cast<long>(s.count);
    row.abandonedKnown = !s.busy && s.kind == SegmentKind::Mutex;
    row.abandoned = s.abandoned;
    row.holdersKnown = !s.busy;
    row.holders = s.nameHolders;
    return row;
}

}  // namespace

bool boardsReadable() {
    if (DIR* folder = opendir(zarvo_posix::kSharedMemoryFolder)) {
        closedir(folder);
        return true;
    }
    std::fprintf(stderr, "zarvo-locks: cannot read %s: %s\n", zarvo_posix::kSharedMemoryFolder, std::strerror(errno));
    return false;
}

bool hasWaitBoard(int32_t pid) { return zarvo_internal::waitBoardNamed(pid); }

int main(int argc, char** argv) {
    Arguments arguments;
    const int status = readArguments(argc, argv, kHelp, arguments);
    if (status >= 0) return status;
    clearing = arguments.clear;
    const bool json = arguments.json;
    const std::vector<std::string>& names = arguments.words;
    if (arguments.waits) return runWaitsReport({json, clearing, names});
    std::vector<Shown> shown;
    if (names.empty()) {
        if (!lookAtFolder(shown)) {
            std::fprintf(stderr, "zarvo-locks: cannot read %s: %s\n", zarvo_posix::kSharedMemoryFolder,
                         std::strerror(errno));
            return 1;
        }
    } else {
        for (const std::string& name : names) {
            std::string path;
            if (!zarvo_posix::namedObjectPath(name.c_str(), path)) {
                std::fprintf(stderr, "zarvo-locks: not an object name: %s\n", name.c_str());
                return 2;
            }
            Shown one;
            const std::string file = std::string(zarvo_posix::kSharedMemoryFolder) + path;
            SegmentLook result = look(file, one);
            if (result == SegmentLook::Read) shown.push_back(one);
            if (result == SegmentLook::Gone) {
                std::fprintf(stderr, "zarvo-locks: no object of that name: %s\n", name.c_str());
                reportLeftover(file);
            }
        }
    }
    std::vector<ListedObject> rows;
    for (const Shown& one : shown) rows.push_back(listed(one));
    if (json) {
        printListingJson(rows);
    } else {
        printListing(rows);
    }
    return 0;
}
