// The wait board's reading: the cycles that the search finds in graphs made
// up here, and what a copied board must hold before it is believed.
#include <zarvo/core/internal/wait_board.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace zarvo_board;

// A mutex of a graph: private to `pid` unless named.
struct Lock {
    uint64_t key;
    bool named = false;
};

WaitedObject waited(const Lock& lock, int32_t seenPid = 0, int32_t seenTid = 0) {
    WaitedObject object{};
    object.kind = static_cast<uint32_t>(lock.named ? Kind::NamedMutex : Kind::Mutex);
    object.key.value = lock.key;
    object.key.named = lock.named;
    object.ownerPid = seenPid;
    object.ownerTid = seenTid;
    std::snprintf(object.name, sizeof object.name, "m%llu", static_cast<unsigned long long>(lock.key));
    return object;
}

// A thread of `pid` that owns `owned` (of `ownedTotal` in all) and waits
// for `objects` in the way `type`.
WaitRecord wait(int32_t pid, int32_t tid, WaitType type, const std::vector<WaitedObject>& objects,
                const std::vector<Lock>& owned, uint32_t ownedTotal = 0) {
    WaitRecord record;
    record.pid = pid;
    record.tid = tid;
    SlotPayload& payload = record.payload;
    payload.waiting = 1;
    payload.waitType = static_cast<uint32_t>(type);
    payload.objectTotal = static_cast<uint32_t>(objects.size());
    payload.objectsShown = std::min<uint32_t>(payload.objectTotal, kObjectsShown);
    for (uint32_t i = 0; i < payload.objectsShown; ++i) payload.objects[i] = objects[i];
    payload.ownedShown = std::min<uint32_t>(static_cast<uint32_t>(owned.size()), kOwnedShown);
    payload.ownedTotal = std::max<uint32_t>(ownedTotal, payload.ownedShown);
    for (uint32_t i = 0; i < payload.ownedShown; ++i) {
        payload.owned[i].key.value = owned[i].key;
        payload.owned[i].key.named = owned[i].named;
        payload.owned[i].count = 1;
    }
    return record;
}

Reading sorted(std::vector<WaitRecord> waits) {
    Reading reading;
    reading.waits = std::move(waits);
    std::sort(reading.waits.begin(), reading.waits.end(), [](const WaitRecord& a, const WaitRecord& b) {
        return std::make_pair(a.pid, a.tid) < std::make_pair(b.pid, b.tid);
    });
    return reading;
}

// A cycle as "pid/tid:object" steps, to compare whole.
std::string text(const std::vector<CycleMember>& cycle) {
    std::string out;
    for (const CycleMember& member : cycle)
        out += std::to_string(member.pid) + "/" + std::to_string(member.tid) + ":" + member.object + " ";
    return out;
}

std::set<std::string> texts(const std::vector<std::vector<CycleMember>>& cycles) {
    std::set<std::string> out;
    for (const std::vector<CycleMember>& cycle : cycles) out.insert(text(cycle));
    return out;
}

const WaitType One = WaitType::One, All = WaitType::All, Any = WaitType::Any;

struct GraphCase {
    const char* label;
    std::vector<WaitRecord> waits;
    std::set<std::string> cycles;
};

