// The name files that say where each process's wait board is: one small
// file of the shared-memory folder per board, "zarvo-<uid>-waits-<pid>-<16
// hex digits>", mode 0600, written under a draft name and linked into place
// whole under fresh random bits, so that nobody can take a board's name in
// advance and no reader sees one half written. Readers look at a name only
// after an lstat finds it a private regular file of the user of the right
// size; names of ended processes are removed by whoever finds them.
#pragma once

#include <zarvo/core/internal/wait_board.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarvo_posix {

// What a board's name file holds.
struct BoardName {
    uint32_t magic;
    uint32_t layout;  // the board's
    int32_t pid;
    int32_t descriptor;  // the board's, in its process
    uint64_t identity;   // the process's, as the holder tables record it
    uint64_t reserved;
};
static_assert(sizeof(BoardName) == 32, "the name file's layout");

std::string boardPrefix();
std::string folderFile(const std::string& component);

// A name file's process id, or 0 for a name that is not a board's.
pid_t pidOfName(const char* component, const std::string& prefix);
// Whether no process at all has the id.
bool noProcess(pid_t pid);

enum class NameLook { Live, Ended, Refused, Foreign, Damaged, Gone };

// Reads a board's name file after an lstat that finds it a regular file of
// the user of the right size (nothing else is opened), removing it when its
// process has ended.
NameLook lookAtName(const std::string& file, pid_t pid, BoardName& name);

// The name files of the folder: their components and process ids, in the
// order of the ids.
struct NameEntry {
    std::string component;
    pid_t pid;
};
std::vector<NameEntry> boardNames();

// Removes a bounded number of names (and drafts) that processes which ended
// left, never `self`'s.
void reclaimEndedBoards(pid_t self);

// Writes the name file of the board `descriptor` of `pid` under fresh random
// bits and copies its path into `named` (of `namedSize` bytes); false when
// none could be made.
bool nameBoard(pid_t pid, int descriptor, char* named, size_t namedSize);

}  // namespace zarvo_posix
