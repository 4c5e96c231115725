// The wait board: what each thread of a process that sleeps in one of the
// library's unbounded or multiple waits waits for, and what it owns while it
// sleeps, so that a reader (the process itself, or zarvo-locks in another
// process of the user) can name who waits for whom and find the cycles.
//
// One board per process, one slot per thread that has slept. A thread writes
// its own slot only: just before it sleeps and again when it wakes, under the
// slot's sequence (odd while it changes), so a reader copies a slot without
// taking anything and retries a copy that changed under it. The payload is
// kept in atomic words so that a copy in the same process is no data race.
// A wait that does not sleep never touches the board.
//
// A sleeping thread's own list of what it owns is the one reliable source of
// ownership: it cannot change while the thread sleeps. The owner that the
// waiter saw when it began is kept too, for owners that do not sleep.
//
// Internal to the library and to zarvo-locks, which reads the boards of
// other processes through the same layout. The layout is the same on every
// back end and word size (fixed-size fields, checked below), so a board
// written by a 32-bit process reads the same in a 64-bit one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zarvo_board {

constexpr uint32_t kBoardMagic = 0x5a574231;
// Raised on every change of the layout below.
constexpr uint32_t kBoardLayout = 3;
constexpr uint32_t kSlotCount = 1024;
// A multiple wait shows its first objects; the total is kept.
constexpr uint32_t kObjectsShown = 4;
constexpr uint32_t kOwnedShown = 16;
constexpr uint32_t kNameBytes = 64;

enum class Kind : uint32_t { Other = 0, Mutex, NamedMutex, CriticalSection, Event, Semaphore, Thread, ReadWriteSection };
enum class WaitType : uint32_t { One = 0, Any, All };
// How a wait for a read-write section means to enter it. A writer that
// holds the writer lock waits for the readers inside to leave, which no
// owner stands for.
enum class Access : uint32_t { None = 0, Write, Read, WriteAfterReaders };

// What the library's public wait entry tells of the wait besides its
// objects: the return address in its caller, and the access to a
// read-write section.
struct WaitSite {
    const void* address = nullptr;
    Access access = Access::None;
};

// The payload types are plain: a writer fills in what the counts cover
// and nothing else; readers start from zeros.
//
// Who an object is. A named mutex is the same object in every process: its
// key is a hash of its name. Any other object is its process's own.
struct ObjectKey {
    uint64_t value;
    uint32_t named;
    uint32_t reserved;
};

struct WaitedObject {
    uint32_t kind;
    // The owner that the waiter saw as it began (0: none seen).
    int32_t ownerPid;
    int32_t ownerTid;
    uint32_t access;  // an Access: what a read-write section is entered for
    ObjectKey key;
    // Zero-ended, cut at a character boundary.
    char name[kNameBytes];
};

struct OwnedObject {
    ObjectKey key;
    uint32_t count;
    uint32_t kind;  // a Kind, as the back end knows it; its name comes from its waiters
};
static_assert(sizeof(ObjectKey) == 16 && sizeof(WaitedObject) == 96 && sizeof(OwnedObject) == 24,
              "the board's layout is the same on every back end");

struct SlotPayload {
    uint32_t waiting;  // 0: the thread does not sleep in a wait now
    uint32_t serial;   // counts the slot's waits: tells one wait from the next
    uint32_t waitType;
    uint32_t objectTotal;
    uint32_t objectsShown;
    uint32_t ownedShown;
    uint64_t startMs;  // on the board clock, which every process shares
    // Where the wait was called: the return address of the library's public
    // wait entry in the caller's code (0: not known).
    uint64_t site;
    // The objects the thread owns, the first kOwnedShown taken of them shown.
    uint32_t ownedTotal;
    uint32_t reserved;
    WaitedObject objects[kObjectsShown];
    OwnedObject owned[kOwnedShown];
};
static_assert(sizeof(SlotPayload) % 8 == 0, "the payload is copied in words");
static_assert(offsetof(SlotPayload, startMs) == 24 && offsetof(SlotPayload, site) == 32 &&
                  offsetof(SlotPayload, ownedTotal) == 40 && offsetof(SlotPayload, objects) == 48 &&
                  offsetof(SlotPayload, owned) == 48 + 96 * kObjectsShown && sizeof(SlotPayload) == 816,
              "the board's layout is the same on every back end");
constexpr size_t kPayloadWords = sizeof(SlotPayload) / 8;

struct Slot {
    std::atomic<uint32_t> sequence;
    std::atomic<int32_t> tid;  // 0: free
    std::atomic<uint64_t> words[kPayloadWords];
};

