// The report texts of a reading of the wait boards (see wait_report.h).
#include <zarvo/core/internal/wait_report.h>

#include <zarvo/core/internal/utf8.h>
#include <zarvo/platform/internal/thread_view.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

namespace zarvo_board {

namespace {

// Writes a reading of the wait boards as a text table, as JSON, or as a plain account of its
// deadlocks. textReport and jsonReport first narrow the cycles to the chosen processes, then build
// a ReportGraph that resolves the owners once, and walk it for the rows, the owned objects and the
// blocked chains. Chains and rows hold pointers into the Reading, which must stay unchanged until
// the text is done. Names pass through textSafe or jsonString on their way out, since they may
// hold control characters or bytes that are not UTF-8.
std::string nameOf(const WaitedObject& object) { return std::string(object.name, strnlen(object.name, kNameBytes)); }

void appendHexByte(std::string& out, const char* form, unsigned char byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, form, byte);
    out += escaped;
}

bool shownPid(const ReportOptions& options, int32_t pid) {
    // An empty list of pids means that no process was chosen, and all are shown.
    return options.pids.empty() || std::find(options.pids.begin(), options.pids.end(), pid) != options.pids.end();
}

// One member in a shown process is enough, so a deadlock that spans processes is reported whole
// and not cut at the filter.
bool throughShown(const std::vector<CycleMember>& members, const ReportOptions& options) {
    for (const CycleMember& member : members)
        if (shownPid(options, member.pid)) return true;
    return false;
}

std::string who(int32_t pid, int32_t tid) { return std::to_string(pid) + "/" + std::to_string(tid); }

std::string seconds(const Reading& reading, const WaitRecord& wait) {
    // A wait that started at or after the reading's time counts as 0, where the unsigned
    // subtraction would wrap to a huge number.
    const uint64_t ms = reading.nowMs > wait.payload.startMs ? reading.nowMs - wait.payload.startMs : 0;
    char text[32];
    // The tenth is cut, not rounded: 12345 ms gives 12 and 345 / 100 = 3, so "12.3", and 1999 ms
    // gives "1.9".
    std::snprintf(text, sizeof text, "%llu.%01llu", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned long long>(ms % 1000 / 100));
    return text;
}

std::string hexAddress(uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return text;
}

// The site's text, "" when the wait has none.
std::string siteOf(const WaitRecord& wait, const ReportOptions& options) {
    if (wait.payload.site == 0) return std::string();
    // A siteText given in the options takes the place of the platform's lookup. If the one used
    // finds no text, the bare address is shown, so a wait with a site does not lose it.
    const std::string named = options.siteText ? options.siteText(wait.pid, wait.payload.site)
                                               : zarvo_internal::describeCodeAddress(wait.pid, wait.payload.site);
    return named.empty() ? hexAddress(wait.payload.site) : named;
}

// A wait that cannot end through any owner: one for an object that has no
// owner, or a writer's for the readers inside to leave.
bool ownerless(const WaitedObject& object) {
    // The second test covers a section that does have an owner kind: the writer is waiting for
    // readers to leave, and no single owner's release would end that.
    return !ownable(object.kind) || object.access == static_cast<uint32_t>(Access::WriteAfterReaders);
}

// The object's name with the access of a read-write section's wait.
std::string objectText(const WaitedObject& object) {
    std::string text = textSafe(nameOf(object));
    // accessText gives null for a wait without an access, and the name then stands alone; a
    // reader's wait reads as the name followed by "(read)".
    if (const char* access = accessText(object.access)) text += std::string(" (") + access + ")";
    return text;
}

// A reading with what the report asks of it again and again worked out
// once: the owner of every waited object, and the waited object that names
// each object, so that a report costs little more than the reading's size.
class ReportGraph {
public:
    // Where several waits show the same object, the first in the reading supplies its name and
    // kind, since emplace keeps the entry already there. The stored pointers lead into the Reading
    // given here.
    explicit ReportGraph(const Reading& of) : reading(of), owners_(ownersOf(of)) {
        for (const WaitRecord& wait : of.waits)
            for (uint32_t k = 0; k < wait.payload.objectsShown; ++k)
                named_.emplace(identity(wait.payload.objects[k].key, wait.pid), &wait.payload.objects[k]);
    }

    // The wait must be an element of this graph's own reading, as its index is found from its
    // address; a copy of a WaitRecord would not do.
    const Owner& ownerOf(const WaitRecord& wait, uint32_t k) const { return owners_[indexOf(wait)].owner[k]; }

