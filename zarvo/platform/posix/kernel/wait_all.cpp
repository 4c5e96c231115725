// The wait for all of several objects at once (WaitForMultipleObjects with
// bWaitAll TRUE). No object is taken unless all are.
//
// A wait-all never takes objects one by one: it locks all of them in address
// order, checks that every one is signalled, and only then satisfies them
// all. Its entries only poke it awake when one of its objects is signalled.
// Over events alone it first tries without their locks: it claims the words
// that it changes and reads the others twice (takeAllWithoutLocks), at the
// cost of one compare-and-swap per auto-reset event and none per
// manual-reset one. Over set manual-reset events whose handles are all in the
// thread's handle cache it reads their words twice before anything else
// (waitAllSetCached): no object, table or slot word is touched while no
// handle is closed, and a wait over the same handles as the last one reads
// them from a record of that wait.
#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/base/layer_lock.h>
#include <zarvo/platform/posix/kernel/handle_table.h>
#include <zarvo/platform/posix/kernel/wait_state.h>

#include <algorithm>
#include <functional>

namespace zarvo_posix {

namespace {

// Locks every object (in address order), and takes all of them if all are
// signalled for `self`. Returns the wait result or WAIT_TIMEOUT. The analysis
// does not follow locks taken and dropped over an array; the two loops at the
// ends take and drop the same ones.
//
// With `watched`, each polled object's sleep is announced before its claim,
// and the word of the one whose claim failed is left in watched[0] (with
// watchedCount 1): what the wait sleeps on until it tries again.
DWORD tryAllOnce(KernelObject* const objects[], KernelObject* const sorted[], DWORD count, ThreadRecord* self,
                 WatchedWord* watched = nullptr, unsigned* watchedCount = nullptr) ZARVO_NO_THREAD_SAFETY_ANALYSIS {
    if (watchedCount) *watchedCount = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (!isPolled(sorted[i])) lockObject(*sorted[i]);
    bool all = true;
    for (uint32_t i = 0; i < count && all; ++i)
        if (!isPolled(objects[i])) all = objects[i]->ops->isSignalled(objects[i], self);
    bool abandoned = false;
    if (all) {
        // Claims of objects outside the process can fail; make them first so
        // that nothing in the process is touched when one does.
        uint32_t claimed = 0;
        for (; claimed < count; ++claimed) {
            KernelObject* object = objects[claimed];
            if (!isPolled(object)) continue;
            uint32_t value = 0;
            std::atomic<uint32_t>* word = watched ? watchPolled(object, value) : nullptr;
            const Claim result = object->ops->tryClaim(object, self);
            if (result == Claim::NotFree) {
                if (word) {
                    watched[0] = WatchedWord{word, value};
                    *watchedCount = 1;
                }
                break;
            }
            if (result == Claim::TakenAbandoned) abandoned = true;
        }
        if (claimed < count) {
            for (uint32_t i = 0; i < claimed; ++i)
                if (isPolled(objects[i])) objects[i]->ops->unclaim(objects[i], self);
            all = false;
            abandoned = false;
        } else {
            for (uint32_t i = 0; i < count; ++i)
                if (!isPolled(objects[i]) && objects[i]->ops->satisfy(objects[i], self)) abandoned = true;
        }
    }
    for (uint32_t i = count; i-- > 0;)
        if (!isPolled(sorted[i])) unlockObject(*sorted[i]);
    if (!all) return WAIT_TIMEOUT;
    for (uint32_t i = 0; i < count; ++i)
        if (!isPolled(objects[i])) finishAcquired(objects[i], self);
    // As Windows does, a wait-all that took an abandoned mutex reports
    // WAIT_ABANDONED_0 whatever the mutex's index.
    return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
}

// The tests' seam between the two reads of a wait-all without locks
// (zarvo_posix_between_wait_all_reads): null but in them.
std::atomic<void (*)()> betweenWaitAllReads{nullptr};

// The duplicate filter of a wait-all without locks: 1024 bits, one per
// object by the low bits of its address above the 64-byte alignment, which
// differ for objects made side by side.
constexpr uint32_t kDuplicateFilterWords = 16;
constexpr uint32_t kPairwiseDuplicateCheck = 8;
inline uint32_t duplicateFilterBit(const KernelObject* object) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object) >> 6) & (kDuplicateFilterWords * 64 - 1);
}

