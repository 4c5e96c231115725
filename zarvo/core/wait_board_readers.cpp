// The wait board: the readers' side (copying slots, resolving owners,
// finding cycles), shared by the library and zarvo-locks.
#include <zarvo/core/internal/wait_board.h>

#include <zarvo/platform/internal/wait_board_platform.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

namespace zarvo_board {

// Turns the wait boards into a list of sleeping waits, and works out who owns what they wait for
// and which of them wait in a circle. readAllBoards gathers a Reading through the platform
// functions, while readBoard copies and checks the slots of a single board. OwnerIndex resolves
// owners over that Reading, edgesOf makes a graph of them, componentsOf splits it and CycleSearch
// lists the cycles. Vertices are indices into reading.waits, so the waits must keep their order
// while these steps run. readAgreed reads twice and keeps the cycles whose waits stood in both.
bool ownable(uint32_t kind) {
    return kind == static_cast<uint32_t>(Kind::Mutex) || kind == static_cast<uint32_t>(Kind::NamedMutex) ||
           kind == static_cast<uint32_t>(Kind::CriticalSection) ||
           kind == static_cast<uint32_t>(Kind::ReadWriteSection);
}

// The result points into reading.waits, so it holds only while that vector is left alone. Null
// means that the reading has no sleeping wait for the thread.
const WaitRecord* waitOf(const Reading& reading, int32_t pid, int32_t tid) {
    for (const WaitRecord& wait : reading.waits)
        if (wait.pid == pid && wait.tid == tid) return &wait;
    return nullptr;
}

namespace {

bool copySlot(const Slot& slot, SlotPayload& payload) { return copySequenced(slot.sequence, slot.words, payload); }

std::string nameOf(const WaitedObject& object) {
    // The length is bounded by kNameBytes, so a name that fills its array without a terminator is
    // not read past its end.
    return std::string(object.name, strnlen(object.name, kNameBytes));
}

// A wait takes part in cycles unless it waits for any of several objects.
bool blocksOnEach(const WaitRecord& wait) {
    // The test uses objectTotal and not objectsShown, so a shortened list cannot pass for a wait
    // on one object. An Any wait for two objects may end through either and gets no edges; an Any
    // wait for one object blocks like a plain wait.
    return wait.payload.waitType != static_cast<uint32_t>(WaitType::Any) || wait.payload.objectTotal == 1;
}

// Who an object is across processes: a named mutex by its key alone, any
// other object by its key within its process.
struct ObjectIdentity {
    uint64_t value;
    uint32_t named;
    int32_t pid;
    bool operator<(const ObjectIdentity& other) const {
        // All three fields take part in the order, so a named key and a private key of equal value
        // stay apart in a map.
        return std::tie(value, named, pid) < std::tie(other.value, other.named, other.pid);
    }
};

ObjectIdentity identityOf(const ObjectKey& key, int32_t pid) {
    // The pid of a named key is set to 0, so key 5 seen from processes 10 and 20 is one object.
    // Unnamed, the same two keys remain two objects.
    return {key.value, key.named ? 1u : 0u, key.named ? 0 : pid};
}

// The sleeping waits by what they list as owned: the first of the reading
// to list an object owns it.
class OwnerIndex {
public:
    // Both maps are filled with emplace, which leaves an existing entry alone. That is what makes
    // the first wait in the reading's order win when two list the same object.
    explicit OwnerIndex(const Reading& reading) : reading_(reading) {
        for (size_t i = 0; i < reading.waits.size(); ++i) {
            const WaitRecord& wait = reading.waits[i];
            // Only the first ownedShown entries count; what lies past them may be left from an
            // earlier wait.
            for (uint32_t k = 0; k < wait.payload.ownedShown; ++k)
                owners_.emplace(identityOf(wait.payload.owned[k].key, wait.pid), std::make_pair(i, k));
            byThread_.emplace(std::make_pair(wait.pid, wait.tid), i);
        }
    }