    // The wait of the owner of a wait's only object, when that owner sleeps.
    const WaitRecord* next(const WaitRecord& wait) const {
        // A wait that shows several objects has no single next wait, so a chain stops there. So
        // does one that no owner can end.
        if (wait.payload.objectsShown != 1 || ownerless(wait.payload.objects[0])) return nullptr;
        const size_t at = owners_[indexOf(wait)].ownerWait[0];
        // kNoWait covers both an unknown owner and one that is running; either way the chain has
        // no further sleeper.
        return at == kNoWait ? nullptr : &reading.waits[at];
    }

    // A wait's object of the same key, which gives a name and a kind.
    const WaitedObject* waitedAs(const ObjectKey& key, int32_t pid) const {
        const auto found = named_.find(identity(key, pid));
        return found == named_.end() ? nullptr : found->second;
    }

    const Reading& reading;

private:
    using Identity = std::tuple<uint64_t, uint32_t, int32_t>;
    // As sameKey compares keys: a named mutex by its key alone.
    static Identity identity(const ObjectKey& key, int32_t pid) {
        return Identity(key.value, key.named ? 1u : 0u, key.named ? 0 : pid);
    }
    // The position is the distance from the first element, which has a meaning only for a
    // reference into reading.waits.
    size_t indexOf(const WaitRecord& wait) const { return static_cast<size_t>(&wait - reading.waits.data()); }

