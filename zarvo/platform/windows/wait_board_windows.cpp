// The wait board on Windows: the board of this process lives in its board
// section (board_section.h), and readers join the boards of the session's
// processes. Who owns what comes from the library's own mutex records
// (owner_hooks.h), which also name the owner of a mutex that does not sleep.
#include <zarvo/platform/internal/wait_board_platform.h>

#include <zarvo/platform/windows/board_section.h>
#include <zarvo/platform/windows/mutex_records.h>

#include <algorithm>

namespace zarvo_internal {

namespace {

bool ownable(uint32_t kind) {
    using zarvo_board::Kind;
    return kind == static_cast<uint32_t>(Kind::Mutex) || kind == static_cast<uint32_t>(Kind::NamedMutex) ||
           kind == static_cast<uint32_t>(Kind::CriticalSection);
}

// A waited mutex whose owner the waiter could not see is looked up in the
// held lists: a named one among every process read, a local one in its own.
void resolveRunningOwners(zarvo_windows::BoardReading& reading) {
    for (zarvo_board::WaitRecord& wait : reading.waits) {
        for (uint32_t k = 0; k < wait.payload.objectsShown; ++k) {
            zarvo_board::WaitedObject& object = wait.payload.objects[k];
            if (!ownable(object.kind) || object.ownerTid != 0) continue;
            for (const zarvo_windows::HeldThread& holder : reading.held) {
                if (!object.key.named && holder.pid != wait.pid) continue;
                bool holds = false;
                for (uint32_t i = 0; i < holder.payload.shown && !holds; ++i) {
                    const zarvo_board::ObjectKey& key = holder.payload.owned[i].key;
                    holds = key.value == object.key.value && key.named == object.key.named;
                }
                if (holds && !(holder.pid == wait.pid && holder.tid == wait.tid)) {
                    object.ownerPid = holder.pid;
                    object.ownerTid = holder.tid;
                    break;
                }
            }
        }
    }
}

bool waitsForNamedMutex(const zarvo_windows::BoardReading& reading) {
    for (const zarvo_board::WaitRecord& wait : reading.waits)
        for (uint32_t k = 0; k < wait.payload.objectsShown; ++k)
            if (wait.payload.objects[k].key.named) return true;
    return false;
}

}  // namespace

zarvo_board::Board* ownWaitBoard(uint32_t& generation) {
    generation = 1;
    zarvo_windows::BoardSection* section = zarvo_windows::ownBoardSection();
    return section ? &section->board : nullptr;
}

uint32_t waitBoardGeneration() { return 1; }

namespace {

// A thread's claimed slot hangs on a fiber-local value whose callback frees
// it as the thread ends; a C++ thread_local with a destructor would do it
// through the run-time's emulated thread-local storage, which corrupted the
// heap when many threads came and went. The section stays mapped for the
// life of the process. Without a fiber-local index the slot stays claimed
// until a claim finds its thread ended and takes it over.
std::atomic<DWORD> slotIndex{FLS_OUT_OF_INDEXES};

void WINAPI freeSlotOfEndedThread(void* tid) {
    if (tid) static_cast<std::atomic<int32_t>*>(tid)->store(0, std::memory_order_release);
}

}  // namespace

void freeSlotAtThreadEnd(std::atomic<int32_t>* tid, uint32_t) {
    // On the way into a sleep: the caller's last error stays as it was.
    const DWORD error = GetLastError();
    DWORD index = slotIndex.load(std::memory_order_acquire);
    if (index == FLS_OUT_OF_INDEXES) {
        const DWORD made = FlsAlloc(freeSlotOfEndedThread);
        if (made == FLS_OUT_OF_INDEXES) {
            SetLastError(error);
            return;
        }
        if (slotIndex.compare_exchange_strong(index, made, std::memory_order_acq_rel)) {
            index = made;
        } else {
            FlsFree(made);
        }
    }
    FlsSetValue(index, tid);
    SetLastError(error);
}

int32_t boardProcessId() { return static_cast<int32_t>(GetCurrentProcessId()); }

int32_t boardThreadId() { return static_cast<int32_t>(GetCurrentThreadId()); }

uint64_t boardNowMs() { return GetTickCount64(); }

void describeWaitedObject(HANDLE handle, zarvo_board::WaitedObject& object) {
    if (!zarvo_windows::recordedMutexKey(handle, object.key)) object.key.value = reinterpret_cast<uintptr_t>(handle);
}

uint32_t describeOwnedObjects(zarvo_board::OwnedObject* owned, uint32_t max, uint32_t& total) {
    return zarvo_windows::heldByThisThread(owned, max, total);
}

bool boardThreadRuns(int32_t tid) {
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, static_cast<DWORD>(tid));
    if (!thread) return GetLastError() != ERROR_INVALID_PARAMETER;
    const bool runs = WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
    CloseHandle(thread);
    return runs;
}

void readWaitBoards(const std::vector<int32_t>& pids, zarvo_board::Reading& out, bool) {
    std::vector<uint32_t> wanted;
    for (int32_t pid : pids)
        if (pid > 0) wanted.push_back(static_cast<uint32_t>(pid));
    const uint32_t self = GetCurrentProcessId();
    if (pids.empty()) {
        zarvo_windows::boardProcessIds(wanted);
        // A private board is in no directory.
        if (!std::count(wanted.begin(), wanted.end(), self)) wanted.push_back(self);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    zarvo_windows::BoardReading reading;
    for (uint32_t pid : wanted) {
        if (zarvo_windows::readProcessBoard(pid, reading) == zarvo_windows::BoardLook::Damaged)
            out.notes.push_back({static_cast<int32_t>(pid), zarvo_board::BoardNote::What::Damaged, 1});
    }
    // The owner of a named mutex may run in a process that was not asked
    // for: its held list is read all the same, its waits are not shown.
    if (!pids.empty() && waitsForNamedMutex(reading)) {
        std::vector<uint32_t> others;
        zarvo_windows::boardProcessIds(others);
        zarvo_windows::BoardReading more;
        for (uint32_t pid : others)
            if (!std::binary_search(wanted.begin(), wanted.end(), pid)) zarvo_windows::readProcessBoard(pid, more);
        reading.held.insert(reading.held.end(), more.held.begin(), more.held.end());
    }
    resolveRunningOwners(reading);
    out.waits.insert(out.waits.end(), reading.waits.begin(), reading.waits.end());
}

void nameWaitingThreads(std::vector<zarvo_board::WaitRecord>& waits) {
    const int32_t self = static_cast<int32_t>(GetCurrentProcessId());
    const bool others = zarvo_windows::namesOtherProcessesThreads();
    for (zarvo_board::WaitRecord& wait : waits) {
        if (wait.pid != self && !others) continue;
        wait.thread =
            zarvo_windows::threadDescription(static_cast<uint32_t>(wait.pid), static_cast<uint32_t>(wait.tid));
    }
}

}  // namespace zarvo_internal