// Whether an object comes twice: pairwise for a few, else through a small
// open-addressed table of indexes.
__attribute__((noinline)) bool hasDuplicate(KernelObject* const objects[], DWORD count) {
    if (count <= kPairwiseDuplicateCheck) {
        for (uint32_t i = 1; i < count; ++i)
            for (uint32_t j = 0; j < i; ++j)
                if (objects[i] == objects[j]) return true;
        return false;
    }
    constexpr uint32_t kSlots = 256;
    static_assert(kMaxObjects < kSlots / 2 && kMaxObjects < 255, "the table keeps an index + 1 per slot");
    uint8_t slots[kSlots] = {};
    for (uint32_t i = 0; i < count; ++i) {
        // Objects are 64-byte aligned: the bits above mix into the slot.
        uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(objects[i]) >> 6);
        uint32_t slot = static_cast<uint32_t>((key * 0x9e3779b97f4a7c15ULL) >> 56);
        while (slots[slot]) {
            if (objects[slots[slot] - 1] == objects[i]) return true;
            slot = (slot + 1) % kSlots;
        }
        slots[slot] = static_cast<uint8_t>(i + 1);
    }
    return false;
}

// A wait-all over objects whose state is one bit of their word (wordSignal),
// without their locks. An object that the wait changes (an auto-reset event)
// is claimed: its word is frozen by a compare-and-swap that sets kSlowPath and
// the kind's claim bit, on a word without them (no lock held, no waiters).
// The others (manual-reset events) are read twice, all of them, and must
// read the same, change count included: each was then signalled from its
// first read to its second, and so all of them at once after the last first
// read, while every claimed word is frozen. Then each claimed word takes its
// value after the wait, which ends its claim; if anything fails, every claim
// gives its word back unchanged and the locked way decides. No object is
// taken unless all are.
inline __attribute__((always_inline)) bool takeAllWithoutLocks(KernelObject* const objects[], DWORD count) {
    // The words read first; then the claims, from this list alone, so that
    // no claim waits for reads of the objects and their tables.
    struct Claim {
        std::atomic<uintptr_t>* word;
        uintptr_t seen;
        uintptr_t claimed;  // seen with kSlowPath and the claim bit
        uintptr_t after;    // what the wait leaves
    };
    Claim claims[kMaxObjects];
    // What each word must read at the second look: as first read, or as
    // claimed, which no other thread changes while the claim holds.
    uintptr_t words[kMaxObjects];
    uint32_t toClaim = 0;
    // Over more than a few objects a bit per object, from its address: only
    // a set whose bits meet can hold one object twice, and only such a set
    // is looked at object by object. A few are compared pairwise.
    const bool filtered = count > kPairwiseDuplicateCheck;
    uint64_t filter[kDuplicateFilterWords];
    if (filtered) std::fill(filter, filter + kDuplicateFilterWords, 0);
    bool bitsMeet = !filtered;
    for (uint32_t i = 0; i < count; ++i) {
        KernelObject& object = *objects[i];
        const ObjectOps& ops = *object.ops;
        const uintptr_t state = object.state.load(std::memory_order_seq_cst);
        // Also every kind without a signal bit; a word with kSlowPath or a
        // claim set is the locked way's.
        if (!(state & ops.wordSignal)) return false;
        if (filtered) {
            const uint32_t bit = duplicateFilterBit(&object);
            uint64_t& filterWord = filter[bit / 64];
            bitsMeet |= ((filterWord >> (bit % 64)) & 1) != 0;
            filterWord |= uint64_t(1) << (bit % 64);
        }
        words[i] = state;
        if (object.signalEndsEveryWait) continue;
        if (state & (kSlowPath | ops.wordClaim)) return false;
        words[i] = state | kSlowPath | ops.wordClaim;
        claims[toClaim++] = {&object.state, state, words[i], (state & ~ops.wordSignal) + ops.wordTakeCount};
    }
    // One object twice cannot be taken all at once: the locked way refuses it.
    if (bitsMeet && hasDuplicate(objects, count)) return false;
    // Inside a layer lock while claims are held: a suspension waits for the end.
    enterLayerLock();
    uint32_t claimed = 0;
    while (claimed < toClaim) {
        Claim& claim = claims[claimed];
        uintptr_t expected = claim.seen;
        if (!claim.word->compare_exchange_strong(expected, claim.claimed, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed))
            break;
        ++claimed;
    }
    bool taken = claimed == toClaim;
    if (taken && toClaim < count) {
        if (void (*seam)() = betweenWaitAllReads.load(std::memory_order_acquire)) seam();
        // The words left as they are: each must read as before, change count
        // included; a claimed word reads as claimed.
        uintptr_t changed = 0;
        for (uint32_t i = 0; i < count; ++i) changed |= objects[i]->state.load(std::memory_order_seq_cst) ^ words[i];
        taken = changed == 0;
    }
    for (uint32_t k = 0; k < claimed; ++k)
        claims[k].word->store(taken ? claims[k].after : claims[k].seen, std::memory_order_release);
    leaveLayerLock();
    return taken;
}