    // Parallel to reading.waits, as ownersOf builds it.
    std::vector<ObjectOwners> owners_;
    std::map<Identity, const WaitedObject*> named_;
};

// What a thread owns, with each object's name and kind from the waits for
// it where any wait shows them.
struct OwnedShown {
    std::string name;  // "" when no wait names it
    uint32_t kind;
    uint32_t count;    // 0: not known
};

// The owner's list holds keys and kinds but is given no names here; a name comes from some wait
// for the same object. An object that nobody in the reading waits for keeps an empty name.
std::vector<OwnedShown> ownedBy(const ReportGraph& graph, const WaitRecord& owner) {
    std::vector<OwnedShown> shown;
    for (uint32_t i = 0; i < owner.payload.ownedShown; ++i) {
        const OwnedObject& owned = owner.payload.owned[i];
        OwnedShown one{std::string(), owned.kind, owned.count};
        if (const WaitedObject* object = graph.waitedAs(owned.key, owner.pid)) {
            one.name = nameOf(*object);
            // The kind shown by the waiter replaces the one in the owner's list, so that name and
            // kind come from the same record.
            one.kind = object->kind;
        }
        shown.push_back(one);
    }
    return shown;
}

// The waits that the report shows: those of its processes and of the
// members of the cycles it shows.
std::vector<const WaitRecord*> waitsShown(const Reading& reading, const Cycles& cycles, const ReportOptions& options) {
    std::vector<const WaitRecord*> shown;
    for (const WaitRecord& wait : reading.waits) {
        bool in = shownPid(options, wait.pid);
        // A wait outside the chosen processes is still shown when it belongs to a cycle in the
        // list, so each deadlock line has its rows in the table. The callers pass the cycles
        // already narrowed by cyclesShown.
        for (const std::vector<CycleMember>& cycle : cycles) in = in || inCycle(cycle, wait.pid, wait.tid);
        if (in) shown.push_back(&wait);
    }
    return shown;
}

// A chain of waits that ends in a wait nobody can end by a release; the
// threads that wait at its head for the same thing are one chain.
struct Blocked {
    // Never empty once the chain is made: the first head is put in as the chain is created, and
    // the callers read heads[0].
    std::vector<const WaitRecord*> heads;
    std::vector<const WaitRecord*> after;  // the waits past the head, in order
};

// The first pass marks the waits that some other wait leads to; the second walks from each
// unmarked one. If A waits for a mutex of B, and B sleeps on an event, B is marked and only A
// starts a walk, giving head A and after {B}.
std::vector<Blocked> blockedChains(const ReportGraph& graph, const ReportOptions& options) {
    const Reading& reading = graph.reading;
    std::vector<bool> behind(reading.waits.size(), false);
    for (const WaitRecord& wait : reading.waits) {
        const WaitRecord* next = graph.next(wait);
        // A wait that leads to itself is not marked as behind another. Its walk then runs to the
        // length limit and is dropped there, as it is a cycle and not a blocked chain.
        if (next && next != &wait) behind[static_cast<size_t>(next - reading.waits.data())] = true;
    }
    std::vector<Blocked> chains;
    for (size_t h = 0; h < reading.waits.size(); ++h) {
        if (behind[h]) continue;
        const WaitRecord& head = reading.waits[h];
        std::vector<const WaitRecord*> members;
        bool blocked = false;
        // A walk that enters a cycle would not end by itself. More members than there are waits
        // means that one was repeated, so the walk stops with blocked still false.
        for (const WaitRecord* at = &head; at && members.size() <= reading.waits.size();) {
            // A wait showing several objects breaks the chain off without marking it blocked,
            // since no single object decides its end.
            if (at->payload.objectsShown != 1) break;
            members.push_back(at);
            // This is the only way for a walk to become a chain: it came to a wait that no owner's
            // release can end.
            if (ownerless(at->payload.objects[0])) {
                blocked = true;
                break;
            }
            at = graph.next(*at);
        }
        if (!blocked) continue;
        std::vector<CycleMember> through;
        // The members are copied without object names because throughShown looks only at the pids.
        for (const WaitRecord* member : members) through.push_back({member->pid, member->tid, std::string()});
        if (!throughShown(through, options)) continue;
        // At least one member is present here, as blocked is set only after a push, so begin() + 1
        // is in range.
        const std::vector<const WaitRecord*> after(members.begin() + 1, members.end());
        // Heads of one chain wait for the same object, the first member past
        // them being the same wait; so do threads blocked on one object.
        auto same = [&](const Blocked& chain) {
            const WaitedObject& a = chain.heads[0]->payload.objects[0];
            const WaitedObject& b = head.payload.objects[0];
            // Equal after lists mean the very same waits, since pointers are compared. Kind,
            // access and name must agree too, because the report prints the first head's object on
            // behalf of them all.
            return chain.after == after && sameKey(a.key, chain.heads[0]->pid, b.key, head.pid) &&
                   a.kind == b.kind && a.access == b.access && nameOf(a) == nameOf(b);
        };
        auto found = std::find_if(chains.begin(), chains.end(), same);
        if (found != chains.end()) {
            found->heads.push_back(&head);
        } else {
            chains.push_back({{&head}, after});
        }
    }
    return chains;
}

std::string jsonNumberOrNull(bool known, long long value) { return known ? std::to_string(value) : "null"; }

// Nothing is escaped here, so this is for the fixed words of accessText; text that comes from a
// board goes through jsonString.
std::string jsonStringOrNull(const char* text) { return text ? "\"" + std::string(text) + "\"" : "null"; }

std::string jsonOwned(const ReportGraph& graph, const WaitRecord& wait) {
    std::string out = "[";
    bool first = true;
    for (const OwnedShown& owned : ownedBy(graph, wait)) {
        out += first ? "" : ", ";
        first = false;
        // A missing name and a count of 0 both mean not known, and are written as null so that a
        // reader of the JSON does not take them for values.
        out += "{\"object\": " + (owned.name.empty() ? std::string("null") : jsonString(owned.name)) +
               ", \"kind\": " + jsonString(kindText(owned.kind)) +
               ", \"count\": " + jsonNumberOrNull(owned.count != 0, owned.count) + "}";
    }
    return out + "]";
}

std::string jsonChainStep(const WaitRecord& wait) {
    // Reads the first object without a check, which holds for the members of a blocked chain:
    // blockedChains takes only waits that show exactly one.
    const WaitedObject& object = wait.payload.objects[0];
    return "{\"pid\": " + std::to_string(wait.pid) + ", \"tid\": " + std::to_string(wait.tid) +
           ", \"object\": " + jsonString(nameOf(object)) + ", \"kind\": " + jsonString(kindText(object.kind)) +
           ", \"access\": " + jsonStringOrNull(accessText(object.access)) + "}";
}

const char* noteWord(const BoardNote& note) {
    switch (note.what) {
    case BoardNote::What::Damaged: return "damaged";
    case BoardNote::What::Skipped: return "skipped";
    case BoardNote::What::Foreign: return "foreign";
    case BoardNote::What::Unlisted: break;
    }
    // The return sits outside the switch so that a value outside the enum still gives a word and
    // the function has a result on every path.
    return "unlisted";
}

}  // namespace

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
    // Kind::Other and numbers that match no kind both end here, so callers can print the result
    // without testing it.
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