TEST(WaitBoardSearch, FindsEveryCycleAndNoOther) {
    const Lock m1{1}, m2{2}, m3{3}, m4{4}, n1{1, true}, n2{2, true};
    std::vector<Lock> many;  // 16 objects that fill an owned list
    for (uint64_t k = 100; k < 116; ++k) many.push_back({k});
    const GraphCase cases[] = {
        {"two threads", {wait(1, 10, One, {waited(m2)}, {m1}), wait(1, 11, One, {waited(m1)}, {m2})},
         {"1/10:m2 1/11:m1 "}},
        // A wait for all objects waits for each: two cycles through one pair.
        {"wait-all",
         {wait(1, 10, All, {waited(m2), waited(m3)}, {m1}), wait(1, 11, One, {waited(m1)}, {m2, m3})},
         {"1/10:m2 1/11:m1 ", "1/10:m3 1/11:m1 "}},
        // A wait for any of several takes part in none; for any of one, it does.
        {"wait-any of two",
         {wait(1, 10, Any, {waited(m2), waited(m3)}, {m1}), wait(1, 11, One, {waited(m1)}, {m2})}, {}},
        {"wait-any of one", {wait(1, 10, Any, {waited(m2)}, {m1}), wait(1, 11, One, {waited(m1)}, {m2})},
         {"1/10:m2 1/11:m1 "}},
        // Three threads each waiting for both others' mutexes: three pairs and
        // the two directions round all three.
        {"three, each waiting for all",
         {wait(1, 10, All, {waited(m2), waited(m3)}, {m1}), wait(1, 11, All, {waited(m1), waited(m3)}, {m2}),
          wait(1, 12, All, {waited(m1), waited(m2)}, {m3})},
         {"1/10:m2 1/11:m1 ", "1/10:m3 1/12:m1 ", "1/11:m3 1/12:m2 ", "1/10:m2 1/11:m3 1/12:m1 ",
          "1/10:m3 1/12:m2 1/11:m1 "}},
        // Two cycles apart and a chain into one of them.
        {"two apart and a chain",
         {wait(1, 10, One, {waited(m2)}, {m1}), wait(1, 11, One, {waited(m1)}, {m2}),
          wait(1, 20, One, {waited(m4)}, {m3}), wait(1, 21, One, {waited(m3)}, {m4}),
          wait(1, 30, One, {waited(m1)}, {})},
         {"1/10:m2 1/11:m1 ", "1/20:m4 1/21:m3 "}},
        // A named mutex is one object in every process; a private key means
        // nothing outside its process.
        {"named across processes",
         {wait(1, 10, One, {waited(n2)}, {n1}), wait(2, 20, One, {waited(n1)}, {n2})}, {"1/10:m2 2/20:m1 "}},
        {"private keys of two processes",
         {wait(1, 10, One, {waited(m2)}, {m1}), wait(2, 20, One, {waited(m1)}, {m2})}, {}},
        // The owner seen as a wait began counts while it sleeps with a full
        // list (it may own what it could not list), not with room to spare.
        {"owner beyond a full list",
         {wait(1, 10, One, {waited(m2)}, many, 17), wait(1, 11, One, {waited(m1, 1, 10)}, {m2})},
         {"1/10:m2 1/11:m1 "}},
        {"owner seen, list not full",
         {wait(1, 10, One, {waited(m2)}, {m3}), wait(1, 11, One, {waited(m1, 1, 10)}, {m2})}, {}},
    };
    for (const GraphCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(texts(findCycles(sorted(c.waits))), c.cycles);
    }
}

// Layers of four threads, each owning a mutex and waiting for all four of
// the layer below: a number of paths that grows as 4 to the layers, and no
// cycle. With an edge back from the bottom, every path is in one.
std::vector<WaitRecord> layers(size_t count, bool backEdge) {
    std::vector<WaitRecord> waits;
    const size_t width = kObjectsShown;
    for (size_t layer = 0; layer < count; ++layer) {
        for (size_t i = 0; i < width; ++i) {
            const uint64_t own = layer * width + i + 1;
            std::vector<WaitedObject> below;
            if (layer + 1 < count) {
                for (size_t j = 0; j < width; ++j) below.push_back(waited({(layer + 1) * width + j + 1}));
            } else if (backEdge) {
                below.push_back(waited({1}));
            } else {
                WaitedObject event{};
                event.kind = static_cast<uint32_t>(Kind::Event);
                below.push_back(event);
            }
            waits.push_back(wait(1, static_cast<int32_t>(own), below.size() > 1 ? All : One, below, {{own}}));
        }
    }
    return waits;
}