    // The index of the sleeping wait of a thread, or npos.
    size_t waitIndex(int32_t pid, int32_t tid) const {
        const auto found = byThread_.find(std::make_pair(pid, tid));
        return found == byThread_.end() ? npos : found->second;
    }

    Owner ownerOf(const WaitRecord& wait, const WaitedObject& object) const {
        Owner owner;
        if (!ownable(object.kind)) return owner;
        // The key is looked up with the waiter's pid, so an unnamed object can be matched only to
        // a thread of the same process, and a named mutex to one of any process.
        const auto listed = owners_.find(identityOf(object.key, wait.pid));
        if (listed != owners_.end()) {
            const WaitRecord& other = reading_.waits[listed->second.first];
            owner.known = true;
            owner.pid = other.pid;
            owner.tid = other.tid;
            // The second half of the map's value is the position in the owner's list, so the count
            // is the one for this very object.
            owner.count = other.payload.owned[listed->second.second].count;
            return owner;
        }
        // An owner that sleeps would have listed it, unless its list was
        // full: the one seen as the wait began counts while it runs, and
        // while it sleeps with objects it could not list.
        if (object.ownerTid != 0) {
            const size_t sleeping = waitIndex(object.ownerPid, object.ownerTid);
            const SlotPayload* listing = sleeping == npos ? nullptr : &reading_.waits[sleeping].payload;
            // A sleeper with ownedTotal 2 and ownedShown 2 that does not list the object has a
            // complete list, so it no longer counts as the owner. With ownedTotal above ownedShown
            // the object may be among those left out, and the owner seen earlier is kept.
            if (!listing || listing->ownedTotal > listing->ownedShown) {
                owner.known = true;
                owner.pid = object.ownerPid;
                owner.tid = object.ownerTid;
            }
        }
        return owner;
    }

    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    // Held by reference: the Reading must outlive the index, and its waits must not move, since
    // both maps store positions in them.
    const Reading& reading_;
    std::map<ObjectIdentity, std::pair<size_t, uint32_t>> owners_;
    std::map<std::pair<int32_t, int32_t>, size_t> byThread_;
};

struct Edge {
    size_t to;
    std::string object;
};

// Gives a vertex to each wait, and an edge from a wait to the wait of the thread that owns what it
// waits for. An All wait for two mutexes of one sleeping owner gets two edges to the same vertex,
// told apart by the object's name.
std::vector<std::vector<Edge>> edgesOf(const Reading& reading) {
    const OwnerIndex index(reading);
    std::vector<std::vector<Edge>> edges(reading.waits.size());
    for (size_t i = 0; i < reading.waits.size(); ++i) {
        const WaitRecord& wait = reading.waits[i];
        // The wait keeps its empty edge list, so vertex numbers still match the indices of
        // reading.waits.
        if (!blocksOnEach(wait)) continue;
        for (uint32_t k = 0; k < wait.payload.objectsShown; ++k) {
            const WaitedObject& object = wait.payload.objects[k];
            const Owner owner = index.ownerOf(wait, object);
            if (!owner.known) continue;
            const size_t to = index.waitIndex(owner.pid, owner.tid);
            // An owner that is not asleep has no vertex and gets no edge: it can still run and
            // release the object, so no cycle passes through it.
            if (to != OwnerIndex::npos) edges[i].push_back({to, nameOf(object)});
        }
    }
    return edges;
}

// The strongly connected components of the graph (Tarjan's, without
// recursion): the component of each vertex.
std::vector<size_t> componentsOf(const std::vector<std::vector<Edge>>& edges) {
    const size_t n = edges.size();
    const size_t unseen = static_cast<size_t>(-1);
    std::vector<size_t> order(n, unseen), low(n, 0), component(n, unseen);
    std::vector<size_t> stack;
    std::vector<bool> onStack(n, false);
    size_t counter = 0, components = 0;
    // A frame stands for one suspended recursive call; edge is the next edge to follow when the
    // walk comes back to the vertex.
    struct Frame {
        size_t vertex;
        size_t edge;
    };
    std::vector<Frame> frames;
    for (size_t root = 0; root < n; ++root) {
        if (order[root] != unseen) continue;
        frames.push_back({root, 0});
        while (!frames.empty()) {
            Frame& frame = frames.back();
            const size_t v = frame.vertex;
            if (frame.edge == 0 && order[v] == unseen) {
                order[v] = low[v] = counter++;
                stack.push_back(v);
                onStack[v] = true;
            }
            if (frame.edge < edges[v].size()) {
                // The edge counter moves on before a new frame is pushed, because push_back may
                // move the frames and leave the reference dangling.
                const size_t w = edges[v][frame.edge++].to;
                if (order[w] == unseen) {
                    frames.push_back({w, 0});
                } else if (onStack[w]) {
                    // Only a vertex still on the stack can share a component with v. One that has
                    // left the stack already has its component, and must not lower low[v].
                    low[v] = std::min(low[v], order[w]);
                }
                continue;
            }
            // Equality means that v reaches nothing older on the stack, so v and all above it form
            // one component. For 0 -> 1 -> 0, low[1] becomes 0 and vertex 1 waits; at vertex 0
            // both are popped into component 0.
            if (low[v] == order[v]) {
                size_t w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    onStack[w] = false;
                    component[w] = components;
                } while (w != v);
                ++components;
            }
            frames.pop_back();
            // This does what the return from a recursive call would: the child's low value passes
            // to its parent. It reads the copy v, since the frame reference is gone after the pop.
            if (!frames.empty()) low[frames.back().vertex] = std::min(low[frames.back().vertex], low[v]);
        }
    }
    return component;
}

// The number of elementary cycles can grow exponentially with the graph, so the search for a whole
// reading stops at this many.
constexpr size_t kCyclesFound = 64;

// Johnson's search for the elementary cycles whose lowest vertex is `start`,
// within its component, without recursion. A vertex from which no cycle
// was found stays blocked until a cycle through a vertex it leads to is, so
// the cost is bounded by the graph's size for each cycle found.
class CycleSearch {
public:
    CycleSearch(const Reading& reading, const std::vector<std::vector<Edge>>& edges,
                const std::vector<size_t>& component, std::vector<std::vector<CycleMember>>& cycles)
        : reading_(reading), edges_(edges), component_(component), cycles_(cycles),
          blocked_(edges.size(), false), blockedBy_(edges.size()) {}

