// CRITICAL_SECTION: a process-private recursive lock kept in the Windows
// layout. LockCount is the futex word (0 free, 1 held, 2 held with
// sleepers), OwningThread the owner's thread id and RecursionCount its depth,
// as Windows keeps them. No memory is allocated, so Delete has nothing to
// free. Leaving a section one does not own does nothing (on Windows it
// corrupts the section).
#include <zarvo/platform/posix/base/futex.h>
#include <zarvo/platform/posix/kernel/thread_record.h>

namespace {

HANDLE ownerValue(DWORD threadId) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(threadId)); }

// LockCount as the futex word that the layer's futex calls take: the same
// 32 bits, which the section's atomic builtins also work on.
std::atomic<uint32_t>& lockWord(LPCRITICAL_SECTION section) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(section->LockCount) &&
                      alignof(std::atomic<uint32_t>) == alignof(LONG),
                  "LockCount is a plain 32-bit futex word");
    return *reinterpret_cast<std::atomic<uint32_t>*>(&section->LockCount);
}

}  // namespace

extern "C" {

ZARVO_API void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    if (!section) return;
    section->DebugInfo = nullptr;
    __atomic_store_n(&section->LockCount, 0, __ATOMIC_RELAXED);
    section->RecursionCount = 0;
    __atomic_store_n(&section->OwningThread, nullptr, __ATOMIC_RELAXED);
    section->LockSemaphore = nullptr;
    section->SpinCount = 0;
}

ZARVO_API void EnterCriticalSection(LPCRITICAL_SECTION section) {
    if (!section) return;
    HANDLE self = ownerValue(zarvo_posix::currentThreadId());
    if (__atomic_load_n(&section->OwningThread, __ATOMIC_RELAXED) == self) {
        ++section->RecursionCount;
        return;
    }
    LONG expected = 0;
    if (!__atomic_compare_exchange_n(&section->LockCount, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        while (__atomic_exchange_n(&section->LockCount, 2, __ATOMIC_ACQUIRE) != 0)
            zarvo_posix::futexWait(lockWord(section), 2, zarvo_posix::Deadline::never());
    }
    __atomic_store_n(&section->OwningThread, self, __ATOMIC_RELAXED);
    section->RecursionCount = 1;
}

ZARVO_API void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (!section) return;
    HANDLE self = ownerValue(zarvo_posix::currentThreadId());
    if (__atomic_load_n(&section->OwningThread, __ATOMIC_RELAXED) != self) return;
    if (--section->RecursionCount > 0) return;
    section->RecursionCount = 0;
    __atomic_store_n(&section->OwningThread, nullptr, __ATOMIC_RELAXED);
    if (__atomic_exchange_n(&section->LockCount, 0, __ATOMIC_RELEASE) == 2)
        zarvo_posix::futexWake(lockWord(section), 1);
}

ZARVO_API void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    if (!section) return;
    section->RecursionCount = 0;
    __atomic_store_n(&section->OwningThread, nullptr, __ATOMIC_RELAXED);
}

}  // extern "C"
