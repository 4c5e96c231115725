// The handle table: fixed slots in chunks that are never freed, each with one
// atomic word holding the slot's generation, an open bit and a count of the
// references that lookups hold. A handle value encodes slot and generation,
// so a closed or reused slot no longer matches an old handle; lookups are a
// compare-and-swap on the slot word and take no lock. Only allocation and the
// final release of a slot take the table's lock.
//
// Limits: 2^20 - 1 handles open at once (slot number 0 of a value means no
// handle); generations wrap after 2^32 reuses of a
// slot, after which a very old handle value could match again.
#include <zarvo/platform/posix/kernel/handle_table.h>
#include <zarvo/platform/posix/kernel/wait_engine.h>

#include <new>

namespace zarvo_posix {

// Taken by allocation and the final release of a slot.
LayerLock handleTableLock;
std::atomic<uint64_t> handleCloses{0};

struct HandleSlot {
    std::atomic<uint64_t> word{0};
    std::atomic<KernelObject*> object{nullptr};
    uint32_t nextFree ZARVO_GUARDED_BY(handleTableLock) = 0;
    uint32_t index = 0;
};

namespace {

constexpr unsigned kChunkBits = 10;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr unsigned kIndexBits = 20;
constexpr uint32_t kMaxSlots = 1u << kIndexBits;
constexpr uint32_t kChunks = kMaxSlots / kChunkSize;
// A value's slot field holds 1 + the index, and 0 is no slot: the last index
// has no value, so it is never handed out.
constexpr uint32_t kUsableSlots = kMaxSlots - 1;
// Low two bits stay clear, as in Windows handles (which ignore them).
constexpr unsigned kIndexShift = 2;
constexpr unsigned kGenerationShift = kIndexShift + kIndexBits;
constexpr uint64_t kGenerationMask = sizeof(uintptr_t) >= 8 ? 0xffffffffu : (1u << (32 - kGenerationShift)) - 1u;

constexpr uint64_t kOpen = uint64_t(1) << 31;
constexpr uint64_t kRefMask = kOpen - 1;
static_assert(kRefMask == kSlotLookupMask, "the handle cache masks the lookup count off the slot word");

uint32_t generationOf(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
uint32_t refsOf(uint64_t word) { return static_cast<uint32_t>(word & kRefMask); }

std::atomic<HandleSlot*> chunks[kChunks];
uint32_t slotsInUse ZARVO_GUARDED_BY(handleTableLock) = 0;  // slots handed out at least once
uint32_t freeHead ZARVO_GUARDED_BY(handleTableLock) = 0;    // 1 + index of the first free slot, 0 for none

HandleSlot* slotAt(uint32_t index) {
    HandleSlot* chunk = chunks[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk ? &chunk[index & (kChunkSize - 1)] : nullptr;
}

HANDLE encode(uint32_t index, uint32_t generation) {
    uintptr_t value = (static_cast<uintptr_t>(index + 1) << kIndexShift) |
                      (static_cast<uintptr_t>(generation & kGenerationMask) << kGenerationShift);
    return reinterpret_cast<HANDLE>(value);
}

bool decode(HANDLE handle, uint32_t& index, uint32_t& generation) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle) & ~uintptr_t(3);
    uintptr_t slotPart = (value >> kIndexShift) & (kMaxSlots - 1);
    if (slotPart == 0) return false;
    index = static_cast<uint32_t>(slotPart - 1);
    generation = static_cast<uint32_t>((value >> kGenerationShift) & kGenerationMask);
    return encode(index, generation) == reinterpret_cast<HANDLE>(value) && generation != 0;
}

void freeSlot(HandleSlot* slot, uint32_t index, uint64_t lastWord) {
    KernelObject* object = slot->object.exchange(nullptr, std::memory_order_relaxed);
    uint32_t next = static_cast<uint32_t>((generationOf(lastWord) + 1) & kGenerationMask);
    if (next == 0) next = 1;
    {
        LayerLockGuard guard(handleTableLock);
        slot->word.store(static_cast<uint64_t>(next) << 32, std::memory_order_release);
        slot->nextFree = freeHead;
        freeHead = index + 1;
    }
    if (object) object->release();
}

void releaseSlot(HandleSlot* slot) {
    uint64_t before = slot->word.fetch_sub(1, std::memory_order_acq_rel);
    if (refsOf(before) == 1 && !(before & kOpen)) {
        // The handle was closed and this was the last lookup using it.
        freeSlot(slot, slot->index, before);
    }
}

// GetCurrentProcess() and GetCurrentThread() values: waits on them never end,
// as a wait on one's own process or running thread never does.
void pseudoDestroy(KernelObject*) {}
constexpr ObjectOps pseudoOps = ObjectOpsBuilder()
                                    .isSignalled(neverSignalled)
                                    .satisfy(consumesNothing)
                                    .destroy(pseudoDestroy)
                                    .build();
struct PseudoObject : KernelObject {
    constexpr PseudoObject() : KernelObject(&pseudoOps) {}
};
PseudoObject pseudoProcess;
PseudoObject pseudoThread;

std::atomic<CurrentThreadObjectHook> currentThreadHook{nullptr};

constexpr uintptr_t kCurrentProcessValue = ~uintptr_t(0);
constexpr uintptr_t kCurrentThreadValue = ~uintptr_t(1);

}  // namespace

void setCurrentThreadObjectHook(CurrentThreadObjectHook hook) {
    currentThreadHook.store(hook, std::memory_order_release);
}

void HandleRef::reset() {
    if (borrowed) {
        // The thread's handle cache keeps its reference.
    } else if (slot) {
        releaseSlot(slot);
    } else if (object) {
        object->release();
    }
    slot = nullptr;
    object = nullptr;
    borrowed = false;
}

namespace {

CachedHandle& cacheEntryFor(ThreadRecord* self, HANDLE handle) { return self->handleCache[handleCacheIndex(handle)]; }

uint64_t entryBit(HANDLE handle) { return uint64_t(1) << handleCacheIndex(handle); }

void clearCacheEntry(ThreadRecord* self, CachedHandle& entry) {
    KernelObject* object = entry.object;
    self->entriesFoundOpen &= ~(uint64_t(1) << (&entry - self->handleCache));
    self->lastSetWait.count = 0;
    entry = CachedHandle();
    if (object) object->release();
}

// Keeps a reference to the object of a handle just looked up, in the entry
// of its slot: when that is free, or when the caller may drop what is there.
// `word` is the slot's word as the lookup found it open.
void rememberHandle(ThreadRecord* self, HANDLE handle, HandleSlot* slot, uint64_t word, KernelObject* object,
                    uint64_t& borrowed) {
    if (!object->cacheable) return;
    CachedHandle& entry = cacheEntryFor(self, handle);
    if (entry.object) {
        if (borrowed & entryBit(handle)) return;
        clearCacheEntry(self, entry);
    }
    object->retain();
    const ObjectOps* ops = object->ops;
    entry.handle = handle;
    entry.object = object;
    entry.ops = ops;
    entry.singleWait = ops->cachedSingleWait ? ops->cachedSingleWait : waitForCachedObject;
    entry.slotWord = &slot->word;
    entry.openWord = word & ~kRefMask;
    // Its word alone decides a wait-all on it, and no other handle can bring
    // the same object into one wait.
    if (object->soleHandle && object->signalEndsEveryWait && ops->wordSignal) {
        entry.setWord = &object->state;
        entry.setSignal = ops->wordSignal;
    }
    // Found open just now, after every earlier read of handleCloses.
    self->entriesFoundOpen |= entryBit(handle);
    self->lastSetWait.count = 0;
}

}  // namespace

void lookUpHandle(HandleRef& ref, HANDLE handle, const ObjectOps* ops, uint64_t& borrowedEntries);

void dropHandleCache(ThreadRecord* self) {
    for (CachedHandle& entry : self->handleCache) clearCacheEntry(self, entry);
}

HandleRef referenceHandle(HANDLE handle, const ObjectOps* ops) {
    HandleRef ref;
    uint64_t all = ~uint64_t(0);
    lookUpHandle(ref, handle, ops, all);
    return ref;
}

HandleRef referenceSingleHandleSlow(HANDLE handle, const ObjectOps* ops) {
    HandleRef ref;
    uint64_t none = 0;
    lookUpHandle(ref, handle, ops, none);
    return ref;
}

void HandleSetRef::dropMade() {
    for (uint32_t i = 0; i < made; ++i) std::launder(reinterpret_cast<HandleRef*>(storage[i]))->~HandleRef();
}

bool HandleSetRef::lookUp(const HANDLE* handles, DWORD count, KernelObject* objects[]) {
    ThreadRecord* const self = existingThreadRecord();
    // As a rule every handle is in the calling thread's cache, where no
    // pseudo-handle ever is: nothing to count or to mark but the objects.
    DWORD i = 0;
    if (self) {
        for (; i < count; ++i) {
            KernelObject* cached = cachedHandleObject(*self, handles[i]);
            if (!cached) break;
            objects[i] = cached;
        }
        if (i == count) return true;
    }
    return lookUpFrom(i, handles, count, objects, self);
}

__attribute__((noinline)) bool HandleSetRef::lookUpFrom(DWORD first, const HANDLE* handles, DWORD count, KernelObject* objects[],
                              ThreadRecord* self) {
    // The cache entries that this call's references rest on; the slow path
    // replaces or drops only the others.
    uint64_t borrowed = 0;
    for (DWORD i = 0; i < first; ++i) borrowed |= entryBit(handles[i]);
    for (DWORD i = first; i < count; ++i) {
        HANDLE handle = handles[i];
        // Multiple waits refuse the pseudo-handles, as on Windows (single
        // waits take them).
        if (reinterpret_cast<uintptr_t>(handle) >= kCurrentThreadValue) {
            setLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (KernelObject* cached = self ? cachedHandleObject(*self, handle) : nullptr) {
            objects[i] = cached;
            borrowed |= entryBit(handle);
            continue;
        }
        HandleRef* ref = new (storage[made++]) HandleRef();
        lookUpHandle(*ref, handle, nullptr, borrowed);
        if (!*ref) return false;
        objects[i] = ref->get();
    }
    return true;
}

// Fills `ref`, which is empty, or leaves it empty with the error set.
void lookUpHandle(HandleRef& ref, HANDLE handle, const ObjectOps* ops, uint64_t& borrowedEntries) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == kCurrentProcessValue || value == kCurrentThreadValue) {
        KernelObject* object = nullptr;
        if (value == kCurrentThreadValue) {
            CurrentThreadObjectHook hook = currentThreadHook.load(std::memory_order_acquire);
            if (hook) object = hook();
        }
        if (!object) {
            object = value == kCurrentThreadValue ? static_cast<KernelObject*>(&pseudoThread) : &pseudoProcess;
            object->retain();
        }
        if (ops && object->ops != ops) {
            object->release();
            setLastError(ERROR_INVALID_HANDLE);
            return;
        }
        ref.object = object;
        return;
    }
    uint32_t index = 0;
    uint32_t generation = 0;
    HandleSlot* slot = nullptr;
    if (!decode(handle, index, generation)) {
        setLastError(ERROR_INVALID_HANDLE);
        return;
    }
    ThreadRecord* self = existingThreadRecord();
    if (self) {
        CachedHandle& entry = cacheEntryFor(self, handle);
        if (entry.handle == handle && entry.object) {
            uint64_t word = entry.slotWord->load(std::memory_order_acquire);
            if ((word & ~kRefMask) == entry.openWord) {
                if (ops && entry.ops != ops) {
                    setLastError(ERROR_INVALID_HANDLE);
                    return;
                }
                ref.object = entry.object;
                ref.borrowed = true;
                borrowedEntries |= entryBit(handle);
                return;
            }
            // Closed since it was cached. The entry is dropped unless a
            // reference of this call rests on it.
            if (!(borrowedEntries & entryBit(handle))) clearCacheEntry(self, entry);
            setLastError(ERROR_INVALID_HANDLE);
            return;
        }
    }
    slot = slotAt(index);
    if (slot) {
        uint64_t word = slot->word.load(std::memory_order_relaxed);
        for (;;) {
            if ((generationOf(word) & kGenerationMask) != generation || !(word & kOpen) ||
                refsOf(word) == kRefMask)
                break;
            if (slot->word.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                ref.slot = slot;
                ref.object = slot->object.load(std::memory_order_relaxed);
                if (ops && ref.object->ops != ops) {
                    ref.reset();
                    break;
                }
                if (self) rememberHandle(self, handle, slot, word, ref.object, borrowedEntries);
                return;
            }
        }
    }
    setLastError(ERROR_INVALID_HANDLE);
    return;
}

