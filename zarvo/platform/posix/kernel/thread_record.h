// The thread record: the layer's state of one thread (any thread, not only
// the library's), made on its first blocking or owning call and freed when
// it ends, with the thread's handle cache and the list of objects it owns.
// Its life is in thread_record.cpp; the thread object and the message queue
// (threads/) hang their parts on it through the exit hook below, so that
// nothing here includes them.
#pragma once

#include <zarvo/platform/posix/kernel/object.h>

#include <atomic>
#include <cstdint>

namespace zarvo_posix {

// The word of a cache entry whose object a wait-all does not take by reads.
inline const std::atomic<uintptr_t> kNeverSetWord{0};
// The slot word that an empty cache entry reads: never open, so that the
// check of an entry needs no test for an empty one.
inline const std::atomic<uint64_t> kEmptyEntrySlotWord{0};

// One entry of a thread's handle cache: a handle that the thread looked up,
// with a reference on its object that the entry holds. An entry to a cache
// line: its place is the handle's bits shifted, and a check reads one line
// of the cache beside the slot word.
struct CachedHandle {
    HANDLE handle = nullptr;
    KernelObject* object = nullptr;
    // The object's operations, and the single wait for its kind
    // (ObjectOps::cachedSingleWait or waitForCachedObject): kept here, so that a call
    // on a cached handle reaches the object only for the words it changes.
    const ObjectOps* ops = nullptr;
    DWORD (*singleWait)(KernelObject* object, DWORD milliseconds, ThreadRecord* self) = nullptr;
    // The handle's slot word, and its value while this handle is open (the
    // generation and the open bit; the lookup count masked off). An empty
    // entry's word and value never match: no masked word has its low bits set.
    const std::atomic<uint64_t>* slotWord = &kEmptyEntrySlotWord;
    uint64_t openWord = ~uint64_t(0);
    // For an object that a wait-all over cached handles takes with two reads
    // of its word (see waitAllSetCached, wait_state.h): the word and its
    // signal bit; else a word that is never signalled and no bit.
    const std::atomic<uintptr_t>* setWord = &kNeverSetWord;
    uintptr_t setSignal = 0;
};
static_assert(sizeof(CachedHandle) == 64 || sizeof(void*) < 8, "a cache entry fills one cache line");
constexpr uint32_t kHandleCacheSize = 64;
// The lookup count of a slot word (handle_table.cpp).
constexpr uint64_t kSlotLookupMask = (uint64_t(1) << 31) - 1;

inline uint32_t handleCacheIndex(HANDLE handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle) >> 2) & (kHandleCacheSize - 1);
}

// Per-thread state of the layer, made on a thread's first blocking or owning
// call and freed when the thread ends (any thread, not only the library's).
struct alignas(64) ThreadRecord {
    DWORD threadId = 0;
    // The futex word of the thread's current wait (see wait_engine.cpp).
    std::atomic<uint32_t> waitState{0};
    // Owned mutexes; touched only by this thread. The first one a thread
    // takes while it owns none sits in ownedFirst, off the list, so that a
    // thread holding one mutex at a time never touches the list; the others
    // are on the list, newest first (see linkOwned).
    OwnableObject* ownedFirst = nullptr;
    OwnableObject* ownedHead = nullptr;
    // How many of them other threads have orphaned since this thread last
    // freed its orphans.
    std::atomic<uint32_t> orphans{0};
    // Set while the thread is suspended: wakers pass its waits by, so that a
    // suspended thread takes nothing, as on Windows (see wait_engine.cpp).
    std::atomic<uint32_t> suspended{0};
    // The wait-any under way, for the thread's own stop handler: its objects,
    // its entries and how many of them are parked (0: none).
    KernelObject* const* waitObjects = nullptr;
    WaitEntry* waitEntries = nullptr;
    volatile uint32_t waitParked = 0;
    // orphansOfAnyOwner as this thread last freed its orphans; its own. Here,
    // in the hole after waitParked, so that the handle cache keeps its place.
    uint32_t orphansOfAnyOwnerSeen = 0;
    // A waker that has claimed this thread's wait keeps it on its list of
    // waits to end, with their results, until it has dropped the object's
    // lock (see wait_engine.cpp); the waker's alone meanwhile.
    ThreadRecord* endingNext = nullptr;
    uint32_t endingResult = 0;
    // The object's wakeAllWord when the wait is ended by one wake of all
    // its sleepers, else null.
    std::atomic<uint32_t>* endingWord = nullptr;
    // For the thread and message-queue parts of the layer; the engine only
    // hands them to the thread-exit hook.
    KernelObject* threadObject = nullptr;
    KernelObject* messageQueue = nullptr;
    // Handles this thread used lately, by slot; touched only by this thread.
    // An entry fills one cache line.
    alignas(64) CachedHandle handleCache[kHandleCacheSize];
    // The entries of the cache found open since handleCloses (handle_table.h)
    // last read handleClosesSeen, one bit each: a multiple wait on them need
    // not read their slot words again while no handle is closed.
    uint64_t handleClosesSeen = 0;
    uint64_t entriesFoundOpen = 0;
    // The handles of the last wait-all over cache entries with setWord, in
    // their order, while those entries stay as they are and no handle is
    // closed (count 0 otherwise; any change to the cache clears it): each
    // entry's word, and the signal bit that all of them share. A wait over
    // the same handles reads the words from here (see waitAllSetCached).
    struct LastSetWait {
        DWORD count = 0;
        uintptr_t signal = 0;
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        const std::atomic<uintptr_t>* words[MAXIMUM_WAIT_OBJECTS];
    } lastSetWait;
};

