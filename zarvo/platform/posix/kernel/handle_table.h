// The handle table: HANDLE values, the counted references that turn them
// back into objects (checking the kind), and the creation and closing of
// handles. The calling thread's handle cache (thread_record.h) holds
// references of its own, which lookups borrow.
#pragma once

#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/kernel/object.h>
#include <zarvo/platform/posix/kernel/thread_record.h>

namespace zarvo_posix {

struct HandleSlot;

// The table's lock, taken by the allocation and the final release of a
// slot, inside the name registry's lock when a name is opened (see the lock
// order in object.h). Declared here for the order's annotations; only the
// table takes it.
extern LayerLock handleTableLock;

// How many handles have been closed: a thread whose handle cache was found
// open when this read as now (ThreadRecord::handleClosesSeen) need not look
// at the slot words again. Bumped after the handle is closed.
extern std::atomic<uint64_t> handleCloses;

// Drops the references of a thread's handle cache; on the thread's end.
void dropHandleCache(ThreadRecord* self);

// Resolves the pseudo-handle of GetCurrentThread(): a new reference to the
// calling thread's thread object, or null. Set by the thread kind
// (threads/thread_object.cpp), which the table does not include.
using CurrentThreadObjectHook = KernelObject* (*)();
void setCurrentThreadObjectHook(CurrentThreadObjectHook hook);

// A counted reference to the object behind a handle; empty when the handle is
// not open (null, closed, stale, invented) or of another kind.
class HandleRef {
public:
    HandleRef() = default;
    HandleRef(HandleRef&& other) noexcept : slot(other.slot), object(other.object), borrowed(other.borrowed) {
        other.slot = nullptr;
        other.object = nullptr;
        other.borrowed = false;
    }
    HandleRef& operator=(HandleRef&& other) noexcept {
        if (this != &other) {
            if (object && !borrowed) reset();
            slot = other.slot;
            object = other.object;
            borrowed = other.borrowed;
            other.slot = nullptr;
            other.object = nullptr;
            other.borrowed = false;
        }
        return *this;
    }
    HandleRef(const HandleRef&) = delete;
    HandleRef& operator=(const HandleRef&) = delete;
    ~HandleRef() {
        if (object && !borrowed) reset();
    }

    // A reference that the calling thread's handle cache holds.
    static HandleRef borrow(KernelObject* cached) {
        HandleRef ref;
        ref.object = cached;
        ref.borrowed = true;
        return ref;
    }

    explicit operator bool() const { return object != nullptr; }
    KernelObject* get() const { return object; }
    template <typename T>
    T* as() const {
        return static_cast<T*>(object);
    }
    void reset();

private:
    friend void lookUpHandle(HandleRef& ref, HANDLE handle, const ObjectOps* ops, uint64_t& borrowedEntries);
    HandleSlot* slot = nullptr;  // null for a reference held on the object itself
    KernelObject* object = nullptr;
    // The calling thread's handle cache holds the reference; reset() leaves it.
    bool borrowed = false;
};

// Looks a handle up without any global lock, for a kind given by its
// operations (`ops`); null accepts any kind.
// On failure sets ERROR_INVALID_HANDLE and returns an empty reference.
//
// A handle found in the calling thread's cache costs no atomic write: the
// slot is checked to be still open under the same generation, and the
// cache's own reference keeps the object alive for the call, also when
// another thread closes the handle meanwhile (the call then counts as made
// before the close). referenceHandle only fills free cache entries, so any
// number of its references may be held at once.
HandleRef referenceHandle(HANDLE handle, const ObjectOps* ops = nullptr);
// The same for an operation on one handle, which holds no other reference
// from a lookup while it runs: it may also replace a cache entry and drop a
// stale one, which can destroy their objects.
HandleRef referenceSingleHandleSlow(HANDLE handle, const ObjectOps* ops);
inline HandleRef referenceSingleHandle(HANDLE handle, const ObjectOps* ops = nullptr) {
    ThreadRecord* self = threadRecordOfThisThread;
    const CachedHandle* entry = self ? cachedHandle(*self, handle) : nullptr;
    if (entry && (!ops || entry->ops == ops)) return HandleRef::borrow(entry->object);
    return referenceSingleHandleSlow(handle, ops);
}
static_assert(kHandleCacheSize == 64, "a multiple lookup marks its cache entries in 64 bits");

// The objects behind the handles of a multiple wait, each referenced for as
// long as this lives. Most references rest on the calling thread's handle
// cache; the others are made here, only for the handles that need one, so
// that a call on cached handles constructs and destroys nothing per handle.
class HandleSetRef {
public:
    HandleSetRef() = default;
    // Inline: a set that rests on the handle cache alone drops nothing.
    ~HandleSetRef() {
        if (made) dropMade();
    }
    HandleSetRef(const HandleSetRef&) = delete;
    HandleSetRef& operator=(const HandleSetRef&) = delete;

    // Fills objects[0, count) for count (at most 64) handles. False, with
    // ERROR_INVALID_HANDLE set, when one of them is not open or is a
    // pseudo-handle.
    bool lookUp(const HANDLE* handles, DWORD count, KernelObject* objects[]);

private:
    // From the first handle that is not in the cache on.
    bool lookUpFrom(DWORD first, const HANDLE* handles, DWORD count, KernelObject* objects[], ThreadRecord* self);
    void dropMade();
    uint32_t made = 0;
    alignas(HandleRef) unsigned char storage[MAXIMUM_WAIT_OBJECTS][sizeof(HandleRef)];
};
// A new handle holding its own reference to `object`; null with
// ERROR_NOT_ENOUGH_MEMORY when the table is full. Not for an object with
// soleHandle set once it has its handle.
HANDLE insertHandle(KernelObject* object);
// The first handle of a new unnamed object whose destruction only frees it
// (so that handle caches may hold it), taking over the creator's reference:
// the error is 0 on success; a null object (its allocation failed) or a full
// table give null with ERROR_NOT_ENOUGH_MEMORY.
HANDLE insertNewObject(KernelObject* object);
// Closes a handle: FALSE with ERROR_INVALID_HANDLE unless it is open.
BOOL closeHandle(HANDLE handle);

}  // namespace zarvo_posix
