// The shared-memory segment behind a name, as the library writes it and as a
// viewer reads it without taking anything.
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

#include <zarvo/platform/posix/names/process_identity.h>

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zarvo_posix {

constexpr const char* kSharedMemoryFolder = "/dev/shm";
constexpr uint32_t kSegmentMagic = 0x5a4e4f31;
// Raised on every change of the layout below. A process refuses a segment of
// another layout as it refuses another kind's (ERROR_INVALID_HANDLE).
constexpr uint32_t kSegmentLayout = 5;
constexpr size_t kSegmentSize = 4096;
// MAX_PATH, namespace prefix included, as Windows counts it.
constexpr size_t kMaxNameLength = 260;
// Holder slots in the first page; each further page holds kSlotsPerPage.
constexpr size_t kPageHolders = 200;

// The kinds as a segment records them (stable across layouts).
enum class SegmentKind : uint32_t { Mutex = 1, Event = 2, Semaphore = 3 };

struct HolderSlot {
    std::atomic<int32_t> pid;  // 0: free
    uint32_t reserved;
    std::atomic<uint64_t> identity;  // processIdentity() of the holder
};
constexpr size_t kSlotsPerPage = kSegmentSize / sizeof(HolderSlot);

// The state of a named mutex, on one cache line: every lock and release
// writes it. `mutex` decides the owner; the owner fields repeat what the
// owner did, for viewers, and are written only by the owner (holding
// `mutex`), inside an odd `ownerSequence`. The owner's process is the holder
// of that process id in the holder table (whose identity tells a reused id).
struct alignas(64) SharedMutexState {
    pthread_mutex_t mutex;  // process-shared, robust
    // Set by an owner thread that ended holding the mutex, so that the next
    // owner sees the abandonment; cleared by that next owner.
    std::atomic<uint32_t> abandonedPending;
    std::atomic<uint32_t> ownerSequence;
    std::atomic<int32_t> ownerPid;  // 0: free
    std::atomic<int32_t> ownerTid;
    std::atomic<uint32_t> ownerCount;  // recursion count
    // What a multiple wait that includes the mutex sleeps on (a shared
    // futex word): bit 0 says that such a wait sleeps, or is about to, and
    // the rest count the releases that found it set. A waiter sets the bit
    // before its try; a release that finds it set adds one (clearing it) and
    // wakes every sleeper.
    std::atomic<uint32_t> wakeWord;
};
static_assert(sizeof(SharedMutexState) == 64, "a named mutex's state is one cache line");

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
    // Pages of holder slots after this one (slot kPageHolders + i is slot i
    // of them); raised under tableLock once the file has grown to hold them.
    std::atomic<uint32_t> extraPages;
    SharedMutexState mutexState;
    HolderSlot holders[kPageHolders];
};
static_assert(sizeof(SharedSegment) <= kSegmentSize, "a segment is one page");

// The segment path of a normalised name ("L:..." or "G:..."):
// "/zarvo-<uid>-<64 hex digits>".
std::string segmentPathOfKey(const std::string& key);

// One process's view of a segment: its mappings and the holder slot it took.
struct SegmentView {
    SharedSegment* segment = nullptr;
    // The holder pages after the first, as far as this process mapped them
    // (changed under the segment's tableLock and the caller's registry lock).
    HolderSlot* extra = nullptr;
    uint32_t extraPages = 0;
    dev_t device = 0;
    ino_t inode = 0;
    uint32_t holderSlot = 0;
    // This process as its slot names it.
    pid_t pid = 0;
    uint64_t identity = 0;
};

// Maps the segment at `path` for `kind` and `key`, making it when the name is
// free (unless openOnly), and takes this process's holder slot. `created`
// tells whether the name is new among all processes. With lockIfCreated, a
// new named mutex's shared mutex is locked by the calling thread before any
// other process can see the name. False with the Windows error set:
// ERROR_INVALID_HANDLE for a segment of another kind, name or layout or not
// the library's (a folder included), ERROR_ACCESS_DENIED for another user's,
// ERROR_FILE_NOT_FOUND for a free name with openOnly, ERROR_NOT_ENOUGH_MEMORY
// when memory runs out.
bool holdSegment(const std::string& path, SegmentKind kind, const std::string& key, bool lockIfCreated,
                 SegmentView& view, bool& created, bool openOnly = false);
enum class SegmentRelease {
    Kept,      // asked to keep it while another process holds it, and one does
    Released,  // this process's slot is given up; others hold the name
    Removed,   // this was the last holder: the segment is unlinked
};
// Gives up this process's holder slot, unless keepIfHeldElsewhere and another
// running process holds the name. The mapping stays until unmapSegment.
SegmentRelease releaseSegment(SegmentView& view, const std::string& path, bool keepIfHeldElsewhere);
void unmapSegment(SegmentView& view);

// What a dead process left in the shared-memory folder.
enum class Leftover {
    None,     // not a leftover (held, not the user's, not the library's, ...)
    Page,     // the segment of a name whose holders all ended
    Partial,  // a segment that a creator that ended never linked into place
};
// Whether `file` is a leftover of the calling user's; with remove, removes
// it as the library removes a segment (under its table lock, after checking
// that the path still names it), and says what it removed. Another user's
// file, a file that is not the library's, or one whose table lock is busy is
// never touched.
Leftover reclaimLeftover(const std::string& file, bool remove);
// On creation of a name: looks at a few of the user's segments in the
// folder and removes those that dead processes left, so that they do not
// accumulate. Bounded: it reads the folder once and looks at most at
// kSweepLooks files, from a place of its own in the listing.
constexpr size_t kSweepLooks = 8;
void sweepLeftovers();

// For tests: whether pages are made as files without a name (the default
// where the folder allows it) or under private names, as where it does not.
void makePagesWithoutAName(bool anonymous);

}  // namespace zarvo_posix
