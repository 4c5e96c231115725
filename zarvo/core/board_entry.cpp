// The writers' side of the wait board: a thread's own slot.
#include <zarvo/core/internal/board_entry.h>

#include <zarvo/core/internal/board_kind.h>
#include <zarvo/core/internal/utf8.h>
#include <zarvo/core/internal/wait_report.h>
#include <zarvo/platform/internal/deadlock_log.h>
#include <zarvo/platform/internal/wait_board_platform.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <typeinfo>

using namespace zarvo_board;

namespace {

// The slot that this thread claimed; the back end gives it back when the
// thread ends (freeSlotAtThreadEnd). Nothing to destroy here: a thread-local
// object with a destructor costs a registration at each thread's start of
// use, which the Windows run-time's emulated thread-local storage does not
// bear when threads come and go in numbers (it corrupted the heap as they
// ended, under Wine).
struct ThreadSlot {
    Slot* slot;
    uint32_t generation;
    uint32_t serial;
};
thread_local ThreadSlot threadSlot{nullptr, 0, 0};

// A store-load barrier. ThreadSanitizer refuses a fence, and a locked
// instruction is one on the processors that it runs on.
inline void fullFence() {
#if defined(__SANITIZE_THREAD__)
    static std::atomic<uint32_t> word{0};
    word.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// The words [first, end) of the payload, under the slot's sequence.
struct WordRange {
    size_t first;
    size_t end;
};

void writeSlot(Slot& slot, const void* payload, const WordRange* ranges, size_t rangeCount) {
    const unsigned char* bytes = static_cast<const unsigned char*>(payload);
    const uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
    slot.sequence.store(sequence + 1, std::memory_order_relaxed);
    // Each word is a release: a reader that sees it sees the odd sequence.
    for (size_t r = 0; r < rangeCount; ++r) {
        for (size_t i = ranges[r].first; i < ranges[r].end; ++i) {
            uint64_t word;
            std::memcpy(&word, bytes + i * 8, sizeof word);
            slot.words[i].store(word, std::memory_order_release);
        }
    }
    slot.sequence.store(sequence + 2, std::memory_order_release);
}

Slot* claimSlot() {
    uint32_t generation = 0;
    Board* board = zarvo_internal::ownWaitBoard(generation);
    if (!board) return nullptr;
    if (threadSlot.slot && threadSlot.generation == generation) return threadSlot.slot;
    const int32_t tid = zarvo_internal::boardThreadId();
    auto claimed = [&](Slot& slot) {
        threadSlot.slot = &slot;
        threadSlot.generation = generation;
        zarvo_internal::freeSlotAtThreadEnd(&slot.tid, generation);
        const uint32_t index = static_cast<uint32_t>(&slot - board->slots);
        uint32_t used = board->slotsUsed.load(std::memory_order_relaxed);
        while (used <= index && !board->slotsUsed.compare_exchange_weak(used, index + 1, std::memory_order_acq_rel)) {
        }
        return &slot;
    };
    for (Slot& slot : board->slots) {
        int32_t free = 0;
        if (slot.tid.compare_exchange_strong(free, tid, std::memory_order_acq_rel)) return claimed(slot);
    }
    // A thread that ended without running its thread-local destructors (one
    // that was terminated) keeps its slot: such slots are taken over once
    // every slot is taken.
    for (Slot& slot : board->slots) {
        int32_t holder = slot.tid.load(std::memory_order_acquire);
        if (holder != tid && !zarvo_internal::boardThreadRuns(holder) &&
            slot.tid.compare_exchange_strong(holder, tid, std::memory_order_acq_rel)) {
            // Whatever the ended thread's slot said of a wait is over.
            const uint64_t ended = 0;
            const WordRange range = {0, 1};
            writeSlot(slot, &ended, &range, 1);
            return claimed(slot);
        }
    }
    board->unlisted.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

constexpr size_t wordOf(size_t offset) { return offset / 8; }
constexpr size_t wordsUpTo(size_t offset) { return (offset + 7) / 8; }

// A read-write section's inner objects go by the section's own name.
size_t sectionNameLength(const char* name, size_t length) {
    for (const char* suffix : {".writerSection", ".readerSection", ".readerDoneEvent"}) {
        const size_t size = std::strlen(suffix);
        if (length > size && std::memcmp(name + length - size, suffix, size) == 0) return length - size;
    }
    return length;
}

void describeName(const char* name, Access access, WaitedObject& shown) {
    if (!name) return;
    size_t length = std::strlen(name);
    if (access != Access::None) length = sectionNameLength(name, length);
    std::memcpy(shown.name, name, zarvo_utf8::cutLength(name, length, kNameBytes - 1));
}

bool eagerCheck() {
    static const bool on = [] {
        const char* value = std::getenv("ZARVO_DEADLOCK_CHECK");
        return value && std::strcmp(value, "1") == 0;
    }();
    return on;
}

bool ownable(uint32_t kind) {
    return kind == static_cast<uint32_t>(Kind::Mutex) || kind == static_cast<uint32_t>(Kind::NamedMutex) ||
           kind == static_cast<uint32_t>(Kind::CriticalSection) ||
           kind == static_cast<uint32_t>(Kind::ReadWriteSection);
}

// Whether the thread of this process with board id `tid` sleeps in a wait
// on the board now.
bool sleepsOnBoard(int32_t tid) {
    uint32_t generation = 0;
    const Board* board = zarvo_internal::ownWaitBoard(generation);
    if (!board) return true;
    const uint32_t used = std::min(board->slotsUsed.load(std::memory_order_acquire), kSlotCount);
    for (uint32_t i = 0; i < used; ++i) {
        const Slot& slot = board->slots[i];
        if (slot.tid.load(std::memory_order_acquire) != tid) continue;
        uint64_t first = slot.words[0].load(std::memory_order_acquire);
        uint32_t waiting = 0;
        std::memcpy(&waiting, &first, sizeof waiting);
        return waiting != 0;
    }
    return false;
}

// A cycle through this wait needs the owner of an object it waits for to
// sleep too: an owner seen running in this process rules its object out.
// (Were it to sleep later, its own check would find the cycle.)
bool mayCloseCycle(const Slot& own, const SlotPayload& payload) {
    if (payload.waitType == static_cast<uint32_t>(WaitType::Any) && payload.objectTotal > 1) return false;
    const int32_t pid = zarvo_internal::boardProcessId();
    for (uint32_t i = 0; i < payload.objectsShown; ++i) {
        const WaitedObject& object = payload.objects[i];
        if (!ownable(object.kind)) continue;
        if (object.ownerTid == 0 || object.ownerPid != pid) return true;
        if (object.ownerTid != own.tid.load(std::memory_order_relaxed) && sleepsOnBoard(object.ownerTid)) return true;
    }
    return false;
}

// What a check reads: this process's board, and other processes' only when
// a wait on it involves a named mutex, the one kind of object through
// which a cycle can leave the process.
Reading readForCheck() {
    Reading reading = readAllBoards({zarvo_internal::boardProcessId()}, ReadingFor::Check);
    for (const WaitRecord& wait : reading.waits) {
        bool named = false;
        for (uint32_t i = 0; i < wait.payload.objectsShown; ++i) named = named || wait.payload.objects[i].key.named;
        for (uint32_t i = 0; i < wait.payload.ownedShown; ++i) named = named || wait.payload.owned[i].key.named;
        if (named) return readAllBoards({}, ReadingFor::Check);
    }
    return reading;
}

std::vector<std::vector<CycleMember>> cyclesThrough(const std::vector<std::vector<CycleMember>>& cycles) {
    const int32_t pid = zarvo_internal::boardProcessId();
    const int32_t tid = zarvo_internal::boardThreadId();
    std::vector<std::vector<CycleMember>> mine;
    for (const std::vector<CycleMember>& cycle : cycles)
        if (inCycle(cycle, pid, tid)) mine.push_back(cycle);
    return mine;
}

void writeGraph(const Reading& reading, const std::vector<std::vector<CycleMember>>& cycles, bool announce) {
    const std::string text = graphText(reading, cycles);
    const std::string path = zarvo_internal::writeDeadlockGraph(text.c_str());
    static std::atomic<bool> announced{false};
    if (announce && !path.empty() && !announced.exchange(true))
        std::fprintf(stderr, "zarvo: a deadlock stands; its wait graph is in %s\n", path.c_str());
}

}  // namespace

OrvBoardEntry::OrvBoardEntry(OrvSyncObject* const objects[], int count, WaitType type, WaitSite site) {
    Slot* slot = claimSlot();
    if (!slot || count <= 0) return;
    // Only the words that the counts cover are written: a reader trusts no
    // more. The buffer is not cleared for the same reason.
    SlotPayload payload;
    payload.waiting = 1;
    payload.serial = ++threadSlot.serial;
    payload.waitType = static_cast<uint32_t>(type);
    payload.objectTotal = static_cast<uint32_t>(count);
    payload.objectsShown = std::min(static_cast<uint32_t>(count), kObjectsShown);
    for (uint32_t i = 0; i < payload.objectsShown; ++i) {
        WaitedObject& shown = payload.objects[i];
        OrvSyncObject& object = *objects[i];
        shown = WaitedObject{};
        shown.kind = site.access == Access::None
                         ? static_cast<uint32_t>(zarvo_internal::boardKindOf(typeid(object)))
                         : static_cast<uint32_t>(Kind::ReadWriteSection);
        shown.access = static_cast<uint32_t>(site.access);
        describeName(object.getName(), site.access, shown);
        zarvo_internal::describeWaitedObject(object.getHandle(), shown);
    }
    payload.ownedShown = zarvo_internal::describeOwnedObjects(payload.owned, kOwnedShown, payload.ownedTotal);
    payload.reserved = 0;
    payload.startMs = zarvo_internal::boardNowMs();
    payload.site = reinterpret_cast<uintptr_t>(site.address);
    const WordRange ranges[] = {
        {0, wordsUpTo(offsetof(SlotPayload, objects) + sizeof(WaitedObject) * payload.objectsShown)},
        {wordOf(offsetof(SlotPayload, owned)),
         wordsUpTo(offsetof(SlotPayload, owned) + sizeof(OwnedObject) * payload.ownedShown)},
    };
    writeSlot(*slot, &payload, ranges, 2);
    published = true;
    if (payload.ownedShown > 0 && eagerCheck()) {
        // The last of a cycle's threads to sleep finds it: its entry is
        // published before it looks, and each looks after publishing.
        fullFence();
        if (mayCloseCycle(*slot, payload)) {
            suspicion = readForCheck();
            suspected = !cyclesThrough(findCycles(suspicion)).empty();
        }
    }
}

OrvBoardEntry::~OrvBoardEntry() {
    if (!published) return;
    // The first word (waiting, serial) says that the thread no longer waits.
    static_assert(offsetof(SlotPayload, waiting) == 0 && offsetof(SlotPayload, serial) == 4, "the first word");
    uint64_t first = 0;
    const uint32_t ended[2] = {0, threadSlot.serial};
    std::memcpy(&first, ended, sizeof first);
    const WordRange range = {0, 1};
    writeSlot(*threadSlot.slot, &first, &range, 1);
}

void OrvBoardEntry::confirmCycle() {
    if (!suspected) return;
    suspected = false;
    Reading later = readAllBoards({});
    const std::vector<std::vector<CycleMember>> cycles = cyclesThrough(agreedCycles(suspicion, later));
    if (!cycles.empty()) writeGraph(later, cycles, true);
}

void OrvBoardEntry::checkAfterSlice() {
    if (!published) return;
    std::vector<std::vector<CycleMember>> cycles;
    const Reading reading = readAgreed({}, cycles);
    cycles = cyclesThrough(cycles);
    if (!cycles.empty()) writeGraph(reading, cycles, false);
}
