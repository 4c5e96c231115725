// The wait board: the readers' side (copying slots, resolving owners,
// finding cycles, the report texts), shared by the library and zarvo-locks.
#include <zarvo/core/internal/wait_board.h>

#include <zarvo/platform/internal/wait_board_platform.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

namespace zarvo_board {

namespace {

bool copySlot(const Slot& slot, SlotPayload& payload) {
    uint64_t words[kPayloadWords];
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint32_t before = slot.sequence.load(std::memory_order_acquire);
        if (before & 1) continue;
        // Each word an acquire, so the sequence is read again after them all.
        for (size_t i = 0; i < kPayloadWords; ++i) words[i] = slot.words[i].load(std::memory_order_acquire);
        if (slot.sequence.load(std::memory_order_relaxed) != before) continue;
        std::memcpy(&payload, words, sizeof payload);
        return true;
    }
    return false;
}

bool sameKey(const ObjectKey& a, int32_t pidA, const ObjectKey& b, int32_t pidB) {
    if (a.value != b.value || a.named != b.named) return false;
    return a.named || pidA == pidB;
}

bool ownable(uint32_t kind) {
    return kind == static_cast<uint32_t>(Kind::Mutex) || kind == static_cast<uint32_t>(Kind::NamedMutex) ||
           kind == static_cast<uint32_t>(Kind::CriticalSection);
}

const WaitRecord* waitOf(const Reading& reading, int32_t pid, int32_t tid) {
    for (const WaitRecord& wait : reading.waits)
        if (wait.pid == pid && wait.tid == tid) return &wait;
    return nullptr;
}

std::string nameOf(const WaitedObject& object) {
    return std::string(object.name, strnlen(object.name, kNameBytes));
}

// A wait takes part in cycles unless it waits for any of several objects.
bool blocksOnEach(const WaitRecord& wait) {
    return wait.payload.waitType != static_cast<uint32_t>(WaitType::Any) || wait.payload.objectTotal == 1;
}

struct Edge {
    size_t to;
    std::string object;
};

std::vector<std::vector<Edge>> edgesOf(const Reading& reading) {
    std::vector<std::vector<Edge>> edges(reading.waits.size());
    for (size_t i = 0; i < reading.waits.size(); ++i) {
        const WaitRecord& wait = reading.waits[i];
        if (!blocksOnEach(wait)) continue;
        for (uint32_t k = 0; k < wait.payload.objectsShown; ++k) {
            const WaitedObject& object = wait.payload.objects[k];
            const Owner owner = ownerOf(reading, wait, object);
            if (!owner.known) continue;
            for (size_t j = 0; j < reading.waits.size(); ++j) {
                if (reading.waits[j].pid == owner.pid && reading.waits[j].tid == owner.tid)
                    edges[i].push_back({j, nameOf(object)});
            }
        }
    }
    return edges;
}

void findFrom(const Reading& reading, const std::vector<std::vector<Edge>>& edges, size_t start, size_t at,
              std::vector<CycleMember>& path, std::vector<bool>& onPath,
              std::vector<std::vector<CycleMember>>& cycles) {
    for (const Edge& edge : edges[at]) {
        const WaitRecord& from = reading.waits[at];
        path.push_back({from.pid, from.tid, edge.object});
        if (edge.to == start) {
            cycles.push_back(path);
        } else if (edge.to > start && !onPath[edge.to] && cycles.size() < 64) {
            // Only members after the start: each cycle is found from its first.
            onPath[edge.to] = true;
            findFrom(reading, edges, start, edge.to, path, onPath, cycles);
            onPath[edge.to] = false;
        }
        path.pop_back();
    }
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char signedChar : text) {
        const unsigned char c = static_cast<unsigned char>(signedChar);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string seconds(const Reading& reading, const WaitRecord& wait) {
    const uint64_t ms = reading.nowMs > wait.payload.startMs ? reading.nowMs - wait.payload.startMs : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%01llu", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned long long>(ms % 1000 / 100));
    return text;
}

std::string who(int32_t pid, int32_t tid) { return std::to_string(pid) + "/" + std::to_string(tid); }

// The wait of the owner of a wait's object, when that owner sleeps too.
const WaitRecord* nextInChain(const Reading& reading, const WaitRecord& wait) {
    if (wait.payload.objectsShown != 1) return nullptr;
    const Owner owner = ownerOf(reading, wait, wait.payload.objects[0]);
    return owner.known ? waitOf(reading, owner.pid, owner.tid) : nullptr;
}

}  // namespace

void readBoard(const Board& board, std::vector<WaitRecord>& out) {
    for (const Slot& slot : board.slots) {
        const int32_t tid = slot.tid.load(std::memory_order_acquire);
        if (tid == 0) continue;
        WaitRecord record;
        if (!copySlot(slot, record.payload) || !record.payload.waiting) continue;
        record.payload.objectsShown = std::min(record.payload.objectsShown, kObjectsShown);
        record.payload.ownedShown = std::min(record.payload.ownedShown, kOwnedShown);
        record.pid = board.pid;
        record.tid = tid;
        out.push_back(record);
    }
}

Owner ownerOf(const Reading& reading, const WaitRecord& wait, const WaitedObject& object) {
    Owner owner;
    if (!ownable(object.kind)) return owner;
    for (const WaitRecord& other : reading.waits) {
        for (uint32_t i = 0; i < other.payload.ownedShown; ++i) {
            const OwnedObject& owned = other.payload.owned[i];
            if (sameKey(owned.key, other.pid, object.key, wait.pid)) {
                owner.known = true;
                owner.pid = other.pid;
                owner.tid = other.tid;
                owner.count = owned.count;
                return owner;
            }
        }
    }
    // An owner that sleeps would have listed it: the one seen as the wait
    // began counts only while it runs.
    if (object.ownerTid != 0 && !waitOf(reading, object.ownerPid, object.ownerTid)) {
        owner.known = true;
        owner.pid = object.ownerPid;
        owner.tid = object.ownerTid;
    }
    return owner;
}

std::vector<std::vector<CycleMember>> findCycles(const Reading& reading) {
    std::vector<std::vector<CycleMember>> cycles;
    const std::vector<std::vector<Edge>> edges = edgesOf(reading);
    std::vector<size_t> order(reading.waits.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<bool> onPath(reading.waits.size(), false);
    std::vector<CycleMember> path;
    for (size_t start = 0; start < reading.waits.size(); ++start) {
        onPath[start] = true;
        findFrom(reading, edges, start, start, path, onPath, cycles);
        onPath[start] = false;
    }
    // Each cycle starts at its lowest member, and the list is in that order.
    for (std::vector<CycleMember>& cycle : cycles) {
        auto lowest = std::min_element(cycle.begin(), cycle.end(), [](const CycleMember& a, const CycleMember& b) {
            return std::make_pair(a.pid, a.tid) < std::make_pair(b.pid, b.tid);
        });
        std::rotate(cycle.begin(), lowest, cycle.end());
    }
    std::sort(cycles.begin(), cycles.end(), [](const std::vector<CycleMember>& a, const std::vector<CycleMember>& b) {
        return std::make_pair(a[0].pid, a[0].tid) < std::make_pair(b[0].pid, b[0].tid);
    });
    return cycles;
}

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

const char* kindText(uint32_t kind) {
    switch (static_cast<Kind>(kind)) {
    case Kind::Mutex: return "mutex";
    case Kind::NamedMutex: return "named mutex";
    case Kind::CriticalSection: return "critical section";
    case Kind::Event: return "event";
    case Kind::Semaphore: return "semaphore";
    case Kind::Thread: return "thread";
    case Kind::ReadWriteSection: return "read-write section";
    case Kind::Other: break;
    }
    return "object";
}

const char* waitTypeText(uint32_t type) {
    switch (static_cast<WaitType>(type)) {
    case WaitType::Any: return "any";
    case WaitType::All: return "all";
    case WaitType::One: break;
    }
    return "one";
}

std::string textReport(const Reading& reading, const std::vector<std::vector<CycleMember>>& cycles,
                       int32_t onlyPid) {
    auto shown = [onlyPid](int32_t pid) { return onlyPid == 0 || pid == onlyPid; };
    std::string out;
    char line[512];
    std::snprintf(line, sizeof line, "%-7s %-7s %-15s %-4s %-16s %8s %9s %9s %5s  %s\n", "PID", "TID", "THREAD",
                  "WAIT", "KIND", "SECONDS", "OWNER-PID", "OWNER-TID", "COUNT", "OBJECT");
    out += line;
    for (const WaitRecord& wait : reading.waits) {
        if (!shown(wait.pid)) continue;
        for (uint32_t k = 0; k < wait.payload.objectsShown; ++k) {
            const WaitedObject& object = wait.payload.objects[k];
            const Owner owner = ownerOf(reading, wait, object);
            std::snprintf(line, sizeof line, "%-7d %-7d %-15s %-4s %-16s %8s %9s %9s %5s  %s\n", wait.pid, wait.tid,
                          wait.thread.empty() ? "-" : wait.thread.c_str(), waitTypeText(wait.payload.waitType),
                          kindText(object.kind), seconds(reading, wait).c_str(),
                          owner.known ? std::to_string(owner.pid).c_str() : "-",
                          owner.known ? std::to_string(owner.tid).c_str() : "-",
                          owner.known && owner.count ? std::to_string(owner.count).c_str() : "-",
                          nameOf(object).c_str());
            out += line;
        }
        if (wait.payload.objectTotal > wait.payload.objectsShown) {
            out += "        (and " + std::to_string(wait.payload.objectTotal - wait.payload.objectsShown) +
                   " more objects of the same wait)\n";
        }
    }
    for (const std::vector<CycleMember>& cycle : cycles) {
        bool through = onlyPid == 0;
        for (const CycleMember& member : cycle) through = through || member.pid == onlyPid;
        if (!through) continue;
        out += "DEADLOCK:";
        for (const CycleMember& member : cycle)
            out += " " + who(member.pid, member.tid) + " waits for " + member.object + " ->";
        out += " " + who(cycle[0].pid, cycle[0].tid) + "\n";
    }
    // Chains that end in an object nobody owns, from each wait that no other
    // wait waits behind.
    for (const WaitRecord& head : reading.waits) {
        if (!shown(head.pid)) continue;
        bool behind = false;
        for (const WaitRecord& other : reading.waits)
            if (&other != &head && nextInChain(reading, other) == &head) behind = true;
        if (behind) continue;
        std::string chain;
        const WaitRecord* at = &head;
        for (size_t steps = 0; at && steps <= reading.waits.size(); ++steps) {
            if (at->payload.objectsShown != 1) break;
            const WaitedObject& object = at->payload.objects[0];
            chain += (chain.empty() ? "" : " -> ") + who(at->pid, at->tid) + " waits for " + nameOf(object);
            const Owner owner = ownerOf(reading, *at, object);
            if (!ownable(object.kind)) {
                out += "BLOCKED: " + chain + " (" + kindText(object.kind) + ", nobody owns it)\n";
                break;
            }
            if (!owner.known) break;
            at = waitOf(reading, owner.pid, owner.tid);
        }
    }
    return out;
}

std::string jsonReport(const Reading& reading, const std::vector<std::vector<CycleMember>>& cycles) {
    std::string out = "{\"waits\": [";
    bool first = true;
    for (const WaitRecord& wait : reading.waits) {
        for (uint32_t k = 0; k < wait.payload.objectsShown; ++k) {
            const WaitedObject& object = wait.payload.objects[k];
            const Owner owner = ownerOf(reading, wait, object);
            out += first ? "\n  " : ",\n  ";
            first = false;
            out += "{\"pid\": " + std::to_string(wait.pid) + ", \"tid\": " + std::to_string(wait.tid) +
                   ", \"thread\": " + jsonString(wait.thread) + ", \"kind\": " + jsonString(kindText(object.kind)) +
                   ", \"object\": " + jsonString(nameOf(object)) + ", \"wait\": \"" +
                   waitTypeText(wait.payload.waitType) + "\", \"seconds\": " + seconds(reading, wait) +
                   ", \"owner_pid\": " + (owner.known ? std::to_string(owner.pid) : "null") +
                   ", \"owner_tid\": " + (owner.known ? std::to_string(owner.tid) : "null") +
                   ", \"count\": " + (owner.known && owner.count ? std::to_string(owner.count) : "null") + "}";
        }
    }
    out += first ? "], \"cycles\": [" : "\n], \"cycles\": [";
    for (size_t c = 0; c < cycles.size(); ++c) {
        out += c ? ",\n  [" : "\n  [";
        for (size_t m = 0; m < cycles[c].size(); ++m) {
            const CycleMember& member = cycles[c][m];
            out += (m ? ", " : "") + std::string("{\"pid\": ") + std::to_string(member.pid) +
                   ", \"tid\": " + std::to_string(member.tid) + ", \"object\": " + jsonString(member.object) + "}";
        }
        out += "]";
    }
    out += cycles.empty() ? "]}\n" : "\n]}\n";
    return out;
}

std::string graphText(const Reading& reading, const std::vector<std::vector<CycleMember>>& cycles) {
    std::string out;
    for (const std::vector<CycleMember>& cycle : cycles) {
        out += "DEADLOCK\n";
        for (size_t m = 0; m < cycle.size(); ++m) {
            const CycleMember& member = cycle[m];
            const CycleMember& next = cycle[(m + 1) % cycle.size()];
            const WaitRecord* wait = waitOf(reading, member.pid, member.tid);
            out += "process " + std::to_string(member.pid) + " thread " + std::to_string(member.tid);
            if (wait && !wait->thread.empty()) out += " (" + wait->thread + ")";
            out += " waits for " + member.object + ", owned by process " + std::to_string(next.pid) + " thread " +
                   std::to_string(next.tid) + "\n";
        }
    }
    return out;
}

Reading readAllBoards(const std::vector<int32_t>& pids) {
    Reading reading;
    zarvo_internal::readWaitBoards(pids, reading.waits);
    reading.nowMs = zarvo_internal::boardNowMs();
    std::sort(reading.waits.begin(), reading.waits.end(), [](const WaitRecord& a, const WaitRecord& b) {
        return std::make_pair(a.pid, a.tid) < std::make_pair(b.pid, b.tid);
    });
    return reading;
}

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
