// One process's hold on the page behind a name (page_format.h): finding or
// making the page, taking a slot in its holder table and giving it up, and
// what dead processes left in the folder.
#pragma once

#include <zarvo/platform/posix/names/page_format.h>
#include <zarvo/platform/posix/names/process_identity.h>

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zarvo_posix {

// Sets up a process-shared robust mutex of `type` in a page.
bool initSharedMutex(pthread_mutex_t* mutex, int type);

// The segment path of a normalised name ("L:..." or "G:..."):
// "/zarvo-<uid>-<64 hex digits>", of the effective user or of `user`.
std::string segmentPathOfKey(const std::string& key);
std::string segmentPathOfKey(const std::string& key, uid_t user);

// One process's view of a segment: its mappings and the holder slot it took.
struct SegmentView {
    SharedSegment* segment = nullptr;
    // The holder pages after the first, as far as this process mapped them
    // (changed under the segment's tableLock and the caller's registry lock).
    NameHolderSlot* extra = nullptr;
    uint32_t extraPages = 0;
    dev_t device = 0;
    ino_t inode = 0;
    uint32_t nameHolderSlot = 0;
    // This process as its slot names it.
    pid_t pid = 0;
    uint64_t identity = 0;
    // The user whose pages the path names (set by the caller of
    // holdSegment): a page of another owner is refused.
    uid_t user = 0;
};

// A kind's part in its pages: the kind that they record, and the setting up
// of the kind's area in a new page before any other process can see it
// (null: none). initArea fails when it cannot; undoArea takes back what a
// successful initArea did, for a page that is not used after all. With
// lockIfCreated the object is taken by the calling thread as it is made (a
// new named mutex's initial owner).
struct PageKind {
    SegmentKind kind;
    bool (*initArea)(ObjectArea& area, bool lockIfCreated) = nullptr;
    void (*undoArea)(ObjectArea& area, bool lockIfCreated) = nullptr;
};

// Maps the segment at `path` (a page of view.user's) for `kind` and `key`,
// making it when the name is free (unless openOnly), and takes this
// process's holder slot. `created` tells whether the name is new among all
// processes; a new page's area is set up by the kind, with lockIfCreated.
// False with the Windows error set: ERROR_INVALID_HANDLE for a segment of
// another kind, name or layout or not the library's (a folder included),
// ERROR_ACCESS_DENIED for another user's, ERROR_FILE_NOT_FOUND for a free
// name with openOnly, ERROR_NOT_ENOUGH_MEMORY when memory runs out.
bool holdSegment(const std::string& path, const PageKind& kind, const std::string& key, bool lockIfCreated,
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
// As unmapSegment once the process no longer holds the name, but a page
// that other processes still hold stays mapped for a while, for the next
// open of the same path (which checks that the path still leads to it).
void parkSegment(SegmentView& view, const std::string& path);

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
// accumulate. Bounded: it reads the folder twice, keeps no copy of it, and
// looks at most at kSweepLooks files, from a place of its own in the listing.
constexpr size_t kSweepLooks = 8;
void sweepLeftovers();

// For tests: whether pages are made as files without a name (the default
// where the folder allows it) or under private names, as where it does not.
void makePagesWithoutAName(bool anonymous);

}  // namespace zarvo_posix
