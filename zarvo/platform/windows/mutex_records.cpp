// The mutex records of the Windows back end (owner_hooks.h): which handles
// are the library's mutexes, and what each thread holds, mirrored into the
// board section.
#include <zarvo/platform/internal/owner_hooks.h>
#include <zarvo/platform/windows/board_section.h>
#include <zarvo/platform/windows/mutex_records.h>
#include <zarvo/platform/windows/nt_objects.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

namespace zarvo_windows {

namespace {

using zarvo_board::kOwnedShown;
using zarvo_board::ObjectKey;
using zarvo_board::OwnedObject;

// The recorded mutexes, by handle value: handles are small multiples of
// four, so a two-level table indexed by the value finds one with two loads
// and no lock, and pages are made as handles reach them and kept.
struct RecordedMutex {
    std::atomic<uint64_t> key;
    std::atomic<uint32_t> state;  // RecordState
    uint32_t reserved;
};
enum RecordState : uint32_t { kNotRecorded = 0, kLocalMutex = 1, kNamedMutex = 2 };
constexpr size_t kPageEntries = 1024;
constexpr size_t kPages = 16384;
std::atomic<RecordedMutex*> pages[kPages];

RecordedMutex* recordOf(HANDLE handle, bool make) {
    const uintptr_t index = reinterpret_cast<uintptr_t>(handle) >> 2;
    if (index >= kPages * kPageEntries) return nullptr;
    std::atomic<RecordedMutex*>& slot = pages[index / kPageEntries];
    RecordedMutex* page = slot.load(std::memory_order_acquire);
    if (!page && make) {
        RecordedMutex* made = new (std::nothrow) RecordedMutex[kPageEntries]();
        if (!made) return nullptr;
        if (slot.compare_exchange_strong(page, made, std::memory_order_acq_rel)) {
            page = made;
        } else {
            delete[] made;
        }
    }
    return page ? &page[index % kPageEntries] : nullptr;
}

struct KeptError {
    DWORD error = GetLastError();
    ~KeptError() { SetLastError(error); }
};

// This thread's held mutexes, oldest first, and its record in the board
// section where it mirrors them.
struct Holdings {
    HeldRecord* record;
    uint32_t size;
    uint32_t beyond;  // held and taken after the list was full
    HANDLE handles[kOwnedShown];
    OwnedObject owned[kOwnedShown];
};

void releaseRecord(HeldRecord* record) {
    const uint32_t sequence = record->sequence.load(std::memory_order_relaxed);
    record->sequence.store(sequence + 1, std::memory_order_relaxed);
    record->words[0].store(0, std::memory_order_release);
    record->sequence.store(sequence + 2, std::memory_order_release);
    record->tid.store(0, std::memory_order_release);
}

// The list hangs on a fiber-local slot, made on the first take and freed
// with its thread, which gives its record back. Not a C++ thread_local: the
// run-time's thread-local support may make a handle on its first use, and a
// release that fails must make none.
std::atomic<DWORD> holdingsSlot{FLS_OUT_OF_INDEXES};

void WINAPI freeHoldings(void* list) {
    Holdings* holdings = static_cast<Holdings*>(list);
    if (holdings->record) releaseRecord(holdings->record);
    delete holdings;
}

Holdings* holdings(bool make) {
    DWORD slot = holdingsSlot.load(std::memory_order_acquire);
    if (slot != FLS_OUT_OF_INDEXES) {
        Holdings* found = static_cast<Holdings*>(FlsGetValue(slot));
        if (found || !make) return found;
    } else if (!make) {
        return nullptr;
    }
    KeptError kept;
    if (slot == FLS_OUT_OF_INDEXES) {
        DWORD made = FlsAlloc(freeHoldings);
        if (made == FLS_OUT_OF_INDEXES) return nullptr;
        if (!holdingsSlot.compare_exchange_strong(slot, made, std::memory_order_acq_rel)) {
            FlsFree(made);
        } else {
            slot = made;
        }
    }
    Holdings* list = new (std::nothrow) Holdings();
    if (list && !FlsSetValue(slot, list)) {
        delete list;
        list = nullptr;
    }
    return list;
}

// Whether the thread `tid` of this process has ended (or is no thread).
bool threadEnded(DWORD tid) {
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, tid);
    if (!thread) return true;
    const bool ended = WaitForSingleObject(thread, 0) != WAIT_TIMEOUT;
    CloseHandle(thread);
    return ended;
}

HeldRecord* claimRecord() {
    BoardSection* section = ownBoardSection();
    if (!section) return nullptr;
    const int32_t tid = static_cast<int32_t>(GetCurrentThreadId());
    // A thread that ended without giving its record back (TerminateThread)
    // leaves it claimed: when none is free, those are taken back first.
    for (int round = 0; round < 2; ++round) {
        for (HeldRecord& record : section->held.records) {
            int32_t free = 0;
            if (record.tid.compare_exchange_strong(free, tid, std::memory_order_acq_rel)) return &record;
        }
        KeptError kept;
        for (HeldRecord& record : section->held.records) {
            int32_t owner = record.tid.load(std::memory_order_acquire);
            if (owner != 0 && owner != tid && threadEnded(static_cast<DWORD>(owner))) {
                // Emptied before it is freed, so no reader takes the ended
                // thread's list for the next thread's.
                if (record.tid.compare_exchange_strong(owner, -1, std::memory_order_acq_rel)) releaseRecord(&record);
            }
        }
    }
    return nullptr;
}

// Mirrors the list into the thread's record, the words it covers only.
void publish(Holdings& list) {
    if (!list.record) list.record = claimRecord();
    HeldRecord* record = list.record;
    if (!record) return;
    HeldPayload payload;
    payload.shown = list.size;
    payload.total = list.size + list.beyond;
    std::memcpy(payload.owned, list.owned, sizeof(OwnedObject) * list.size);
    const size_t words = (offsetof(HeldPayload, owned) + sizeof(OwnedObject) * list.size + 7) / 8;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&payload);
    const uint32_t sequence = record->sequence.load(std::memory_order_relaxed);
    record->sequence.store(sequence + 1, std::memory_order_relaxed);
    // Each word a release: a reader that sees it sees the odd sequence.
    for (size_t i = 0; i < words; ++i) {
        uint64_t word;
        std::memcpy(&word, bytes + i * 8, sizeof word);
        record->words[i].store(word, std::memory_order_release);
    }
    record->sequence.store(sequence + 2, std::memory_order_release);
}