// The calling thread's record once it has one (thread_record.cpp). Initial-exec,
// as the layer's other thread-locals: read on every fast path.
extern __thread ThreadRecord* threadRecordOfThisThread __attribute__((tls_model("initial-exec")));

// The calling thread's record, made on first use; null when out of memory.
ThreadRecord* currentThreadRecord();
// The calling thread's record if it has one.
inline ThreadRecord* existingThreadRecord() { return threadRecordOfThisThread; }

// The calling thread's cache entry of a handle while the handle is still
// open, else null: two loads and compares, no write. A null handle finds an
// empty entry, whose slot word fails it.
inline const CachedHandle* cachedHandle(const ThreadRecord& self, HANDLE handle) {
    const CachedHandle& entry = self.handleCache[handleCacheIndex(handle)];
    if (entry.handle != handle) return nullptr;
    if ((entry.slotWord->load(std::memory_order_acquire) & ~kSlotLookupMask) != entry.openWord) return nullptr;
    return &entry;
}
// The same for its object, read before the slot word: the entry is this
// thread's alone, so the object read first is the one an entry found open
// holds, and the multiple lookup's loop reads it once.
inline KernelObject* cachedHandleObject(const ThreadRecord& self, HANDLE handle) {
    const CachedHandle& entry = self.handleCache[handleCacheIndex(handle)];
    KernelObject* const object = entry.object;
    if (entry.handle != handle) return nullptr;
    if ((entry.slotWord->load(std::memory_order_acquire) & ~kSlotLookupMask) != entry.openWord) return nullptr;
    return object;
}
// The object of a cached handle whose kind has the operations `ops`, else
// null.
inline KernelObject* cachedHandleObject(HANDLE handle, const ObjectOps* ops) {
    ThreadRecord* self = threadRecordOfThisThread;
    const CachedHandle* entry = self ? cachedHandle(*self, handle) : nullptr;
    return entry && entry->ops == ops ? entry->object : nullptr;
}
// The calling thread's id: gettid(), cached per thread.
DWORD currentThreadId();

// Runs on a thread that ends, after its mutexes were abandoned, before its
// record is freed. Set by the thread kind (threads/thread_object.cpp), which
// ends the thread's object and message queue there: the record's life
// includes neither.
using ThreadExitHook = void (*)(ThreadRecord* self);
void setThreadExitHook(ThreadExitHook hook);

// Frees the owned objects of the calling thread that other threads have
// orphaned: unlinks each and hands it to its kind's abandon, which frees it.
void freeOrphans(ThreadRecord* self);

// The last reference to `object` went on another thread than its owner.
// Called under the object's lock, which keeps the owner from ending (and
// from abandoning the object) meanwhile.
inline void orphanOwned(ThreadRecord* owner, OwnableObject* object) {
    object->orphaned.store(true, std::memory_order_relaxed);
    owner->orphans.fetch_add(1, std::memory_order_release);
}

// Orphans marked by orphanOwnedByAnother, counted for the whole process.
extern std::atomic<uint32_t> orphansOfAnyOwner;
// The same for a kind whose owner may let go of the object at any moment
// without its lock, so that the owner's record may be gone (a named mutex):
// the object is marked, and every thread that owns objects looks at them
// when it next frees its orphans. The mark does nothing once the owner let
// go of the object.
inline void orphanOwnedByAnother(OwnableObject* object) {
    object->orphaned.store(true, std::memory_order_relaxed);
    orphansOfAnyOwner.fetch_add(1, std::memory_order_release);
}

// Adds `object` to the calling thread's owned objects / removes it (owner
// only). An object's links are null while it is not on the list, also while
// it sits in ownedFirst.
//
// Orphans are freed when an object goes on the list, which is when the
// thread takes one while it owns another, and at the thread's end. An
// orphan stays owned until it is freed, so while one sits in ownedFirst
// every taking frees it, and all of a thread's orphans are owned at once:
// it keeps no more of them than the objects it owns at once. A thread that
// takes one object at a time pays nothing for them.
inline void linkOwned(ThreadRecord* self, OwnableObject* object) {
    if (__builtin_expect(!self->ownedFirst, 1)) {
        self->ownedFirst = object;
        return;
    }
    object->ownedPrev = nullptr;
    object->ownedNext = self->ownedHead;
    if (self->ownedHead) self->ownedHead->ownedPrev = object;
    self->ownedHead = object;
    // Last, so that nothing of the caller's is left to keep across the call.
    if (self->orphans.load(std::memory_order_relaxed) != 0 ||
        orphansOfAnyOwner.load(std::memory_order_relaxed) != self->orphansOfAnyOwnerSeen)
        freeOrphans(self);
}

inline void unlinkOwned(ThreadRecord* self, OwnableObject* object) {
    if (__builtin_expect(self->ownedFirst == object, 1)) {
        self->ownedFirst = nullptr;
        return;
    }
    if (object->ownedPrev) {
        object->ownedPrev->ownedNext = object->ownedNext;
    } else if (self->ownedHead == object) {
        self->ownedHead = object->ownedNext;
    }
    if (object->ownedNext) object->ownedNext->ownedPrev = object->ownedPrev;
    object->ownedPrev = nullptr;
    object->ownedNext = nullptr;
}

}  // namespace zarvo_posix
