#include "mini_benchmark.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace benchmark {

namespace internal {

// Lets the threads of one run start their loops together, as Google
// Benchmark does, so that a contended figure measures contention and not
// thread start-up.
class ThreadGate {
public:
    explicit ThreadGate(int count) : waiting(count) {}
    void arrive() {
        std::unique_lock<std::mutex> hold(lock);
        if (--waiting <= 0) {
            opened.notify_all();
            return;
        }
        opened.wait(hold, [this] { return waiting <= 0; });
    }

private:
    std::mutex lock;
    std::condition_variable opened;
    int waiting;
};

namespace {

std::int64_t nowTicks() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Options {
    std::string filter = ".";
    double minTime = 0.5;
    int repetitions = 1;
    std::string outPath;
    bool consoleJson = false;
    bool interleave = false;
    bool list = false;
};

Options& options() {
    static Options instance;
    return instance;
}

std::vector<std::unique_ptr<Benchmark>>& registry() {
    static std::vector<std::unique_ptr<Benchmark>> instance;
    return instance;
}

// One benchmark with one argument and one thread count, as Google Benchmark
// names it: the name, "/<arg>", "/real_time" or "/manual_time", "/threads:<n>".
struct Instance {
    const Benchmark* benchmark;
    std::vector<std::int64_t> args;
    int threads;
    std::string name;
    IterationCount iterations = 0;
};

struct Result {
    const Instance* instance;
    int repetition;
    IterationCount iterations;
    double nanosecondsPerIteration;
    bool error;
    std::string message;
};

struct RunOutcome {
    double seconds;
    bool error;
    std::string message;
};

RunOutcome runOnce(const Instance& instance, IterationCount iterations) {
    ThreadGate gate(instance.threads);
    std::vector<std::unique_ptr<State>> states;
    for (int i = 0; i < instance.threads; ++i) {
        states.emplace_back(new State(iterations, instance.args, i, instance.threads, &gate));
    }
    auto body = [&](int index) { instance.benchmark->function()(*states[static_cast<std::size_t>(index)]); };
    std::vector<std::thread> workers;
    for (int i = 1; i < instance.threads; ++i) workers.emplace_back(body, i);
    body(0);
    for (auto& worker : workers) worker.join();

    RunOutcome outcome{0.0, false, std::string()};
    for (auto& state : states) {
        outcome.seconds +=
            instance.benchmark->manualTime() ? state->manualElapsedSeconds() : state->elapsedSeconds();
        if (state->error_occurred() && !outcome.error) {
            outcome.error = true;
            outcome.message = state->errorMessage();
        }
    }
    outcome.seconds /= instance.threads;
    return outcome;
}

// Grows the iteration count as Google Benchmark does until one run lasts
// the minimum time; later repetitions reuse the count.
Result measure(Instance& instance, int repetition) {
    if (instance.iterations == 0) {
        IterationCount iterations = 1;
        for (;;) {
            RunOutcome outcome = runOnce(instance, iterations);
            if (outcome.error) return Result{&instance, repetition, iterations, 0.0, true, outcome.message};
            if (outcome.seconds >= options().minTime || iterations >= 1000000000) {
                instance.iterations = iterations;
                double perIteration = outcome.seconds * 1e9 / static_cast<double>(iterations * instance.threads);
                return Result{&instance, repetition, iterations * instance.threads, perIteration, false, {}};
            }
            double factor = outcome.seconds <= options().minTime / 100 ? 10.0
                                                                        : options().minTime * 1.4 / outcome.seconds;
            factor = std::min(factor, 10.0);
            IterationCount next = static_cast<IterationCount>(static_cast<double>(iterations) * factor);
            iterations = std::max(next, iterations + 1);
        }
    }
    RunOutcome outcome = runOnce(instance, instance.iterations);
    if (outcome.error) return Result{&instance, repetition, instance.iterations, 0.0, true, outcome.message};
    double perIteration =
        outcome.seconds * 1e9 / static_cast<double>(instance.iterations * instance.threads);
    return Result{&instance, repetition, instance.iterations * instance.threads, perIteration, false, {}};
}

std::string jsonEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
            out += buffer;
        } else {
            out += c;
        }
    }
    return out;
}