const char* accessText(uint32_t access) {
    switch (static_cast<Access>(access)) {
    case Access::Write: return "write";
    case Access::Read: return "read";
    case Access::WriteAfterReaders: return "write-after-readers";
    case Access::None: break;
    }
    // Null stands for no access, and callers must test for it: objectText then adds nothing, and
    // jsonStringOrNull writes null.
    return nullptr;
}

// Makes a name fit to print on a terminal line: a newline inside it becomes the four characters
// \x0a, so it cannot start a line of its own. Backslashes are left as they are, so the text is for
// reading and cannot be turned back into the bytes.
std::string textSafe(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const size_t length = zarvo_utf8::sequenceLength(bytes.data(), bytes.size(), i);
        // C1 controls move a terminal's cursor too: U+0080 to U+009F, and
        // the bytes 0x80 to 0x9F alone. Other bytes of no UTF-8 sequence
        // stay, as a name in an ANSI code page has them.
        const bool c1 = length == 2 ? c == 0xc2 && static_cast<unsigned char>(bytes[i + 1]) < 0xa0
                                    : length == 0 && c < 0xa0;
        if (c < 0x20 || c == 0x7f || c1) {
            // One byte is escaped at a time. For U+009B, the bytes c2 9b, the first is written as
            // \xc2, and the next round finds 9b standing alone and writes \x9b.
            appendHexByte(out, "\\x%02x", c);
            ++i;
        } else {
            // A byte that belongs to no sequence has length 0; counting it as 1 keeps it in the
            // text and moves the loop on.
            const size_t kept = length ? length : 1;
            out.append(bytes, i, kept);
            i += kept;
        }
    }
    return out;
}

// Returns the text with its surrounding quotes. Whatever the bytes are, the result is valid JSON
// text, as bytes that form no UTF-8 sequence are escaped too.
std::string jsonString(const std::string& bytes) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const size_t length = zarvo_utf8::sequenceLength(bytes.data(), bytes.size(), i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (length == 0 || c < 0x20 || c == 0x7f) {
            appendHexByte(out, "\\u%04x", c);
            ++i;
        } else if (length == 2 && c == 0xc2 && static_cast<unsigned char>(bytes[i + 1]) < 0xa0) {
            // A C1 control, which a terminal that shows the JSON would obey.
            appendHexByte(out, "\\u%04x", static_cast<unsigned char>(bytes[i + 1]));
            i += 2;
        } else {
            out.append(bytes, i, length);
            i += length;
        }
    }
    return out + "\"";
}

Cycles cyclesShown(const Cycles& cycles, const ReportOptions& options) {
    Cycles shown;
    for (const std::vector<CycleMember>& cycle : cycles)
        if (throughShown(cycle, options)) shown.push_back(cycle);
    return shown;
}