    // Adds the cycles through start to the shared list. The blocking state is reset for just the
    // vertices that inScope lets this search visit.
    void from(size_t start) {
        start_ = start;
        for (size_t v = start; v < edges_.size(); ++v) {
            if (component_[v] != component_[start]) continue;
            blocked_[v] = false;
            blockedBy_[v].clear();
        }
        std::vector<CycleMember> path;
        struct Frame {
            size_t vertex;
            size_t edge;
            bool found;
        };
        // The path holds one member fewer than there are frames: a member is added as its edge is
        // followed, and taken off when the frame above it ends.
        std::vector<Frame> frames{{start, 0, false}};
        blocked_[start] = true;
        while (!frames.empty()) {
            Frame& frame = frames.back();
            const size_t v = frame.vertex;
            // Once the limit is reached no frame follows further edges, and the loop merely
            // unwinds the frames that remain.
            if (frame.edge < edges_[v].size() && cycles_.size() < kCyclesFound) {
                const Edge& edge = edges_[v][frame.edge++];
                if (!inScope(edge.to)) continue;
                const WaitRecord& wait = reading_.waits[v];
                if (edge.to == start) {
                    // The closing edge's member is on the path only while the cycle is copied. For
                    // 0 -> 1 -> 0 the path holds 0, gains 1 for the copy, and is back to 0 for the
                    // next edge.
                    path.push_back({wait.pid, wait.tid, edge.object});
                    cycles_.push_back(path);
                    path.pop_back();
                    frame.found = true;
                } else if (!blocked_[edge.to]) {
                    path.push_back({wait.pid, wait.tid, edge.object});
                    blocked_[edge.to] = true;
                    frames.push_back({edge.to, 0, false});
                }
                continue;
            }
            const bool found = frame.found;
            if (found) {
                unblock(v);
            } else {
                // No cycle was found through v, so v stays blocked and is noted with each vertex
                // it leads to. When one of those is unblocked, v is freed with it.
                for (const Edge& edge : edges_[v]) {
                    if (!inScope(edge.to)) continue;
                    std::vector<size_t>& by = blockedBy_[edge.to];
                    // Two edges may lead to the same vertex, so v is looked for first to keep it
                    // from being listed twice.
                    if (std::find(by.begin(), by.end(), v) == by.end()) by.push_back(v);
                }
            }
            frames.pop_back();
            if (!frames.empty()) {
                path.pop_back();
                // A cycle found deeper also passes through the parent, which must then be
                // unblocked when it ends.
                frames.back().found = frames.back().found || found;
            }
        }
    }

private:
    // Vertices below start had their own turn as the start, so leaving them out keeps a cycle from
    // being found once for each of its members.
    bool inScope(size_t v) const { return v >= start_ && component_[v] == component_[start_]; }