namespace {

// The fault switch of the tests (zarvo_posix_fail_handle_allocations): per
// thread, so that only the allocations of the thread that set it fail.
thread_local unsigned allocationsToPass = 0;
thread_local unsigned allocationsToRefuse = 0;

bool allocationRefused() {
    if (allocationsToRefuse == 0) return false;
    if (allocationsToPass > 0) {
        --allocationsToPass;
        return false;
    }
    --allocationsToRefuse;
    return true;
}

}  // namespace

HANDLE insertHandle(KernelObject* object) {
    if (allocationRefused()) {
        setOutOfMemory();
        return nullptr;
    }
    uint32_t index = 0;
    HandleSlot* slot = nullptr;
    {
        LayerLockGuard guard(handleTableLock);
        if (freeHead != 0) {
            index = freeHead - 1;
            slot = slotAt(index);
            freeHead = slot->nextFree;
        } else if (slotsInUse < kUsableSlots) {
            index = slotsInUse;
            uint32_t chunkIndex = index >> kChunkBits;
            if (!chunks[chunkIndex].load(std::memory_order_relaxed)) {
                HandleSlot* chunk = new (std::nothrow) HandleSlot[kChunkSize];
                if (chunk) {
                    for (uint32_t i = 0; i < kChunkSize; ++i) {
                        chunk[i].word.store(uint64_t(1) << 32, std::memory_order_relaxed);
                        chunk[i].index = index + i;
                    }
                    chunks[chunkIndex].store(chunk, std::memory_order_release);
                }
            }
            slot = slotAt(index);
            if (slot) ++slotsInUse;
        }
        if (slot) {
            object->retain();
            slot->object.store(object, std::memory_order_relaxed);
            uint64_t word = slot->word.load(std::memory_order_relaxed);
            slot->word.store((word & ~(kOpen | kRefMask)) | kOpen | 1, std::memory_order_release);
        }
    }
    if (!slot) {
        setOutOfMemory();
        return nullptr;
    }
    return encode(index, generationOf(slot->word.load(std::memory_order_relaxed)));
}