std::string toJson(const std::vector<Result>& results, const char* executable) {
    std::ostringstream out;
    char date[64] = "";
    std::time_t now = std::time(nullptr);
    if (const std::tm* local = std::localtime(&now)) std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", local);
    out << "{\n  \"context\": {\n";
    out << "    \"date\": \"" << date << "\",\n";
    out << "    \"executable\": \"" << jsonEscape(executable) << "\",\n";
    out << "    \"num_cpus\": " << std::thread::hardware_concurrency() << ",\n";
    out << "    \"harness\": \"mini_benchmark\"\n  },\n  \"benchmarks\": [\n";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        out << "    {\n";
        out << "      \"name\": \"" << jsonEscape(r.instance->name) << "\",\n";
        out << "      \"run_name\": \"" << jsonEscape(r.instance->name) << "\",\n";
        out << "      \"run_type\": \"iteration\",\n";
        out << "      \"repetitions\": " << options().repetitions << ",\n";
        out << "      \"repetition_index\": " << r.repetition << ",\n";
        out << "      \"threads\": " << r.instance->threads << ",\n";
        if (r.error) {
            out << "      \"error_occurred\": true,\n";
            out << "      \"error_message\": \"" << jsonEscape(r.message) << "\",\n";
        }
        out << "      \"iterations\": " << r.iterations << ",\n";
        char figure[64];
        std::snprintf(figure, sizeof figure, "%.6e", r.nanosecondsPerIteration);
        out << "      \"real_time\": " << figure << ",\n";
        out << "      \"cpu_time\": " << figure << ",\n";
        out << "      \"time_unit\": \"ns\"\n";
        out << "    }" << (i + 1 < results.size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
    return out.str();
}

// The filter is a small regular expression: alternatives separated by |,
// each with ^ and $ anchors, . for any character and * for repetition of
// the character before it (the matcher of Kernighan and Pike).
bool matchHere(const char* pattern, const char* text);

bool matchStar(char c, const char* pattern, const char* text) {
    do {
        if (matchHere(pattern, text)) return true;
    } while (*text != '\0' && (*text++ == c || c == '.'));
    return false;
}

bool matchHere(const char* pattern, const char* text) {
    if (pattern[0] == '\0') return true;
    if (pattern[1] == '*') return matchStar(pattern[0], pattern + 2, text);
    if (pattern[0] == '$' && pattern[1] == '\0') return *text == '\0';
    if (*text != '\0' && (pattern[0] == '.' || pattern[0] == *text)) return matchHere(pattern + 1, text + 1);
    return false;
}

bool matchOne(const std::string& pattern, const std::string& text) {
    if (!pattern.empty() && pattern[0] == '^') return matchHere(pattern.c_str() + 1, text.c_str());
    const char* at = text.c_str();
    do {
        if (matchHere(pattern.c_str(), at)) return true;
    } while (*at++ != '\0');
    return false;
}

bool filterMatches(const std::string& filter, const std::string& name) {
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = filter.find('|', start);
        if (matchOne(filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start), name))
            return true;
        if (bar == std::string::npos) return false;
        start = bar + 1;
    }
}

bool takeFlag(const char* arg, const char* flag, std::string& value) {
    std::size_t length = std::strlen(flag);
    if (std::strncmp(arg, flag, length) != 0 || arg[length] != '=') return false;
    value = arg + length + 1;
    return true;
}

const char* executableName = "";

}  // namespace
}  // namespace internal

State::State(IterationCount iterations, const std::vector<std::int64_t>& arguments, int index, int count,
             internal::ThreadGate* threadGate)
    : maxIterations(iterations),
      args(arguments),
      threadIndex(index),
      threadCount(count),
      gate(threadGate),
      started(false),
      finished(false),
      errorOccurred(false),
      startTicks(0),
      elapsed(0.0) {}

State::Iterator State::begin() {
    if (!started) {
        started = true;
        gate->arrive();
        startTicks = internal::nowTicks();
    }
    if (errorOccurred) maxIterations = 0;
    return Iterator(this);
}

void State::finish() {
    if (finished) return;
    finished = true;
    elapsed = static_cast<double>(internal::nowTicks() - startTicks) / 1e9;
}

std::int64_t State::range(std::size_t index) const {
    return index < args.size() ? args[index] : 0;
}

void State::SkipWithError(const char* text) {
    errorOccurred = true;
    message = text ? text : "";
    maxIterations = 0;
}

Benchmark::Benchmark(const std::string& name, Function body)
    : benchmarkName(name), benchmarkFunction(body), useRealTime(false) {}

Benchmark* Benchmark::Arg(std::int64_t value) {
    args.push_back(value);
    return this;
}

Benchmark* Benchmark::Threads(int count) {
    threadCounts.push_back(count);
    return this;
}

Benchmark* Benchmark::UseRealTime() {
    useRealTime = true;
    return this;
}

Benchmark* Benchmark::UseManualTime() {
    useManualTime = true;
    return this;
}

Benchmark* Benchmark::Name(const std::string& name) {
    benchmarkName = name;
    return this;
}