// Writes the table of waits, then the DEADLOCK, BLOCKED and NOTE lines. The narrowed cycles feed
// both the table and the deadlock lines, so the two agree on which waits belong.
std::string textReport(const Reading& reading, const Cycles& allCycles, const ReportOptions& options) {
    const Cycles cycles = cyclesShown(allCycles, options);
    const ReportGraph graph(reading);
    std::string out;
    char line[1024];
    // The heading and the rows share this format, so a change of width moves both together.
    const char* const columns = "%-7s %-7s %-15s %-4s %-18s %8s %9s %9s %5s  %s\n";
    std::snprintf(line, sizeof line, columns, "PID", "TID", "THREAD", "WAIT", "KIND", "SECONDS", "OWNER-PID",
                  "OWNER-TID", "COUNT", "OBJECT");
    out += line;
    for (const WaitRecord* wait : waitsShown(reading, cycles, options)) {
        const std::string thread = wait->thread.empty() ? "-" : textSafe(wait->thread);
        // A wait gets one row for each object it shows, with the wait's own data repeated; the
        // indented lines about its site and what it owns follow once, after the last of them.
        for (uint32_t k = 0; k < wait->payload.objectsShown; ++k) {
            const WaitedObject& object = wait->payload.objects[k];
            const Owner& owner = graph.ownerOf(*wait, k);
            std::snprintf(line, sizeof line, columns, std::to_string(wait->pid).c_str(),
                          std::to_string(wait->tid).c_str(), thread.c_str(), waitTypeText(wait->payload.waitType),
                          kindText(object.kind), seconds(reading, *wait).c_str(),
                          owner.known ? std::to_string(owner.pid).c_str() : "-",
                          owner.known ? std::to_string(owner.tid).c_str() : "-",
                          owner.known && owner.count ? std::to_string(owner.count).c_str() : "-",
                          objectText(object).c_str());
            out += line;
        }
        // The total may exceed what a slot has room for, and this line accounts for the difference
        // so that the rows are not taken for the full list.
        if (wait->payload.objectTotal > wait->payload.objectsShown) {
            out += "        (and " + std::to_string(wait->payload.objectTotal - wait->payload.objectsShown) +
                   " more objects of the same wait)\n";
        }
        const std::string site = siteOf(*wait, options);
        if (!site.empty()) out += "        site: " + textSafe(site) + "\n";
        // The list is empty when the wait shows no owned objects, and the whole line is then left
        // out.
        const std::vector<OwnedShown> owned = ownedBy(graph, *wait);
        if (!owned.empty()) {
            out += "        owns:";
            for (size_t i = 0; i < owned.size(); ++i) {
                out += (i ? ", " : " ") + (owned[i].name.empty() ? std::string("-") : textSafe(owned[i].name)) +
                       " (" + kindText(owned[i].kind) +
                       (owned[i].count ? ", count " + std::to_string(owned[i].count) : std::string()) + ")";
            }
            if (wait->payload.ownedTotal > wait->payload.ownedShown)
                out += ", and " + std::to_string(wait->payload.ownedTotal - wait->payload.ownedShown) + " more";
            out += "\n";
        }
    }
    for (const std::vector<CycleMember>& cycle : cycles) {
        out += "DEADLOCK:";
        for (const CycleMember& member : cycle)
            out += " " + who(member.pid, member.tid) + " waits for " + textSafe(member.object) + " ->";
        // The first member is repeated at the end to close the circle: "DEADLOCK: 10/3 waits for a
        // -> 10/5 waits for b -> 10/3".
        out += " " + who(cycle[0].pid, cycle[0].tid) + "\n";
    }
    for (const Blocked& chain : blockedChains(graph, options)) {
        // The first head speaks for all: the heads of a chain wait for the same thing, so the
        // others are only counted.
        const WaitRecord& head = *chain.heads[0];
        out += "BLOCKED: " + who(head.pid, head.tid);
        if (chain.heads.size() > 1) out += " (and " + std::to_string(chain.heads.size() - 1) + " more threads)";
        // The last wait is the one nobody can end: said as what it waits for.
        const WaitRecord& last = chain.after.empty() ? head : *chain.after.back();
        auto step = [&last](const WaitRecord& member) {
            const WaitedObject& object = member.payload.objects[0];
            // Compared by address, which works because head, last and the members passed in are
            // all references to elements of reading.waits.
            if (&member != &last) return " waits for " + objectText(object);
            if (object.access == static_cast<uint32_t>(Access::WriteAfterReaders))
                return " waits for " + textSafe(nameOf(object)) + " (read-write section, for its readers to leave)";
            return " waits for " + textSafe(nameOf(object)) + " (" + kindText(object.kind) + ", nobody owns it)";
        };
        out += step(head);
        for (const WaitRecord* member : chain.after) out += " -> " + who(member->pid, member->tid) + step(*member);
        out += "\n";
    }
    // A note with pid 0 concerns no single process, so the choice of processes does not hide it.
    for (const BoardNote& note : reading.notes)
        if (note.pid == 0 || shownPid(options, note.pid)) out += "NOTE: " + noteText(note) + "\n";
    return out;
}