void take(HANDLE handle, const ObjectKey& key) {
    Holdings* list = holdings(true);
    if (!list) return;
    for (uint32_t i = 0; i < list->size; ++i) {
        if (list->handles[i] == handle) {
            ++list->owned[i].count;
            publish(*list);
            return;
        }
    }
    if (list->size == kOwnedShown) {
        ++list->beyond;
        publish(*list);
        return;
    }
    list->handles[list->size] = handle;
    list->owned[list->size] = OwnedObject{};
    list->owned[list->size].key = key;
    list->owned[list->size].count = 1;
    list->owned[list->size].kind =
        static_cast<uint32_t>(key.named ? zarvo_board::Kind::NamedMutex : zarvo_board::Kind::Mutex);
    ++list->size;
    publish(*list);
}

bool taken(int result) { return result == static_cast<int>(WAIT_OBJECT_0) || result == static_cast<int>(WAIT_ABANDONED); }

}  // namespace

bool recordedMutexKey(HANDLE handle, ObjectKey& key) {
    const RecordedMutex* record = recordOf(handle, false);
    const uint32_t state = record ? record->state.load(std::memory_order_acquire) : kNotRecorded;
    if (state == kNotRecorded) return false;
    key = ObjectKey{};
    key.value = record->key.load(std::memory_order_relaxed);
    key.named = state == kNamedMutex ? 1 : 0;
    return true;
}

uint32_t heldByThisThread(OwnedObject* owned, uint32_t max, uint32_t& total) {
    total = 0;
    const Holdings* list = holdings(false);
    if (!list) return 0;
    total = list->size + list->beyond;
    uint32_t written = 0;
    for (; written < list->size && written < max; ++written) owned[written] = list->owned[written];
    return written;
}

}  // namespace zarvo_windows

namespace zarvo_internal {

using namespace zarvo_windows;

void recordMade(HANDLE handle, bool named) {
    if (!handle) return;
    KeptError kept;
    ownBoardSection();
    RecordedMutex* record = recordOf(handle, true);
    if (!record) return;
    uint64_t key = reinterpret_cast<uintptr_t>(handle);
    RecordState state = kLocalMutex;
    if (named) {
        // Once, here, so that no wait asks the kernel: every handle to the
        // object, in any process, gives the same name.
        const std::wstring name = kernelObjectName(handle);
        if (!name.empty()) {
            key = kernelNameKey(name);
            state = kNamedMutex;
        }
    }
    record->key.store(key, std::memory_order_relaxed);
    record->state.store(state, std::memory_order_release);
}

void recordClosed(HANDLE handle) {
    RecordedMutex* record = recordOf(handle, false);
    if (record) record->state.store(kNotRecorded, std::memory_order_release);
}

void recordTaken(HANDLE handle, int result) {
    if (!taken(result)) return;
    ObjectKey key;
    if (recordedMutexKey(handle, key)) take(handle, key);
}

void recordTakenMultiple(const HANDLE handles[], int count, int waitAll, int result) {
    const int object0 = static_cast<int>(WAIT_OBJECT_0);
    const int abandoned0 = static_cast<int>(WAIT_ABANDONED_0);
    int index = -1;
    if (result >= object0 && result < object0 + count) index = result - object0;
    if (result >= abandoned0 && result < abandoned0 + count) index = result - abandoned0;
    if (index < 0) return;
    // A wait-all took every object; a wait-any the one it names.
    for (int i = waitAll ? 0 : index; i < (waitAll ? count : index + 1); ++i) {
        ObjectKey key;
        if (recordedMutexKey(handles[i], key)) take(handles[i], key);
    }
}

void recordGiven(HANDLE handle) {
    Holdings* list = holdings(false);
    if (!list) return;
    for (uint32_t i = 0; i < list->size; ++i) {
        if (list->handles[i] != handle) continue;
        if (--list->owned[i].count == 0) {
            const size_t after = list->size - i - 1;
            std::memmove(&list->handles[i], &list->handles[i + 1], sizeof(HANDLE) * after);
            std::memmove(&list->owned[i], &list->owned[i + 1], sizeof(OwnedObject) * after);
            --list->size;
        }
        publish(*list);
        return;
    }
    if (list->beyond > 0) {
        --list->beyond;
        publish(*list);
    }
}

}  // namespace zarvo_internal