// Whether the cache entries of `entries` (bits by index) are still open,
// read from their slot words; marks them found open if so.
__attribute__((noinline)) bool entriesStillOpen(ThreadRecord& self, uint64_t entries) {
    for (uint64_t left = entries; left; left &= left - 1) {
        const CachedHandle& entry = self.handleCache[__builtin_ctzll(left)];
        if ((entry.slotWord->load(std::memory_order_acquire) & ~kSlotLookupMask) != entry.openWord) return false;
    }
    self.entriesFoundOpen |= entries;
    return true;
}

DWORD waitAllLocked(KernelObject* const objects[], DWORD count, ThreadRecord* self, const Deadline& deadline) {
    KernelObject* sorted[kMaxObjects];
    std::copy(objects, objects + count, sorted);
    std::sort(sorted, sorted + count, std::less<KernelObject*>());
    if (std::adjacent_find(sorted, sorted + count) != sorted + count) {
        // One object twice (through one handle or two) cannot be taken "all
        // at once"; Windows refuses it.
        setLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    bool polled = false;
    for (uint32_t i = 0; i < count; ++i) polled = polled || isPolled(objects[i]);

    if (polled && !watchesPolled()) {
        for (;;) {
            DWORD result = tryAllOnce(objects, sorted, count, self);
            if (result != WAIT_TIMEOUT || deadline.hasPassed()) return result;
            sleepUntil(deadline.capped(kPollMilliseconds));
        }
    }

    DWORD result = tryAllOnce(objects, sorted, count, self);
    if (result != WAIT_TIMEOUT || deadline.hasPassed()) return result;

    WaitEntry entries[kMaxObjects];
    WatchedWord watched[1];
    unsigned watchedCount = 0;
    for (uint32_t i = 0; i < count; ++i) {
        entries[i].thread = self;
        entries[i].index = i;
        entries[i].waitAll = true;
        if (isPolled(objects[i])) continue;
        lockObject(*objects[i]);
        linkEntry(*objects[i], entries[i]);
        unlockObject(*objects[i]);
    }
    for (;;) {
        // Reset before checking: a poke after this point is not lost.
        self->waitState.store(kWaiting, std::memory_order_seq_cst);
        result = tryAllOnce(objects, sorted, count, self, polled ? watched : nullptr, &watchedCount);
        if (result != WAIT_TIMEOUT) break;
        while (isWaiting(self->waitState.load(std::memory_order_acquire))) {
            // A poke that lands before the mark makes the sleep return at once.
            uint32_t expected = kWaiting;
            self->waitState.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel,
                                                    std::memory_order_acquire);
            if (polled) {
                // Any wake, of its own word or of the watched one, is a
                // reason to try again.
                futexWaitWatching(self->waitState, kSleeping, watched, watchedCount,
                                  deadline.capped(kWatchedSleepMilliseconds));
                break;
            }
            if (!futexWait(self->waitState, kSleeping, deadline)) break;
        }
        if (isWaiting(self->waitState.load(std::memory_order_acquire)) && deadline.hasPassed()) break;
    }
    self->waitState.store(kCancelled, std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) {
        if (isPolled(objects[i])) continue;
        lockObject(*objects[i]);
        if (entries[i].linked) unlinkEntry(*objects[i], entries[i]);
        unlockObject(*objects[i]);
    }
    return result;
}