TEST(WaitBoardSearch, ALayeredWaitAllGraphHasNoCycleAndACappedSetWithOne) {
    EXPECT_TRUE(findCycles(sorted(layers(15, false))).empty());
    // 4^14 cycles through the edge back: the first 64 found, each a real one
    // (down every layer and back to the top).
    const std::vector<std::vector<CycleMember>> cycles = findCycles(sorted(layers(15, true)));
    EXPECT_EQ(cycles.size(), 64u);
    for (const std::vector<CycleMember>& cycle : cycles) {
        ASSERT_EQ(cycle.size(), 15u);
        EXPECT_EQ(cycle[0].tid, 1);
        for (size_t m = 0; m < cycle.size(); ++m)
            EXPECT_EQ((cycle[m].tid - 1) / 4, static_cast<int32_t>(m)) << text(cycle);
    }
    EXPECT_EQ(texts(cycles).size(), cycles.size());
}

// A board as a reader copies it: one thread waiting for one mutex.
std::unique_ptr<Board> copiedBoard() {
    std::unique_ptr<Board> board(new Board());
    std::memset(static_cast<void*>(board.get()), 0, sizeof(Board));
    board->magic.store(kBoardMagic);
    board->layout = kBoardLayout;
    board->size = sizeof(Board);
    board->pid = 7;
    board->slotsUsed.store(1);
    board->slots[0].tid.store(70);
    const WaitRecord record = wait(7, 70, One, {waited({1})}, {{2}});
    uint64_t words[kPayloadWords];
    std::memcpy(words, &record.payload, sizeof words);
    for (size_t i = 0; i < kPayloadWords; ++i) board->slots[0].words[i].store(words[i]);
    return board;
}

TEST(WaitBoardSearch, ACopiedBoardWithFieldsNoWriterWritesIsDamaged) {
    struct Damage {
        const char* label;
        void (*apply)(Board&, SlotPayload&);
    };
    const Damage cases[] = {
        {"intact", [](Board&, SlotPayload&) {}},
        {"negative thread id", [](Board& b, SlotPayload&) { b.slots[0].tid.store(-5); }},
        {"wait type", [](Board&, SlotPayload& p) { p.waitType = 9; }},
        {"no objects", [](Board&, SlotPayload& p) { p.objectTotal = 0; }},
        {"more shown than waited", [](Board&, SlotPayload& p) { p.objectsShown = 3; }},
        {"owned count", [](Board&, SlotPayload& p) { p.ownedShown = 17; }},
        {"owned total below shown", [](Board&, SlotPayload& p) { p.ownedTotal = 0; }},
        {"kind", [](Board&, SlotPayload& p) { p.objects[0].kind = 40; }},
        {"name without an end", [](Board&, SlotPayload& p) { std::memset(p.objects[0].name, 'x', kNameBytes); }},
        {"owner thread without process", [](Board&, SlotPayload& p) { p.objects[0].ownerTid = 3; }},
        {"one thread twice",
         [](Board& b, SlotPayload& p) {
             b.slotsUsed.store(2);
             b.slots[1].tid.store(70);
             uint64_t words[kPayloadWords];
             std::memcpy(words, &p, sizeof words);
             for (size_t i = 0; i < kPayloadWords; ++i) b.slots[1].words[i].store(words[i]);
         }},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<Board> board = copiedBoard();
        SlotPayload payload;
        uint64_t words[kPayloadWords];
        for (size_t i = 0; i < kPayloadWords; ++i) words[i] = board->slots[0].words[i].load();
        std::memcpy(&payload, words, sizeof payload);
        c.apply(*board, payload);
        std::memcpy(words, &payload, sizeof words);
        for (size_t i = 0; i < kPayloadWords; ++i) board->slots[0].words[i].store(words[i]);
        const bool intact = std::strcmp(c.label, "intact") == 0;
        EXPECT_TRUE(boardHeaderWhole(*board, 7));
        std::vector<WaitRecord> out;
        EXPECT_EQ(readBoard(*board, out, BoardCopy::Private), intact);
        EXPECT_EQ(out.size(), intact ? 1u : 0u);
    }
    // A header of another process, or claiming more slots than a board has.
    std::unique_ptr<Board> board = copiedBoard();
    EXPECT_FALSE(boardHeaderWhole(*board, 8));
    board->slotsUsed.store(kSlotCount + 1);
    EXPECT_FALSE(boardHeaderWhole(*board, 7));
}

}  // namespace
