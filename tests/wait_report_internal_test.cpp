// The wait report's texts, from readings made by hand: what a waiting thread
// owns and where it waits, read-write sections, the PID filter, grouped
// BLOCKED chains, and names that hold line ends, escapes or broken UTF-8,
// which must neither forge a line nor make the JSON invalid. The thread name
// that an OrvThread gives its thread, as the system shows it.
#include <zarvo/zarvo.h>

#include <zarvo/core/internal/utf8.h>
#include <zarvo/core/internal/wait_report.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace {

using namespace zarvo_board;

struct Waited {
    std::string name;
    Kind kind;
    uint64_t key;
    Access access = Access::None;
};

struct Held {
    uint64_t key;
    uint32_t count;
    Kind kind = Kind::Mutex;
};

WaitRecord waitFor(int32_t pid, int32_t tid, const std::vector<Waited>& objects, const std::vector<Held>& owned = {},
                   uint64_t site = 0) {
    WaitRecord wait;
    wait.pid = pid;
    wait.tid = tid;
    wait.thread = "worker";
    wait.payload.waiting = 1;
    wait.payload.waitType = static_cast<uint32_t>(objects.size() > 1 ? WaitType::All : WaitType::One);
    wait.payload.objectTotal = wait.payload.objectsShown = static_cast<uint32_t>(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        WaitedObject& object = wait.payload.objects[i];
        object.kind = static_cast<uint32_t>(objects[i].kind);
        object.key.value = objects[i].key;
        object.access = static_cast<uint32_t>(objects[i].access);
        std::memcpy(object.name, objects[i].name.data(), std::min<size_t>(objects[i].name.size(), kNameBytes - 1));
    }
    wait.payload.ownedShown = wait.payload.ownedTotal = static_cast<uint32_t>(owned.size());
    for (size_t i = 0; i < owned.size(); ++i) {
        wait.payload.owned[i].key.value = owned[i].key;
        wait.payload.owned[i].count = owned[i].count;
        wait.payload.owned[i].kind = static_cast<uint32_t>(owned[i].kind);
    }
    wait.payload.site = site;
    return wait;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

size_t linesStarting(const std::string& text, const std::string& start) {
    size_t count = 0;
    for (const std::string& line : linesOf(text)) count += line.compare(0, start.size(), start) == 0;
    return count;
}

// No control byte but the line ends (C1 ones included, in UTF-8 or alone),
// and with `utf8` valid UTF-8 throughout.
bool clean(const std::string& text, bool utf8) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = zarvo_utf8::sequenceLength(text.data(), text.size(), i);
        const bool c1 = length == 2 ? c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0
                                    : length == 0 && c >= 0x80 && c < 0xa0;
        if ((c < 0x20 && c != '\n') || c == 0x7f || c1 || (utf8 && length == 0)) return false;
        i += length ? length : 1;
    }
    return true;
}

std::string fixedSite(int32_t, uint64_t address) { return address == 0x1234 ? "work() at job.cpp:12" : ""; }

// Two threads in a cycle: 1 holds a (twice) and waits for b, 2 holds b and
// waits for a.
Reading twoThreadCycle() {
    Reading reading;
    reading.waits.push_back(waitFor(10, 1, {{"b", Kind::Mutex, 0xb}}, {{0xa, 2}}, 0x1234));
    reading.waits.push_back(waitFor(10, 2, {{"a", Kind::CriticalSection, 0xa}}, {{0xb, 1}}));
    return reading;
}

