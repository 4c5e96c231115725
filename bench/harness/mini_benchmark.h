// A small stand-in for the part of Google Benchmark that our benchmark
// programs use, for targets where that library is not available (the
// mingw-w64 build). The benchmark sources are written against Google
// Benchmark's interface and compile unchanged against this header.
//
// What it offers: State with the range-for loop, range(), threads(),
// thread_index(), iterations(), SkipWithError(), SetIterationTime();
// DoNotOptimize and ClobberMemory; BENCHMARK(fn) with Arg, Threads,
// UseRealTime, UseManualTime and Name;
// BENCHMARK_MAIN. Command line: --benchmark_filter (alternatives with |,
// anchors ^ and $, . and *), --benchmark_min_time,
// --benchmark_repetitions, --benchmark_out, --benchmark_out_format (json),
// --benchmark_format (console or json), --benchmark_list_tests and
// --benchmark_enable_random_interleaving (repetitions then run in rounds,
// each round every benchmark once in a shuffled order). The JSON it writes
// has the fields of Google Benchmark's that our report reads, with the same
// meaning: real_time is
// wall time per iteration summed over the threads, so a figure of a
// multi-threaded run is the inverse of its throughput.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace benchmark {

using IterationCount = std::int64_t;

namespace internal {
class ThreadGate;
}

class State {
public:
    struct [[maybe_unused]] Value {};
    class Iterator {
    public:
        Iterator() : state(nullptr), left(0) {}
        explicit Iterator(State* s) : state(s), left(s->maxIterations) {}
        Value operator*() const { return Value(); }
        Iterator& operator++() {
            --left;
            return *this;
        }
        bool operator!=(const Iterator&) {
            if (left > 0) return true;
            state->finish();
            return false;
        }

    private:
        State* state;
        IterationCount left;
    };

    Iterator begin();
    Iterator end() { return Iterator(); }

    std::int64_t range(std::size_t index = 0) const;
    int threads() const { return threadCount; }
    int thread_index() const { return threadIndex; }
    IterationCount iterations() const { return maxIterations; }
    // Ends the run before or instead of its loop; the result is reported
    // as an error and left out of every figure.
    void SkipWithError(const char* message);
    bool error_occurred() const { return errorOccurred; }
    // With UseManualTime: the time of the current iteration, which the
    // benchmark measured itself; the figure is the sum of these.
    void SetIterationTime(double seconds) { manualSeconds += seconds; }

    State(IterationCount iterations, const std::vector<std::int64_t>& args, int threadIndex, int threadCount,
          internal::ThreadGate* gate);

    double elapsedSeconds() const { return elapsed; }
    double manualElapsedSeconds() const { return manualSeconds; }
    const std::string& errorMessage() const { return message; }

private:
    void finish();

    IterationCount maxIterations;
    std::vector<std::int64_t> args;
    int threadIndex;
    int threadCount;
    internal::ThreadGate* gate;
    bool started;
    bool finished;
    bool errorOccurred;
    std::string message;
    std::int64_t startTicks;
    double elapsed;
    double manualSeconds = 0.0;
};

template <class T>
inline __attribute__((always_inline)) void DoNotOptimize(T const& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}

template <class T>
inline __attribute__((always_inline)) void DoNotOptimize(T& value) {
    asm volatile("" : "+m,r"(value) : : "memory");
}

inline __attribute__((always_inline)) void ClobberMemory() { asm volatile("" : : : "memory"); }

using Function = void (*)(State&);

class Benchmark {
public:
    Benchmark(const std::string& name, Function body);
    Benchmark* Arg(std::int64_t value);
    Benchmark* Threads(int count);
    Benchmark* UseRealTime();
    Benchmark* UseManualTime();
    Benchmark* Name(const std::string& name);

    const std::string& name() const { return benchmarkName; }
    Function function() const { return benchmarkFunction; }
    const std::vector<std::int64_t>& argList() const { return args; }
    const std::vector<int>& threadList() const { return threadCounts; }
    bool realTime() const { return useRealTime; }
    bool manualTime() const { return useManualTime; }

private:
    std::string benchmarkName;
    Function benchmarkFunction;
    std::vector<std::int64_t> args;
    std::vector<int> threadCounts;
    bool useRealTime;
    bool useManualTime = false;
};

Benchmark* RegisterBenchmark(const char* name, Function function);
void Initialize(int* argc, char** argv);
std::size_t RunSpecifiedBenchmarks();
void Shutdown();

}  // namespace benchmark

#define ZARVO_MINI_BENCH_CONCAT2(a, b) a##b
#define ZARVO_MINI_BENCH_CONCAT(a, b) ZARVO_MINI_BENCH_CONCAT2(a, b)
#define BENCHMARK(fn)                                                                        \
    [[maybe_unused]] static ::benchmark::Benchmark* ZARVO_MINI_BENCH_CONCAT(miniBench_, __LINE__) = \
        ::benchmark::RegisterBenchmark(#fn, fn)
#define BENCHMARK_MAIN()                          \
    int main(int argc, char** argv) {             \
        ::benchmark::Initialize(&argc, argv);     \
        ::benchmark::RunSpecifiedBenchmarks();    \
        ::benchmark::Shutdown();                  \
        return 0;                                 \
    }                                             \
    static_assert(true, "")