// The second reads of a wait-all over set words (waitAllSetCached): true
// when every word reads as first read (`states`), kSlowPath aside. Such a
// word changes in nothing else but its signal bit and its change count,
// which every clearing of the bit adds to: each object was then signalled
// from its first read to its second, and so all of them at once after the
// last first read.
inline bool readTheSame(const std::atomic<uintptr_t>* const words[], const uintptr_t states[], DWORD count) {
    if (void (*seam)() = betweenWaitAllReads.load(std::memory_order_acquire)) seam();
    uintptr_t changed = 0;
    for (DWORD i = 0; i < count; ++i) changed |= words[i]->load(std::memory_order_acquire) ^ states[i];
    return (changed & ~kSlowPath) == 0;
}

}  // namespace

bool waitAllSetCached(ThreadRecord& self, const HANDLE handles[], DWORD count) {
    ThreadRecord::LastSetWait& last = self.lastSetWait;
    // Open unless a handle was closed since they were found open.
    const uint64_t closes = handleCloses.load(std::memory_order_acquire);
    if (closes != self.handleClosesSeen) {
        self.handleClosesSeen = closes;
        self.entriesFoundOpen = 0;
        last.count = 0;
    }
    uintptr_t states[MAXIMUM_WAIT_OBJECTS];
    // The same handles as the last such wait: its entries are as they were
    // then, each handle once, each entry open.
    if (count == last.count) {
        uintptr_t all = ~uintptr_t(0);
        DWORD i = 0;
        for (; i < count && handles[i] == last.handles[i]; ++i) {
            states[i] = last.words[i]->load(std::memory_order_acquire);
            all &= states[i];
        }
        if (i == count) return (all & last.signal) != 0 && readTheSame(last.words, states, count);
    }
    // Other handles: from their cache entries, which the last wait's record
    // is made of as they are read.
    last.count = 0;
    uint64_t entries = 0;
    uintptr_t signals = 0;
    for (DWORD i = 0; i < count; ++i) {
        const HANDLE handle = handles[i];
        const uint32_t index = handleCacheIndex(handle);
        const CachedHandle& entry = self.handleCache[index];
        // Read before the word, which the compiler may not read them across.
        const std::atomic<uintptr_t>* const word = entry.setWord;
        const uintptr_t signal = entry.setSignal;
        if (entry.handle != handle) return false;
        const uintptr_t state = word->load(std::memory_order_acquire);
        // Also an entry of an object that is not taken so (no signal bit).
        if (!(state & signal)) return false;
        last.handles[i] = handle;
        last.words[i] = word;
        states[i] = state;
        signals |= signal;
        entries |= uint64_t(1) << index;
    }
    // One handle twice shares its entry with itself; two handles of such
    // objects that differ name objects that differ (soleHandle). Windows
    // refuses one object twice, which the usual way reports.
    if (static_cast<DWORD>(__builtin_popcountll(entries)) != count) return false;
    if (const uint64_t unchecked = entries & ~self.entriesFoundOpen)
        if (!entriesStillOpen(self, unchecked)) return false;
    // Kept for the next wait when one bit tells all of them signalled.
    if ((signals & (signals - 1)) == 0) {
        last.count = count;
        last.signal = signals;
    }
    return readTheSame(last.words, states, count);
}

DWORD waitAll(KernelObject* const objects[], DWORD count, ThreadRecord* self, const Deadline& deadline) {
    if (takeAllWithoutLocks(objects, count)) return WAIT_OBJECT_0;
    return waitAllLocked(objects, count, self, deadline);
}

}  // namespace zarvo_posix


// For tests linked with the static library, never exported: `seam` runs on
// the waiting thread between the first and the second read of a wait-all
// that takes its objects without their locks, with any auto-reset event of
// the wait claimed. Null removes it.
extern "C" void zarvo_posix_between_wait_all_reads(void (*seam)()) {
    zarvo_posix::betweenWaitAllReads.store(seam, std::memory_order_release);
}