TEST(WaitReport, ShowsWhatEachWaitingThreadOwnsAndWhereItWaits) {
    const Reading reading = twoThreadCycle();
    const Cycles cycles = findCycles(reading);
    ASSERT_EQ(cycles.size(), 1u);
    ReportOptions options;
    options.siteText = fixedSite;
    const std::string text = textReport(reading, cycles, options);
    // The name and kind of an owned object come from the waits for it.
    EXPECT_TRUE(contains(text, "        owns: a (critical section, count 2)\n")) << text;
    EXPECT_TRUE(contains(text, "        owns: b (mutex, count 1)\n")) << text;
    EXPECT_TRUE(contains(text, "        site: work() at job.cpp:12\n")) << text;
    EXPECT_EQ(linesStarting(text, "        site:"), 1u) << text;

    const std::string json = jsonReport(reading, cycles, options);
    EXPECT_TRUE(contains(json, "\"site\": \"work() at job.cpp:12\", \"owned\": [{\"object\": \"a\", \"kind\": "
                               "\"critical section\", \"count\": 2}], \"ownedTotal\": 1}"))
        << json;
    EXPECT_TRUE(contains(json, "\"site\": null, \"owned\": [{\"object\": \"b\", \"kind\": \"mutex\", \"count\": 1}]"))
        << json;
    // A site that the resolver cannot name is shown as the address.
    options.siteText = [](int32_t, uint64_t) { return std::string(); };
    EXPECT_TRUE(contains(textReport(reading, cycles, options), "site: 0x1234\n"));
    // An owned object that no wait names, by its kind alone.
    Reading alone;
    alone.waits.push_back(waitFor(10, 1, {{"ev", Kind::Event, 0xe}}, {{0xf, 1, Kind::NamedMutex}}));
    EXPECT_TRUE(contains(jsonReport(alone, {}), "\"owned\": [{\"object\": null, \"kind\": \"named mutex\""));
    EXPECT_TRUE(contains(textReport(alone, {}), "owns: - (named mutex, count 1)"));
    // More owned than the entry could list: their number.
    alone.waits[0].payload.ownedTotal = 20;
    EXPECT_TRUE(contains(textReport(alone, {}), "owns: - (named mutex, count 1), and 19 more\n"));
}

TEST(WaitReport, APidChoosesWhatIsShownAndFollowsItsCyclesIntoOtherProcesses) {
    // Process 10's thread waits for what process 20's thread holds, and the
    // other way round; process 30 waits on its own for an event.
    Reading reading;
    reading.waits.push_back(waitFor(10, 1, {{"x", Kind::NamedMutex, 0x1}}, {{0x2, 1}}));
    reading.waits.push_back(waitFor(20, 5, {{"y", Kind::NamedMutex, 0x2}}, {{0x1, 1}}));
    reading.waits.push_back(waitFor(30, 7, {{"ev", Kind::Event, 0x3}}));
    for (WaitRecord& wait : reading.waits) {
        for (uint32_t i = 0; i < wait.payload.objectsShown; ++i) wait.payload.objects[i].key.named = 1;
        for (uint32_t i = 0; i < wait.payload.ownedShown; ++i) wait.payload.owned[i].key.named = 1;
    }
    const Cycles cycles = findCycles(reading);
    ASSERT_EQ(cycles.size(), 1u);
    struct Case {
        std::vector<int32_t> pids;
        size_t cyclesShown;
        std::vector<std::string> shownRows;  // a row's start for each wait shown
        bool blockedShown;
    };
    const Case cases[] = {
        {{}, 1, {"10 ", "20 ", "30 "}, true},
        {{20}, 1, {"10 ", "20 "}, false},
        {{30}, 0, {"30 "}, true},
        {{99}, 0, {}, false},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.pids.empty() ? std::string("all") : std::to_string(one.pids[0]));
        ReportOptions options;
        options.pids = one.pids;
        EXPECT_EQ(cyclesShown(cycles, options).size(), one.cyclesShown);
        const std::string text = textReport(reading, cycles, options);
        EXPECT_EQ(linesStarting(text, "DEADLOCK: 10/1 waits for x -> 20/5 waits for y -> 10/1"), one.cyclesShown)
            << text;
        size_t rows = 0;
        for (const char* pid : {"10 ", "20 ", "30 "}) rows += linesStarting(text, pid);
        EXPECT_EQ(rows, one.shownRows.size()) << text;
        for (const std::string& row : one.shownRows) EXPECT_EQ(linesStarting(text, row), 1u) << text;
        EXPECT_EQ(linesStarting(text, "BLOCKED: 30/7 waits for ev (event, nobody owns it)"), one.blockedShown ? 1u : 0u)
            << text;
    }
}