Benchmark* RegisterBenchmark(const char* name, Function function) {
    internal::registry().emplace_back(new Benchmark(name, function));
    return internal::registry().back().get();
}

void Initialize(int* argc, char** argv) {
    using internal::options;
    using internal::takeFlag;
    internal::executableName = *argc > 0 ? argv[0] : "";
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        std::string value;
        if (takeFlag(argv[i], "--benchmark_filter", value)) {
            options().filter = value;
        } else if (takeFlag(argv[i], "--benchmark_min_time", value)) {
            options().minTime = std::max(0.0, std::atof(value.c_str()));
        } else if (takeFlag(argv[i], "--benchmark_repetitions", value)) {
            options().repetitions = std::max(1, std::atoi(value.c_str()));
        } else if (takeFlag(argv[i], "--benchmark_out", value)) {
            options().outPath = value;
        } else if (takeFlag(argv[i], "--benchmark_out_format", value)) {
            if (value != "json") std::cerr << "mini_benchmark: only json output files are written\n";
        } else if (takeFlag(argv[i], "--benchmark_format", value)) {
            options().consoleJson = value == "json";
        } else if (takeFlag(argv[i], "--benchmark_enable_random_interleaving", value)) {
            options().interleave = value == "true" || value == "1";
        } else if (std::strcmp(argv[i], "--benchmark_list_tests") == 0 ||
                   takeFlag(argv[i], "--benchmark_list_tests", value)) {
            options().list = value.empty() || value == "true" || value == "1";
        } else if (std::strncmp(argv[i], "--benchmark_", 12) == 0) {
            std::cerr << "mini_benchmark: ignoring " << argv[i] << "\n";
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
}

std::size_t RunSpecifiedBenchmarks() {
    using namespace internal;
    std::vector<Instance> instances;
    for (const auto& benchmark : registry()) {
        std::vector<std::int64_t> argValues = benchmark->argList();
        bool hasArg = !argValues.empty();
        if (!hasArg) argValues.push_back(0);
        std::vector<int> threadCounts = benchmark->threadList();
        bool hasThreads = !threadCounts.empty();
        if (!hasThreads) threadCounts.push_back(1);
        for (std::int64_t arg : argValues) {
            for (int threads : threadCounts) {
                Instance instance;
                instance.benchmark = benchmark.get();
                if (hasArg) instance.args.push_back(arg);
                instance.threads = std::max(1, threads);
                instance.name = benchmark->name();
                if (hasArg) instance.name += "/" + std::to_string(arg);
                if (benchmark->manualTime()) {
                    instance.name += "/manual_time";
                } else if (benchmark->realTime()) {
                    instance.name += "/real_time";
                }
                if (hasThreads) instance.name += "/threads:" + std::to_string(instance.threads);
                if (filterMatches(options().filter, instance.name)) instances.push_back(instance);
            }
        }
    }
    if (options().list) {
        for (const auto& instance : instances) std::cout << instance.name << "\n";
        return instances.size();
    }

    std::vector<Result> results;
    auto report = [&](const Result& r) {
        results.push_back(r);
        if (options().consoleJson) return;
        if (r.error) {
            std::printf("%-60s ERROR: %s\n", r.instance->name.c_str(), r.message.c_str());
        } else {
            std::printf("%-60s %14.1f ns %14lld\n", r.instance->name.c_str(), r.nanosecondsPerIteration,
                        static_cast<long long>(r.iterations));
        }
        std::fflush(stdout);
    };
    int repetitions = options().repetitions;
    if (options().interleave) {
        // Each round runs every case once, in an order drawn afresh: in a
        // fixed order each case would always follow the same one and inherit
        // what it leaves behind (under Wine, a case that does not call the
        // server makes the next one that does slower by a sixth), which
        // biases a pair of cases measured against each other. A fixed seed
        // would freeze one such bias into every run, so each run draws its
        // own.
        std::vector<Instance*> order;
        for (auto& instance : instances) order.push_back(&instance);
        std::mt19937 draw(std::random_device{}());
        for (int rep = 0; rep < repetitions; ++rep) {
            std::shuffle(order.begin(), order.end(), draw);
            for (Instance* instance : order) report(measure(*instance, rep));
        }
    } else {
        for (auto& instance : instances)
            for (int rep = 0; rep < repetitions; ++rep) report(measure(instance, rep));
    }

    std::string json = toJson(results, executableName);
    if (options().consoleJson) std::cout << json;
    if (!options().outPath.empty()) {
        std::ofstream file(options().outPath, std::ios::binary);
        file << json;
        if (!file) std::cerr << "mini_benchmark: cannot write " << options().outPath << "\n";
    }
    return instances.size();
}

void Shutdown() {}

}  // namespace benchmark