    // Frees a vertex and, through blockedBy_, those that were waiting on it. The pending list
    // replaces recursion; a vertex queued twice does no harm, as its list is empty the second
    // time.
    void unblock(size_t first) {
        std::vector<size_t> pending{first};
        while (!pending.empty()) {
            const size_t u = pending.back();
            pending.pop_back();
            blocked_[u] = false;
            for (size_t w : blockedBy_[u])
                if (blocked_[w]) pending.push_back(w);
            blockedBy_[u].clear();
        }
    }

    const Reading& reading_;
    const std::vector<std::vector<Edge>>& edges_;
    const std::vector<size_t>& component_;
    std::vector<std::vector<CycleMember>>& cycles_;
    std::vector<bool> blocked_;
    std::vector<std::vector<size_t>> blockedBy_;
    size_t start_ = 0;
};

}  // namespace

std::string noteText(const BoardNote& note) {
    // Foreign notes are answered first because their text names no process.
    if (note.what == BoardNote::What::Foreign)
        return std::to_string(note.count) + " files of other users named as this user's wait boards; skipped";
    const std::string process = "process " + std::to_string(note.pid) + ": ";
    switch (note.what) {
    case BoardNote::What::Damaged: return process + "its wait board is damaged; its waits are not listed";
    case BoardNote::What::Skipped: return process + "a file named as its wait board is not a wait board; skipped";
    case BoardNote::What::Foreign:
    case BoardNote::What::Unlisted: break;
    }
    return process + std::to_string(note.count) + " sleeps found its wait board full and are not listed";
}

bool boardHeaderWhole(const Board& board, int32_t pid) {
    // The magic is loaded with acquire before the plain fields, and the chain of conditions stops
    // at the first mismatch, so the layout and size are not consulted on something that is no
    // board.
    return board.magic.load(std::memory_order_acquire) == kBoardMagic && board.layout == kBoardLayout &&
           board.size == sizeof(Board) && board.pid == pid && pid > 0 &&
           board.slotsUsed.load(std::memory_order_acquire) <= kSlotCount;
}