// Copies the payload of a record that its thread writes under `sequence`
// (odd while it changes), retrying a copy that changed under it; false when
// every try met a change.
template <typename Payload, size_t Words>
bool copySequenced(const std::atomic<uint32_t>& sequence, const std::atomic<uint64_t> (&words)[Words],
                   Payload& payload) {
    static_assert(sizeof(Payload) == Words * 8, "the payload is the record's words");
    uint64_t copy[Words];
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint32_t before = sequence.load(std::memory_order_acquire);
        if (before & 1) continue;
        // Each word an acquire, so the sequence is read again after them all.
        for (size_t i = 0; i < Words; ++i) copy[i] = words[i].load(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) != before) continue;
        std::memcpy(&payload, copy, sizeof payload);
        return true;
    }
    return false;
}

struct Board {
    std::atomic<uint32_t> magic;  // written last, once the board is whole
    uint32_t layout;
    uint32_t size;
    int32_t pid;
    uint64_t startTime;  // the process's identity, as the platform tells it
    // Slots below this index have been claimed at some time; a reader copies
    // no further.
    std::atomic<uint32_t> slotsUsed;
    // Sleeps that found every slot taken, so went unlisted.
    std::atomic<uint32_t> unlisted;
    Slot slots[kSlotCount];
};
static_assert(sizeof(Slot) == 8 + sizeof(SlotPayload) && offsetof(Slot, words) == 8,
              "the board's layout is the same on every back end");
static_assert(offsetof(Board, slotsUsed) == 24 && offsetof(Board, slots) == 32 &&
                  sizeof(Board) == 32 + kSlotCount * sizeof(Slot),
              "the board's layout is the same on every back end");

// One sleeping wait as a reader copied it.
struct WaitRecord {
    int32_t pid = 0;
    int32_t tid = 0;
    std::string thread;
    SlotPayload payload{};
};

// Whether a board's header is whole and names process `pid`.
bool boardHeaderWhole(const Board& board, int32_t pid);
// A board read in place, as its writers change it, or a private copy of
// one that holds still.
enum class BoardCopy { Live, Private };
// Copies the waiting slots of `board` (its header checked first) into
// `out`; a slot that keeps changing is left out. False, with nothing added,
// when a slot holds what no writer writes: the board is damaged.
bool readBoard(const Board& board, std::vector<WaitRecord>& out, BoardCopy copy = BoardCopy::Live);

// The owner of one waited object as a reading resolves it.
struct Owner {
    bool known = false;
    int32_t pid = 0;
    int32_t tid = 0;
    uint32_t count = 0;  // 0: not known (the owner does not sleep)
};

struct CycleMember {
    int32_t pid;
    int32_t tid;
    std::string object;
};

// A board that a reading could not use, or whose sleeping threads were not
// all listed.
struct BoardNote {
    enum class What : uint32_t {
        Damaged,   // its board holds what no writer writes, or could not be read
        Skipped,   // a file of the user's named as its board is not a board
        Foreign,   // `count` files of other users named as boards (pid 0)
        Unlisted,  // `count` sleeps found every slot taken
    };
    int32_t pid;
    What what;
    uint32_t count;
};

struct Reading {
    std::vector<WaitRecord> waits;
    std::vector<BoardNote> notes;
    uint64_t nowMs = 0;
};

// Whether two keys, of objects of the processes pidA and pidB, are one object.
bool sameKey(const ObjectKey& a, int32_t pidA, const ObjectKey& b, int32_t pidB);
// Whether an object of the kind has an owner.
bool ownable(uint32_t kind);
// The sleeping wait of the thread, or null.
const WaitRecord* waitOf(const Reading& reading, int32_t pid, int32_t tid);
// The owner of every shown object of every wait, by the wait's index in the
// reading, for the price of one look at the reading: the thread that lists
// the object as owned, else (for an owner that runs, or sleeps with a full
// list) the owner the wait saw as it began; with the index of the owner's own
// sleeping wait (kNoWait: it does not sleep).
constexpr size_t kNoWait = static_cast<size_t>(-1);
struct ObjectOwners {
    Owner owner[kObjectsShown];
    size_t ownerWait[kObjectsShown];
};
std::vector<ObjectOwners> ownersOf(const Reading& reading);
// The cycles of waits for owned objects, each from its member with the
// lowest (pid, tid). A wait for any of several objects takes part in none.
std::vector<std::vector<CycleMember>> findCycles(const Reading& reading);
// The cycles of `later` whose every wait stood already in `earlier`.
std::vector<std::vector<CycleMember>> agreedCycles(const Reading& earlier, const Reading& later);
// Whether the cycle passes through the thread.
bool inCycle(const std::vector<CycleMember>& cycle, int32_t pid, int32_t tid);

// One line on a note, without its end.
std::string noteText(const BoardNote& note);

// Reads the boards of the given processes (all of the user's when `pids` is
// empty), with the threads' names, for a report; or for a check, without
// names and with other processes' boards as they were a moment ago.
enum class ReadingFor { Report, Check };
Reading readAllBoards(const std::vector<int32_t>& pids, ReadingFor purpose = ReadingFor::Report);
// Two readings a short while apart; the cycles that both show.
Reading readAgreed(const std::vector<int32_t>& pids, std::vector<std::vector<CycleMember>>& cycles);

}  // namespace zarvo_board