// Writes the same content as textReport as one object with the arrays waits, cycles, blocked and
// notes. The commas and brackets are put in by hand, so each loop must keep its own test for the
// first element.
std::string jsonReport(const Reading& reading, const Cycles& allCycles, const ReportOptions& options) {
    const Cycles cycles = cyclesShown(allCycles, options);
    const ReportGraph graph(reading);
    std::string out = "{\"waits\": [";
    // Spans the loops over waits and objects, because the array has one entry for each waited
    // object and not for each wait.
    bool first = true;
    for (const WaitRecord* wait : waitsShown(reading, cycles, options)) {
        // The site and the owned list belong to the wait, so they are worked out once here and
        // repeated in the entry of each of its objects.
        const std::string site = siteOf(*wait, options);
        const std::string owned = jsonOwned(graph, *wait);
        for (uint32_t k = 0; k < wait->payload.objectsShown; ++k) {
            const WaitedObject& object = wait->payload.objects[k];
            const Owner& owner = graph.ownerOf(*wait, k);
            out += first ? "\n  " : ",\n  ";
            first = false;
            out += "{\"pid\": " + std::to_string(wait->pid) + ", \"tid\": " + std::to_string(wait->tid) +
                   ", \"thread\": " + jsonString(wait->thread) + ", \"kind\": " + jsonString(kindText(object.kind)) +
                   ", \"object\": " + jsonString(nameOf(object)) +
                   ", \"access\": " + jsonStringOrNull(accessText(object.access)) + ", \"wait\": \"" +
                   waitTypeText(wait->payload.waitType) + "\", \"seconds\": " + seconds(reading, *wait) +
                   ", \"ownerPid\": " + jsonNumberOrNull(owner.known, owner.pid) +
                   ", \"ownerTid\": " + jsonNumberOrNull(owner.known, owner.tid) +
                   ", \"count\": " + jsonNumberOrNull(owner.known && owner.count, owner.count) +
                   ", \"site\": " + (site.empty() ? std::string("null") : jsonString(site)) +
                   ", \"owned\": " + owned + ", \"ownedTotal\": " + std::to_string(wait->payload.ownedTotal) + "}";
        }
    }
    // The closing bracket goes on a line of its own only after entries; an empty array is written
    // as [].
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
    out += cycles.empty() ? "], \"blocked\": [" : "\n], \"blocked\": [";
    const std::vector<Blocked> chains = blockedChains(graph, options);
    for (size_t c = 0; c < chains.size(); ++c) {
        const Blocked& chain = chains[c];
        out += c ? ",\n  {\"threads\": [" : "\n  {\"threads\": [";
        for (size_t h = 0; h < chain.heads.size(); ++h) {
            out += (h ? ", " : "") + std::string("{\"pid\": ") + std::to_string(chain.heads[h]->pid) +
                   ", \"tid\": " + std::to_string(chain.heads[h]->tid) + "}";
        }
        // The chain starts with the first head's step, which stands for all the threads listed
        // before it; count is the number of those threads.
        out += "], \"count\": " + std::to_string(chain.heads.size()) + ", \"chain\": [" + jsonChainStep(*chain.heads[0]);
        for (const WaitRecord* member : chain.after) out += ", " + jsonChainStep(*member);
        out += "]}";
    }
    out += chains.empty() ? "], \"notes\": [" : "\n], \"notes\": [";
    bool firstNote = true;
    for (const BoardNote& note : reading.notes) {
        // Other users' files belong to no process shown or not.
        if (note.pid != 0 && !shownPid(options, note.pid)) continue;
        out += (firstNote ? "\n  " : ",\n  ") + std::string("{\"pid\": ") + std::to_string(note.pid) +
               ", \"note\": \"" + noteWord(note) + "\", \"count\": " + std::to_string(note.count) + "}";
        firstNote = false;
    }
    // firstNote is still true when every note was filtered out, so the bracket follows what was
    // written and not whether the reading had notes.
    out += firstNote ? "]}\n" : "\n]}\n";
    return out;
}

// Describes the cycles exactly as passed in: the options serve only to find the site text, and a
// caller that wants the choice of processes applied runs cyclesShown first.
std::string graphText(const Reading& reading, const Cycles& cycles, const ReportOptions& options) {
    std::string out;
    for (const std::vector<CycleMember>& cycle : cycles) {
        out += "DEADLOCK\n";
        for (size_t m = 0; m < cycle.size(); ++m) {
            const CycleMember& member = cycle[m];
            // The owner of what a member waits for is the next member, and the last one's is the
            // first. In a cycle of one, (0 + 1) % 1 is 0, so the thread is named as its own owner.
            const CycleMember& next = cycle[(m + 1) % cycle.size()];
            // Null when the reading has no wait for the member; the line is still written, without
            // the thread's name and the site.
            const WaitRecord* wait = waitOf(reading, member.pid, member.tid);
            out += "process " + std::to_string(member.pid) + " thread " + std::to_string(member.tid);
            if (wait && !wait->thread.empty()) out += " (" + textSafe(wait->thread) + ")";
            out += " waits for " + textSafe(member.object) + ", owned by process " + std::to_string(next.pid) +
                   " thread " + std::to_string(next.tid);
            const std::string site = wait ? siteOf(*wait, options) : std::string();
            if (!site.empty()) out += ", at " + textSafe(site);
            out += "\n";
        }
    }
    return out;
}

}  // namespace zarvo_board
