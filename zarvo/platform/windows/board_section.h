// The wait board of a process on Windows: the section
// "Local\zarvo-waits-<pid>" of the session, which only its user may open,
// made when the process first needs it and kept open until the process ends;
// the kernel removes it with its last handle, so nothing is left to sweep.
// It holds the board of wait_board.h and, after it, what the kernel does not
// tell: the mutexes that each thread of the process holds, written by the
// thread as it takes and gives them, so that a reader names the owner of a
// named mutex whether or not that owner sleeps. Named mutexes are keyed by
// their kernel name (nt_objects.h), local ones by their handle.
//
// A name that another process took first (or that cannot be made) leaves
// the process with a private board, which only the process itself reads;
// it says so once, on standard error and through OutputDebugStringA.
//
// Readers open other processes' sections read-only, check what they find
// (the mapped size, the header, the process id and its start time, which
// tells a live process from an earlier one with the same id) and copy
// records under their sequences; counts are bounded before use.
//
// The layout is the same in 32-bit and 64-bit processes: fixed-width fields
// only. Internal to the library and to zarvo-locks.
#pragma once

#include <zarvo/core/internal/wait_board.h>
#include <zarvo/platform/platform.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarvo_windows {

constexpr uint32_t kHeldMagic = 0x5a574831;
// Raised on every change of the held table's layout.
constexpr uint32_t kHeldLayout = 1;
constexpr uint32_t kHeldRecords = zarvo_board::kSlotCount;

// One thread's held mutexes: the first kOwnedShown, oldest first, each with
// its recursion count; `total` counts them all.
struct HeldPayload {
    uint32_t shown;
    uint32_t total;
    zarvo_board::OwnedObject owned[zarvo_board::kOwnedShown];
};
static_assert(sizeof(HeldPayload) % 8 == 0, "the payload is copied in words");
constexpr size_t kHeldWords = sizeof(HeldPayload) / 8;

// Written by its thread alone under the sequence (odd while it changes).
struct HeldRecord {
    std::atomic<uint32_t> sequence;
    std::atomic<int32_t> tid;  // 0: free
    std::atomic<uint64_t> words[kHeldWords];
};

struct HeldTable {
    std::atomic<uint32_t> magic;  // written last, once the table is whole
    uint32_t layout;
    uint32_t recordCount;
    uint32_t reserved;
    HeldRecord records[kHeldRecords];
};

struct BoardSection {
    zarvo_board::Board board;
    HeldTable held;
};
static_assert(offsetof(BoardSection, held) % 8 == 0, "the table's words are aligned");

// "zarvo-waits-": the section's name in the session's object directory is
// this and the process id in decimal.
extern const wchar_t kBoardSectionPrefix[];

// This process's board section, made on first use; null when neither a
// section nor private memory could be had.
BoardSection* ownBoardSection();

// Whether the process `pid` still runs and is the one that started at
// `startTime` (its creation FILETIME as 64 bits): ids are reused, and an
// ended process's id still opens for a moment.
bool processRuns(uint32_t pid, uint64_t startTime);

// One thread's held mutexes as a reader copied them.
struct HeldThread {
    int32_t pid = 0;
    int32_t tid = 0;
    HeldPayload payload{};
};

struct BoardReading {
    std::vector<zarvo_board::WaitRecord> waits;
    std::vector<HeldThread> held;
};

enum class BoardLook { Read, Gone, Damaged };

// Copies the board of `pid` (this process's own directly) into `out`. Gone:
// no board, or one whose process ended or is not the one that made it.
BoardLook readProcessBoard(uint32_t pid, BoardReading& out);

// The ids of the processes whose boards the session's directory lists, in
// increasing order; false when the directory cannot be read.
bool boardProcessIds(std::vector<uint32_t>& pids);

// The description of thread `tid` of process `pid` (SetThreadDescription),
// in UTF-8; "" when it has none or is not that process's.
std::string threadDescription(uint32_t pid, uint32_t tid);

// Whether readings in this process name the threads of other processes.
// zarvo-locks does; a program's own reports name its own threads alone,
// since asking for the description of a thread of a process that is being
// ended has made programs hang and crash under Wine. Off until set.
bool namesOtherProcessesThreads();
void nameOtherProcessesThreads();

// For tests, before the board is made: the start time that it records
// instead of the process's own.
void setBoardStartTimeForTests(uint64_t startTime);

}  // namespace zarvo_windows
