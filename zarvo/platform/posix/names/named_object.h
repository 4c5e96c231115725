// Names of kernel objects: one object per name among all processes of the
// user, as Windows shares named objects within a session.
//
// In this process a name maps to one local object, found through a registry;
// across processes it maps to a shared-memory segment (named_segment.h) that
// records the kind and the name, the processes that hold the name, and the
// state that processes share (a named mutex's process-shared robust mutex).
// The segment's name is built from the user id and a SHA-256 digest of the
// object name, so no name can reach another path. A name lives while any
// process holds a handle to it; the last to give it up removes the segment.
// A process keeps no descriptor for a name, only a mapping of one page.
//
// A process made by fork() gets none of its parent's named objects: its
// copies of the parent's named-mutex handles refuse every operation (closing
// them frees only the copy), its copies of named events and semaphores are
// private copies that hold no name, and it opens names afresh. Nothing the
// child does with the copies reaches the parent's segments.
//
// Lock order: the registry lock is taken before a segment's table lock, and
// both are held across the few system calls that open, make or give up a
// segment (another process holds a table lock for as long at most).
#pragma once

#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/kernel/object.h>
#include <zarvo/platform/posix/names/named_segment.h>

#include <atomic>
#include <string>

namespace zarvo_posix {

// What a kind that takes names gives the registry: its table, which tells
// its names from another kind's in this process, and its part in the pages
// that processes share (the kind they record, the setting up of its area).
struct NamedKind {
    const ObjectOps* ops;
    PageKind page;
};

// What this process knows of a name it holds: one per name, shared by the
// handles and objects that use it.
struct NamedEntry {
    std::string key;
    std::string path;
    const ObjectOps* ops = nullptr;
    SegmentView view;
    KernelObject* object = nullptr;
    uint32_t forkGeneration = 0;
    // Under nameRegistryLock.
    uint32_t handles = 0;
    bool holdsName = false;
    std::atomic<bool> kept{false};
};

// Raised in the child of every fork(): entries of an older generation are
// the parent's, copied.
extern std::atomic<uint32_t> namedForkGeneration;

// Makes the local object for a name that this process does not have open:
// `created` tells whether the name is new in every process. Returns null when
// out of memory. The object keeps `entry` and hands it to
// namedObjectDestroyed() when it goes.
using MakeNamedObject = KernelObject* (*)(NamedEntry* entry, bool created, void* context);

// Opens or creates the object of `name` for `kind`. Sets the last error to 0
// for a new name and to ERROR_ALREADY_EXISTS for an existing one of the same
// kind; fails (null) with ERROR_INVALID_HANDLE when the name belongs to
// another kind (or to a segment of another layout, or not the library's),
// with ERROR_ACCESS_DENIED when another user holds its segment, and with the
// Windows codes for a malformed or too long name.
// lockIfCreated: the kind's area takes the object for the calling thread
// (a new named mutex's initial owner) before any other process can see the
// name. openOnly: a free name is
// not made but fails with ERROR_FILE_NOT_FOUND, and an existing one leaves
// the last error as it was.
HANDLE openNamedObject(LPCSTR name, const NamedKind& kind, MakeNamedObject make, void* context,
                       bool lockIfCreated = false, bool openOnly = false);

// What OpenMutexA and OpenEventA check before they look a name up: false,
// with ERROR_INVALID_PARAMETER for a null name and ERROR_INVALID_HANDLE for
// an empty one, by which Windows opens no object.
inline bool nameToOpen(LPCSTR name) {
    if (!name || !*name) {
        setLastError(name ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// What closing a handle did to the name.
enum class NameClosed {
    OtherHandles,  // this process has more handles to it
    Kept,          // the last handle here, but the name stays (keepIfHeldElsewhere)
    GivenUp,       // the last handle here: this process no longer holds the name
};
// For a kind's handleClosed. With keepIfHeldElsewhere (a named mutex that a
// thread here owns), the last handle keeps the name while another process
// holds it, until namedKeptNameDone().
NameClosed namedHandleClosed(NamedEntry* entry, bool keepIfHeldElsewhere = false);
// Gives up a name that namedHandleClosed kept, unless a handle was opened
// to it since. Harmless for a name that is not kept.
void namedKeptNameDone(NamedEntry* entry);
inline bool namedNameKept(const NamedEntry* entry) { return entry->kept.load(std::memory_order_seq_cst); }
// For a kind's destroy: unmaps the segment and frees the entry.
void namedObjectDestroyed(NamedEntry* entry);

// False for an entry that a fork() copied from the parent: the child must not
// touch what the parent's objects share.
inline bool namedEntryLive(const NamedEntry* entry) {
    return entry->forkGeneration == namedForkGeneration.load(std::memory_order_relaxed);
}
const SegmentView& namedEntryView(const NamedEntry* entry);

// The shared-memory object that `name` maps to, "/zarvo-<uid>-<64 hex
// digits>", as opening the name uses it; false, with the Windows error set,
// for a name that is refused. For the name fuzzer and tests.
bool namedObjectPath(LPCSTR name, std::string& path);

}  // namespace zarvo_posix
