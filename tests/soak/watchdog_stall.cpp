// A real unbounded wait that stalls: one thread locks an event with INFINITE
// (the public path, ten-minute slices) and nothing sets the event for the
// given number of minutes. Meanwhile the deadlock log is polled and every
// change of its content is printed with the minute it was seen. Then the
// event is set, the wait's result is printed, and the log's final content.
//
//   zarvo_watchdog_stall <minutes> <log path>
//
// Exit code 0 when the wait returned WAIT_OBJECT_0 and the log ends up
// holding exactly one line that names the event with "Count: <n>", n being
// the number of whole slices minus one; 1 otherwise; 2 for bad arguments.
// Meant for a long run by hand (tools/long-watchdog-run.sh), not for CI.
#include <zarvo/zarvo.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<no file>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The content with line ends made visible, so CR LF shows as written.
std::string visible(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: zarvo_watchdog_stall <minutes> <log path>\n";
        return 2;
    }
    const long minutes = std::strtol(argv[1], nullptr, 10);
    const std::string logPath = argv[2];
    if (minutes < 1) {
        std::cerr << "minutes must be at least 1\n";
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60.0;
    };
    auto say = [&](const std::string& text) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "[%6.2f min] ", elapsed());
        std::cout << stamp << text << std::endl;
    };

    const std::string before = readAll(logPath);
    say("log before: " + visible(before));

    OrvEventObject stalled(OrvString("long.stall.event"));
    std::atomic<int> result{-2};
    std::thread waiter([&] { result = stalled.lock(INFINITE); });

    std::string last = before;
    const auto end = start + std::chrono::minutes(minutes);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const std::string now = readAll(logPath);
        if (now != last) {
            say("log now: " + visible(now));
            last = now;
        }
        if (result != -2) {
            say("the wait ended early");
            break;
        }
    }
    say("setting the event");
    stalled.unlock();
    waiter.join();
    say("lock(INFINITE) returned " + std::to_string(result.load()));

    const std::string final = readAll(logPath);
    say("log after: " + visible(final));

    const long slices = minutes / 10;
    const std::string expected = "OrvSyncObject: long.stall.event Count: " + std::to_string(slices - 1) + " timed out at: ";
    size_t lineEnd = final.find('\n');
    bool oneLine = lineEnd != std::string::npos && lineEnd + 1 == final.size();
    bool ok = result == 0 && slices >= 1 && oneLine && final.compare(0, expected.size(), expected) == 0 &&
              final.find(')') != std::string::npos;
    say(ok ? "PASS: the log holds the last report alone" : "FAIL: expected a single line starting \"" + expected + "\"");
    return ok ? 0 : 1;
}
