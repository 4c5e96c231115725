// The wait board on Windows: this process's own, in its memory. Other
// processes' boards are not read here. Who owns what comes from the
// library's own records (owner_hooks.h).
#include <zarvo/platform/internal/owner_hooks.h>
#include <zarvo/platform/internal/wait_board_platform.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <new>

namespace zarvo_internal {

namespace {

struct TakenObject {
    HANDLE handle;
    uint32_t count;
};
constexpr uint32_t kTakenRecorded = 16;

// This thread's objects taken and not given back, oldest first.
struct TakenList {
    TakenObject entries[kTakenRecorded];
    uint32_t size;
};

// The list hangs on a fiber-local slot, made on the first take and freed
// with its thread. Not a C++ thread_local: the run-time's thread-local
// support may make a handle on its first use, and a release that fails must
// make none.
std::atomic<DWORD> takenSlot{FLS_OUT_OF_INDEXES};

void WINAPI freeTaken(void* list) { delete static_cast<TakenList*>(list); }

// Leaves the thread's last error as it found it: a release that failed has
// set it for its caller.
TakenList* takenList(bool make) {
    struct KeptError {
        DWORD error = GetLastError();
        ~KeptError() { SetLastError(error); }
    } kept;
    DWORD slot = takenSlot.load(std::memory_order_acquire);
    if (slot == FLS_OUT_OF_INDEXES) {
        if (!make) return nullptr;
        DWORD made = FlsAlloc(freeTaken);
        if (made == FLS_OUT_OF_INDEXES) return nullptr;
        if (!takenSlot.compare_exchange_strong(slot, made, std::memory_order_acq_rel)) {
            FlsFree(made);
        } else {
            slot = made;
        }
    }
    TakenList* list = static_cast<TakenList*>(FlsGetValue(slot));
    if (!list && make) {
        list = new (std::nothrow) TakenList();
        if (list && !FlsSetValue(slot, list)) {
            delete list;
            list = nullptr;
        }
    }
    return list;
}

// Whether `handle` is a mutex, by the type name that the kernel gives its
// object ("Mutant"). Asked only on the way into a sleep.
bool isMutex(HANDLE handle) {
    using QueryObject = LONG(__stdcall*)(HANDLE, int, void*, ULONG, ULONG*);
    static const QueryObject query = [] {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        FARPROC found = ntdll ? GetProcAddress(ntdll, "NtQueryObject") : nullptr;
        QueryObject typed = nullptr;
        static_assert(sizeof typed == sizeof found, "a function pointer");
        std::memcpy(&typed, &found, sizeof typed);
        return typed;
    }();
    if (!query) return false;
    // The type information begins with the name as a counted wide string.
    struct TypeName {
        USHORT length;
        USHORT maximumLength;
        const wchar_t* buffer;
    };
    alignas(8) unsigned char information[1024];
    ULONG written = 0;
    const int kObjectTypeInformation = 2;
    if (query(handle, kObjectTypeInformation, information, sizeof information, &written) < 0) return false;
    TypeName name;
    std::memcpy(&name, information, sizeof name);
    return name.buffer && name.length == 6 * sizeof(wchar_t) && std::wmemcmp(name.buffer, L"Mutant", 6) == 0;
}

}  // namespace

void recordTaken(HANDLE handle, int result) {
    if (result != static_cast<int>(WAIT_OBJECT_0) && result != static_cast<int>(WAIT_ABANDONED)) return;
    TakenList* made = takenList(true);
    if (!made) return;
    TakenList& list = *made;
    for (uint32_t i = list.size; i-- > 0;) {
        if (list.entries[i].handle == handle) {
            ++list.entries[i].count;
            return;
        }
    }
    if (list.size == kTakenRecorded) {
        std::memmove(&list.entries[0], &list.entries[1], sizeof(TakenObject) * (kTakenRecorded - 1));
        --list.size;
    }
    list.entries[list.size++] = {handle, 1};
}

void recordGiven(HANDLE handle) {
    TakenList* found = takenList(false);
    if (!found) return;
    TakenList& list = *found;
    for (uint32_t i = list.size; i-- > 0;) {
        if (list.entries[i].handle != handle) continue;
        if (--list.entries[i].count == 0) {
            std::memmove(&list.entries[i], &list.entries[i + 1], sizeof(TakenObject) * (list.size - i - 1));
            --list.size;
        }
        return;
    }
}

zarvo_board::Board* ownWaitBoard(uint32_t& generation) {
    // Made once and never freed: a thread may sleep during process exit.
    static zarvo_board::Board* board = [] {
        zarvo_board::Board* made = new (std::nothrow) zarvo_board::Board();
        if (made) {
            made->layout = zarvo_board::kBoardLayout;
            made->size = sizeof(zarvo_board::Board);
            made->pid = static_cast<int32_t>(GetCurrentProcessId());
            made->magic.store(zarvo_board::kBoardMagic, std::memory_order_release);
        }
        return made;
    }();
    generation = 1;
    return board;
}

uint32_t waitBoardGeneration() { return 1; }

int32_t boardProcessId() { return static_cast<int32_t>(GetCurrentProcessId()); }

int32_t boardThreadId() { return static_cast<int32_t>(GetCurrentThreadId()); }

uint64_t boardNowMs() { return GetTickCount64(); }

void describeWaitedObject(HANDLE handle, zarvo_board::WaitedObject& object) {
    object.key.value = reinterpret_cast<uintptr_t>(handle);
}

uint32_t describeOwnedObjects(zarvo_board::OwnedObject* owned, uint32_t max) {
    uint32_t written = 0;
    const TakenList* found = takenList(false);
    if (!found) return 0;
    const TakenList& list = *found;
    for (uint32_t i = 0; i < list.size && written < max; ++i) {
        if (!isMutex(list.entries[i].handle)) continue;
        owned[written] = zarvo_board::OwnedObject{};
        owned[written].key.value = reinterpret_cast<uintptr_t>(list.entries[i].handle);
        owned[written].count = list.entries[i].count;
        ++written;
    }
    return written;
}

void readWaitBoards(const std::vector<int32_t>& pids, std::vector<zarvo_board::WaitRecord>& out) {
    uint32_t generation = 0;
    zarvo_board::Board* board = ownWaitBoard(generation);
    if (!board) return;
    bool wanted = pids.empty();
    for (int32_t pid : pids) wanted = wanted || pid == board->pid;
    if (wanted) zarvo_board::readBoard(*board, out);
}

}  // namespace zarvo_internal
