// The format of the shared-memory page (segment) behind a name: what the
// layer writes and what a viewer such as zarvo-locks reads. The layout
// number tells another format; the page records the kind, the name, the
// holder table (the processes that hold the name) and the object's area
// (the kind's own state and, for a named mutex, its owner).
//
// A segment is the POSIX shared-memory object "/zarvo-<uid>-<sha256 of the
// name>" (a file of kSharedMemoryFolder), mode 0600, of one page and, when
// more processes hold the name than the page has slots for, whole pages of
// further holder slots after it. It is built complete as a file without a
// name (O_TMPFILE) and then linked into place, so a segment that can be
// opened is always whole and a creator that dies leaves nothing. No process
// keeps a descriptor to it: each maps it and closes the descriptor at once.
// Who holds the name is the holder table, one slot per process (process id
// and an identity that a reused process id does not share), which any
// process can check against the processes that run; a slot of a process
// that ended counts for nothing, so a name whose holders all died is free.
//
// The segment's path names it only while `removed` is clear: a segment is
// unlinked only under its tableLock, by a process that sets `removed` first,
// and a process that takes tableLock checks that the path still leads to the
// segment it mapped before it trusts the table. The file only ever grows,
// under tableLock, before `extraPages` says so.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zarvo_posix {

constexpr const char* kSharedMemoryFolder = "/dev/shm";
constexpr uint32_t kSegmentMagic = 0x5a4e4f31;
// Raised on every change of the layout below. A process refuses a segment of
// another layout as it refuses another kind's (ERROR_INVALID_HANDLE).
constexpr uint32_t kSegmentLayout = 6;
constexpr size_t kSegmentSize = 4096;
// MAX_PATH, namespace prefix included, as Windows counts it.
constexpr size_t kMaxNameLength = 260;
// Holder slots in the first page; each further page holds kSlotsPerPage.
constexpr size_t kPageNameHolders = 200;

// The kinds as a segment records them (stable across layouts).
enum class SegmentKind : uint32_t { Mutex = 1, Event = 2, Semaphore = 3 };

// One process that holds the name (a handle to it, in any number): the
// name's holders, not to be taken for the owner of a named mutex, which is
// one thread of one of them.
struct NameHolderSlot {
    std::atomic<int32_t> pid;  // 0: free
    uint32_t reserved;
    std::atomic<uint64_t> identity;  // processIdentity() of the holder
};
constexpr size_t kSlotsPerPage = kSegmentSize / sizeof(NameHolderSlot);

// The object's state as the page shares it, on one cache line, which every
// lock and release of a named mutex writes; and the wake word on a line of
// its own, which only multiple waits write.
constexpr size_t kKindAreaSize = 40;
struct alignas(64) ObjectArea {
    // The kind's own, which only the kind's code reads or writes and which
    // the kind sets up as the page is made (PageKind::initArea): a named
    // mutex's process-shared robust mutex, which decides the owner.
    alignas(8) unsigned char kindArea[kKindAreaSize];
    // Set by an owner thread that ended holding the object, so that the next
    // owner sees the abandonment; cleared by that next owner.
    std::atomic<uint32_t> abandonedPending;
    // The owner's record, for viewers, of a kind whose objects have an owner
    // (a named mutex): written only by the owner, inside an odd
    // `ownerSequence`. The owner's process is one of the name's holders: the
    // slot of that process id in the holder table, whose identity tells a
    // reused id.
    std::atomic<uint32_t> ownerSequence;
    std::atomic<int32_t> ownerPid;  // 0: free
    std::atomic<int32_t> ownerTid;
    std::atomic<uint32_t> ownerCount;  // recursion count
    uint32_t reserved;
    // What a multiple wait that includes the object sleeps on (a shared
    // futex word): bit 0 says that such a wait sleeps, or is about to, and
    // the rest count the releases that found it set. A waiter sets the bit
    // before its try; a release that finds it set adds one (clearing it) and
    // wakes every sleeper. Every release reads it just after it let the
    // mutex go, which is when another process's locker takes the first
    // line: off that line, the read finds the word in its cache.
    alignas(64) std::atomic<uint32_t> wakeWord;
};
static_assert(sizeof(ObjectArea) == 128 && offsetof(ObjectArea, wakeWord) == 64,
              "an object's state is one cache line and its wake word another");

struct SharedSegment {
    // The first three words keep their place in every layout.
    std::atomic<uint32_t> magic;  // written last, when the segment is whole
    uint32_t layout;
    uint32_t size;  // sizeof(SharedSegment): another ABI is another layout
    uint32_t kind;  // a SegmentKind
    uint32_t keyLength;
    // The name as given ("L:" or "G:" and the name without its namespace).
    char key[kMaxNameLength + 8];
    // Guards the holder table and `removed`; process-shared, robust.
    pthread_mutex_t tableLock;
    // Odd while the holder table changes, for viewers that read without it.
    std::atomic<uint32_t> tableSequence;
    // Set, under tableLock, by the process that unlinks the segment.
    std::atomic<uint32_t> removed;
    // Pages of holder slots after this one (slot kPageNameHolders + i is slot i
    // of them); raised under tableLock once the file has grown to hold them.
    std::atomic<uint32_t> extraPages;
    ObjectArea object;
    NameHolderSlot nameHolders[kPageNameHolders];
};
static_assert(sizeof(SharedSegment) <= kSegmentSize, "a segment is one page");

}  // namespace zarvo_posix