TEST(WaitReport, GroupsTheThreadsBlockedAtTheHeadOfOneChain) {
    // 128 threads wait for one event; 3 wait for a mutex whose owner waits
    // for another event.
    Reading reading;
    for (int32_t tid = 100; tid < 228; ++tid) reading.waits.push_back(waitFor(10, tid, {{"never", Kind::Event, 0xe}}));
    for (int32_t tid = 300; tid < 303; ++tid) reading.waits.push_back(waitFor(10, tid, {{"m", Kind::Mutex, 0x4}}));
    reading.waits.push_back(waitFor(10, 400, {{"late", Kind::Event, 0xf}}, {{0x4, 1}}));
    const std::string text = textReport(reading, {});
    EXPECT_EQ(linesStarting(text, "BLOCKED:"), 2u) << text;
    EXPECT_EQ(linesStarting(text, "BLOCKED: 10/100 (and 127 more threads) waits for never (event, nobody owns it)"), 1u)
        << text;
    EXPECT_EQ(linesStarting(text, "BLOCKED: 10/300 (and 2 more threads) waits for m -> 10/400 waits for late (event, "
                                  "nobody owns it)"),
              1u)
        << text;
    const std::string json = jsonReport(reading, {});
    EXPECT_TRUE(contains(json, "{\"pid\": 10, \"tid\": 227}], \"count\": 128, \"chain\": [{\"pid\": 10, \"tid\": 100, "
                               "\"object\": \"never\", \"kind\": \"event\", \"access\": null}]}"))
        << json;
    EXPECT_TRUE(contains(json, "\"count\": 3, \"chain\": [{\"pid\": 10, \"tid\": 300, \"object\": \"m\", \"kind\": "
                               "\"mutex\", \"access\": null}, {\"pid\": 10, \"tid\": 400, \"object\": \"late\""))
        << json;
}

TEST(WaitReport, ShowsAReadWriteSectionWithTheAccessItsWaitsAskFor) {
    // A reader waits for the writer lock that a writer holds while it waits
    // for the readers already inside to leave.
    Reading reading;
    reading.waits.push_back(waitFor(10, 1, {{"table", Kind::ReadWriteSection, 0x7, Access::Read}}));
    reading.waits.push_back(
        waitFor(10, 2, {{"table", Kind::ReadWriteSection, 0x8, Access::WriteAfterReaders}}, {{0x7, 1}}));
    const std::string text = textReport(reading, {});
    EXPECT_TRUE(contains(text, " read-write section ")) << text;
    EXPECT_TRUE(contains(text, "  table (read)\n")) << text;
    EXPECT_TRUE(contains(text, "  table (write-after-readers)\n")) << text;
    EXPECT_TRUE(contains(text, "        owns: table (read-write section, count 1)\n")) << text;
    EXPECT_EQ(linesStarting(text, "BLOCKED: 10/1 waits for table (read) -> 10/2 waits for table (read-write section, "
                                  "for its readers to leave)"),
              1u)
        << text;
    EXPECT_TRUE(contains(jsonReport(reading, {}), "\"kind\": \"read-write section\", \"object\": \"table\", "
                                                  "\"access\": \"read\""));
}