namespace {

bool nameEnds(const char (&name)[kNameBytes]) { return std::memchr(name, 0, kNameBytes) != nullptr; }

// Only what the counts cover is the slot's: the rest may be an earlier
// wait's, and is not looked at.
bool payloadSound(const SlotPayload& payload) {
    if (payload.waiting != 1) return false;
    if (payload.waitType > static_cast<uint32_t>(WaitType::All)) return false;
    // The shown count must be exactly what the total implies, so neither a shortened nor an
    // overlong list passes.
    if (payload.objectTotal == 0 || payload.objectTotal > 0x7fffffff ||
        payload.objectsShown != std::min(payload.objectTotal, kObjectsShown))
        return false;
    // An owned list may leave objects out only when it is full: a total above the shown count with
    // room left is refused.
    if (payload.ownedShown > kOwnedShown || payload.ownedTotal < payload.ownedShown ||
        (payload.ownedTotal > payload.ownedShown && payload.ownedShown < kOwnedShown))
        return false;
    for (uint32_t i = 0; i < payload.objectsShown; ++i) {
        const WaitedObject& object = payload.objects[i];
        if (object.kind > static_cast<uint32_t>(Kind::ReadWriteSection) ||
            object.access > static_cast<uint32_t>(Access::WriteAfterReaders) || object.key.named > 1 ||
            !nameEnds(object.name))
            return false;
        // An owner's thread and process are given together or not at all.
        if (object.ownerTid < 0 || object.ownerPid < 0 || (object.ownerTid == 0) != (object.ownerPid == 0))
            return false;
    }
    for (uint32_t i = 0; i < payload.ownedShown; ++i)
        if (payload.owned[i].key.named > 1 || payload.owned[i].kind > static_cast<uint32_t>(Kind::ReadWriteSection))
            return false;
    return true;
}

}  // namespace

bool readBoard(const Board& board, std::vector<WaitRecord>& out, BoardCopy copy) {
    // Waits are gathered here first, so that a board refused halfway adds nothing to out.
    std::vector<WaitRecord> found;
    const uint32_t used = std::min(board.slotsUsed.load(std::memory_order_acquire), kSlotCount);
    for (uint32_t i = 0; i < used; ++i) {
        const Slot& slot = board.slots[i];
        const int32_t tid = slot.tid.load(std::memory_order_acquire);
        // A zero tid marks a slot that no thread holds and is passed over, while a negative one
        // makes the whole board count as damaged.
        if (tid == 0) continue;
        if (tid < 0) return false;
        WaitRecord record;
        // A copy holds still: an odd sequence there is a change it caught,
        // which a second copy's sequence tells (see below).
        if (copy == BoardCopy::Private && (slot.sequence.load(std::memory_order_relaxed) & 1)) continue;
        if (!copySlot(slot, record.payload) || !record.payload.waiting) continue;
        if (!payloadSound(record.payload)) return false;
        record.pid = board.pid;
        record.tid = tid;
        found.push_back(record);
    }
    // Waits are looked up by process and thread, so two slots with one tid would make the lookups
    // ambiguous; the board is refused.
    for (size_t i = 0; i < found.size(); ++i)
        for (size_t j = i + 1; j < found.size(); ++j)
            if (found[i].tid == found[j].tid) return false;
    out.insert(out.end(), found.begin(), found.end());
    return true;
}

// The result runs parallel to reading.waits. Positions past a wait's objectsShown are filled too,
// with an empty Owner and kNoWait.
std::vector<ObjectOwners> ownersOf(const Reading& reading) {
    const OwnerIndex index(reading);
    std::vector<ObjectOwners> owners(reading.waits.size());
    for (size_t i = 0; i < reading.waits.size(); ++i) {
        const WaitRecord& wait = reading.waits[i];
        for (uint32_t k = 0; k < kObjectsShown; ++k) {
            owners[i].owner[k] = k < wait.payload.objectsShown ? index.ownerOf(wait, wait.payload.objects[k]) : Owner{};
            const Owner& owner = owners[i].owner[k];
            const size_t at = owner.known ? index.waitIndex(owner.pid, owner.tid) : OwnerIndex::npos;
            owners[i].ownerWait[k] = at == OwnerIndex::npos ? kNoWait : at;
        }
    }
    return owners;
}

bool sameKey(const ObjectKey& a, int32_t pidA, const ObjectKey& b, int32_t pidB) {
    // Two keys are the same object when neither sorts before the other, which keeps this in step
    // with the maps keyed by ObjectIdentity.
    const ObjectIdentity first = identityOf(a, pidA), second = identityOf(b, pidB);
    return !(first < second) && !(second < first);
}