HANDLE insertNewObject(KernelObject* object) {
    if (!object) {
        setOutOfMemory();
        return nullptr;
    }
    object->cacheable = true;
    object->soleHandle = true;
    HANDLE handle = insertHandle(object);
    object->release();
    if (handle) setLastError(ERROR_SUCCESS);
    return handle;
}

BOOL closeHandle(HANDLE handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    // Closing a pseudo-handle does nothing and succeeds, as on Windows.
    if (value == kCurrentProcessValue || value == kCurrentThreadValue) return TRUE;
    // The last handle of a named object gives up its page and may free it.
    StopsHeldOff held;
    uint32_t index = 0;
    uint32_t generation = 0;
    HandleSlot* slot = nullptr;
    if (decode(handle, index, generation)) slot = slotAt(index);
    if (slot) {
        uint64_t word = slot->word.load(std::memory_order_relaxed);
        for (;;) {
            if ((generationOf(word) & kGenerationMask) != generation || !(word & kOpen)) break;
            // Keep a lookup reference across the close, so the object is still
            // there for its handleClosed step.
            uint64_t closed = word & ~kOpen;
            if (slot->word.compare_exchange_weak(word, closed, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed)) {
                // After the close, so that a thread that reads the new
                // count finds the slot closed.
                handleCloses.fetch_add(1, std::memory_order_release);
                KernelObject* object = slot->object.load(std::memory_order_relaxed);
                if (object->ops->handleClosed) object->ops->handleClosed(object);
                releaseSlot(slot);
                return TRUE;
            }
        }
    }
    setLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

}  // namespace zarvo_posix

extern "C" ZARVO_API BOOL CloseHandle(HANDLE object) { return zarvo_posix::closeHandle(object); }

// For tests linked with the static library, never exported: on the calling
// thread, the next `pass` handle allocations succeed and the `refuse` after
// them fail as if memory ran out. Returns the refusals of the previous call
// that were still unused; (0, 0) switches the faults off.
extern "C" unsigned zarvo_posix_fail_handle_allocations(unsigned pass, unsigned refuse) {
    unsigned unused = zarvo_posix::allocationsToRefuse;
    zarvo_posix::allocationsToPass = pass;
    zarvo_posix::allocationsToRefuse = refuse;
    return unused;
}