TEST(WaitReport, NoNameForgesALineOrBreaksTheJson) {
    const char* const names[] = {
        "x\nDEADLOCK: 1/1 waits for y -> 1/1",
        "x\rBLOCKED: forged",
        "\x1b[2Jcleared",
        "caf\xe9",               // CP-1252
        ("\x9b" "2J"),            // an 8-bit CSI
        ("\xc2\x9b" "31mred"),   // the C1 control CSI
        "\xe2\x82",              // a euro sign cut after two bytes
        "quote\" and \\ back",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        Reading reading;
        reading.waits.push_back(waitFor(10, 1, {{name, Kind::Mutex, 0xb}}, {{0xa, 1}}));
        reading.waits.push_back(waitFor(10, 2, {{name, Kind::Mutex, 0xa}}, {{0xb, 1}}));
        reading.waits[0].thread = name;
        reading.waits.push_back(waitFor(10, 3, {{name, Kind::Event, 0xe}}));
        const Cycles cycles = findCycles(reading);
        const std::string text = textReport(reading, cycles) + graphText(reading, cycles);
        EXPECT_TRUE(clean(text, false)) << text;
        EXPECT_EQ(linesStarting(text, "DEADLOCK:"), 1u) << text;
        EXPECT_EQ(linesStarting(text, "BLOCKED:"), 1u) << text;
        // Every line of the text form is a header, a row, a detail or a verdict.
        for (const std::string& line : linesOf(textReport(reading, cycles))) {
            const bool known = line.compare(0, 4, "PID ") == 0 || line.compare(0, 3, "10 ") == 0 ||
                               line.compare(0, 8, "        ") == 0 || line.compare(0, 9, "DEADLOCK:") == 0 ||
                               line.compare(0, 8, "BLOCKED:") == 0;
            EXPECT_TRUE(known) << line;
        }
        EXPECT_TRUE(clean(jsonReport(reading, cycles), true)) << jsonReport(reading, cycles);
    }
    // A byte of an ANSI code page stays in the text; the JSON escapes it.
    EXPECT_EQ(textSafe("a\nb\x7f" "c\xe9\x9b\xc2\x9b" "d\xc3\xa9"), "a\\x0ab\\x7fc\xe9\\x9b\\xc2\\x9bd\xc3\xa9");
    EXPECT_EQ(jsonString("caf\xe9\n\"\xc3\xa9\xc2\x9b"), "\"caf\\u00e9\\u000a\\\"\xc3\xa9\\u009b\"");
}

TEST(WaitReport, NamesAreCutAtACharacterBoundary) {
    struct Case {
        const char* text;
        size_t max;
        size_t kept;
    };
    const Case cases[] = {
        {"abc", 3, 3},
        {"abcd", 3, 3},
        {"a\xc3\xa9", 2, 1},                   // e-acute would be split
        {"a\xc3\xa9", 3, 3},
        {"ab\xe2\x82\xac", 4, 2},              // the euro sign
        {"\xf0\x9f\x98\x80" "x", 3, 0},        // a four-byte character
        {"caf\xe9\xe9", 4, 4},                 // code-page bytes, each its own
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.text);
        EXPECT_EQ(zarvo_utf8::cutLength(one.text, std::strlen(one.text), one.max), one.kept);
    }
}

#ifndef _WIN32
// An OrvThread that reads its own system name as it runs.
class NameReader : public OrvThread {
public:
    explicit NameReader(const char* name) : OrvThread(OrvString(name)) {}
    int run() override {
        char buffer[64] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        seen = buffer;
        return 0;
    }
    std::string seen;
};

TEST(WaitReport, AnOrvThreadsNameIsItsThreadsNameCutAtACharacter) {
    struct Case {
        const char* name;
        const char* shown;
    };
    const Case cases[] = {
        {"join.worker", "join.worker"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"a much longer worker name", "a much longer w"},
        // 14 bytes, then e-acute, which would end past the 15th.
        {"fourteen-bytes\xc3\xa9", "fourteen-bytes"},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        NameReader thread(one.name);
        ASSERT_NE(thread.create(0), 0);
        ASSERT_EQ(thread.waitThread(INFINITE), 0);
        EXPECT_EQ(thread.seen, one.shown);
    }
    // An unnamed thread keeps the name it inherited.
    char own[64] = {};
    pthread_getname_np(pthread_self(), own, sizeof own);
    NameReader unnamed("");
    ASSERT_NE(unnamed.create(0), 0);
    ASSERT_EQ(unnamed.waitThread(INFINITE), 0);
    EXPECT_EQ(unnamed.seen, own);
}
#endif

}  // namespace