std::vector<std::vector<CycleMember>> findCycles(const Reading& reading) {
    std::vector<std::vector<CycleMember>> cycles;
    const std::vector<std::vector<Edge>> edges = edgesOf(reading);
    const std::vector<size_t> component = componentsOf(edges);
    // A cycle lies within one component: a vertex alone in its component
    // takes part in one only through an edge to itself.
    std::vector<size_t> members(edges.size(), 0);
    for (size_t c : component) ++members[c];
    CycleSearch search(reading, edges, component, cycles);
    for (size_t start = 0; start < edges.size() && cycles.size() < kCyclesFound; ++start) {
        bool selfEdge = false;
        // A thread that waits for something it owns itself has an edge to its own vertex, a cycle
        // of one that the component's size would not reveal.
        for (const Edge& edge : edges[start]) selfEdge = selfEdge || edge.to == start;
        if (members[component[start]] > 1 || selfEdge) search.from(start);
    }
    // Each cycle starts at its lowest member, and the list is in that order.
    for (std::vector<CycleMember>& cycle : cycles) {
        auto lowest = std::min_element(cycle.begin(), cycle.end(), [](const CycleMember& a, const CycleMember& b) {
            return std::make_pair(a.pid, a.tid) < std::make_pair(b.pid, b.tid);
        });
        // Rotation changes the starting point but not who waits for whom: 20/1, 10/3, 10/5 becomes
        // 10/3, 10/5, 20/1.
        std::rotate(cycle.begin(), lowest, cycle.end());
    }
    std::stable_sort(cycles.begin(), cycles.end(),
                     [](const std::vector<CycleMember>& a, const std::vector<CycleMember>& b) {
                         return std::make_pair(a[0].pid, a[0].tid) < std::make_pair(b[0].pid, b[0].tid);
                     });
    return cycles;
}

// Keeps the cycles of the later reading whose members all slept in the earlier one too, in the
// same wait. A thread that woke and slept again has another serial, and drops the cycle.
std::vector<std::vector<CycleMember>> agreedCycles(const Reading& earlier, const Reading& later) {
    std::vector<std::vector<CycleMember>> agreed;
    for (const std::vector<CycleMember>& cycle : findCycles(later)) {
        bool stood = true;
        for (const CycleMember& member : cycle) {
            const WaitRecord* now = waitOf(later, member.pid, member.tid);
            const WaitRecord* before = waitOf(earlier, member.pid, member.tid);
            if (!now || !before || now->payload.serial != before->payload.serial) stood = false;
        }
        if (stood) agreed.push_back(cycle);
    }
    return agreed;
}

bool inCycle(const std::vector<CycleMember>& cycle, int32_t pid, int32_t tid) {
    for (const CycleMember& member : cycle)
        if (member.pid == pid && member.tid == tid) return true;
    return false;
}

Reading readAllBoards(const std::vector<int32_t>& pids, ReadingFor purpose) {
    Reading reading;
    zarvo_internal::readWaitBoards(pids, reading, purpose == ReadingFor::Check);
    if (purpose == ReadingFor::Report) zarvo_internal::nameWaitingThreads(reading.waits);
    reading.nowMs = zarvo_internal::boardNowMs();
    // Sorting by process and thread gives the same order whatever order the boards were read in;
    // OwnerIndex relies on that order when two waits list one object.
    std::sort(reading.waits.begin(), reading.waits.end(), [](const WaitRecord& a, const WaitRecord& b) {
        return std::make_pair(a.pid, a.tid) < std::make_pair(b.pid, b.tid);
    });
    return reading;
}

// The reading returned is the one the cycles were taken from, so their members can be looked up in
// it. Without a cycle in the first reading, the pause and the second reading are saved.
Reading readAgreed(const std::vector<int32_t>& pids, std::vector<std::vector<CycleMember>>& cycles) {
    const Reading earlier = readAllBoards(pids);
    if (findCycles(earlier).empty()) {
        cycles.clear();
        return earlier;
    }
    // A wait that was just ending has had the time to end.
    Sleep(100);
    Reading later = readAllBoards(pids);
    cycles = agreedCycles(earlier, later);
    return later;
}

}  // namespace zarvo_board
