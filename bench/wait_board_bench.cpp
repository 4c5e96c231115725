// The wait board's costs: the deadlock check's reading of a layered wait
// graph of 60 threads without a cycle (getWaitReport, time per report), and
// the eager check (ZARVO_DEADLOCK_CHECK=1) under churn, against the same
// churn without it, and with 20,000 files of another user planted under
// board names against none. The eager setting is read once per process, so
// each churn run is a child process of this program, and the time of its
// fixed work is the iteration's (manual timing).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zarvo/zarvo.h>

#include "bench_api.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kChurnFlag = "--churn-child";
constexpr int kChurnThreads = 16;
constexpr int kChurnMutexes = 8;
constexpr long kChurnOperations = 20000;  // per thread

// One churn run: 16 threads take two of 8 mutexes in order, so that a
// thread that sleeps for the second owns the first (the eager check looks
// then), every fourth operation passes a semaphore of 4 units and sets an
// event while it holds them, and every eighth signals a condition. Named
// mutexes in place of the private ones with `named`. Prints the time of
// the whole run in nanoseconds.
int runChurn(bool named) {
    std::vector<OrvSyncObject*> mutexes;
    const std::string stem = "zarvo-bench-churn-" + std::to_string(getpid()) + "-";
    for (int i = 0; i < kChurnMutexes; ++i) {
        if (named) {
            mutexes.push_back(new OrvNamedMutex(OrvString((stem + std::to_string(i)).c_str())));
        } else {
            mutexes.push_back(new OrvMutex(OrvString(("churn." + std::to_string(i)).c_str())));
        }
    }
    OrvSemaphore units(4, 4, OrvString("churn.units"));
    OrvEventObject done(OrvString("churn.done"));
    OrvCondition changed;
    std::atomic<long> total{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kChurnThreads; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t) + 1);
            for (long op = 0; op < kChurnOperations; ++op) {
                int a = static_cast<int>(random() % kChurnMutexes);
                int b = static_cast<int>(random() % kChurnMutexes);
                if (a == b) b = (a + 1) % kChurnMutexes;
                if (a > b) std::swap(a, b);
                mutexes[static_cast<size_t>(a)]->lock(INFINITE);
                mutexes[static_cast<size_t>(b)]->lock(INFINITE);
                if (op % 4 == 0) {
                    units.lock(INFINITE);
                    done.signal();
                    units.unlock();
                }
                if (op % 8 == 0) changed.signal();
                total.fetch_add(1, std::memory_order_relaxed);
                mutexes[static_cast<size_t>(b)]->unlock();
                mutexes[static_cast<size_t>(a)]->unlock();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    std::printf("%.0f %ld\n", ns, total.load());
    for (OrvSyncObject* mutex : mutexes) delete mutex;
    return 0;
}

std::string selfPath() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

// Runs a churn child; the time of its run in seconds, or < 0.
double churnChild(bool eager, bool named) {
    int out[2];
    if (pipe(out) != 0) return -1;
    const std::string self = selfPath();
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (eager) {
            setenv("ZARVO_DEADLOCK_CHECK", "1", 1);
        } else {
            unsetenv("ZARVO_DEADLOCK_CHECK");
        }
        execl(self.c_str(), self.c_str(), kChurnFlag, named ? "named" : "private", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char text[64] = {};
    const ssize_t length = read(out[0], text, sizeof text - 1);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (length <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::atof(text) * 1e-9;
}

// 20,000 files named as boards of processes that do not exist, given to
// another user where this process may (it runs as root in CI); removed at
// the end.
class PlantedNames {
public:
    PlantedNames() {
        const std::string prefix = "/dev/shm/zarvo-" + std::to_string(geteuid()) + "-waits-";
        for (int i = 0; i < 20000; ++i) {
            char tail[48];
            std::snprintf(tail, sizeof tail, "%d-%016x", 4000000 + i, i);
            const std::string file = prefix + tail;
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0) continue;
            if (fchown(fd, 4242, 4242) != 0) foreign = false;
            close(fd);
            files.push_back(file);
        }
    }
    ~PlantedNames() {
        for (const std::string& file : files) unlink(file.c_str());
    }
    PlantedNames(const PlantedNames&) = delete;
    PlantedNames& operator=(const PlantedNames&) = delete;
    bool foreign = true;

private:
    std::vector<std::string> files;
};

void churn(benchmark::State& state, bool eager, bool named, bool planted) {
    std::unique_ptr<PlantedNames> names(planted ? new PlantedNames : nullptr);
    for (auto _ : state) {
        const double seconds = churnChild(eager, named);
        if (seconds < 0) {
            state.SkipWithError("the churn child failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

void eagerOff(benchmark::State& state) { churn(state, false, false, false); }
void eagerOn(benchmark::State& state) { churn(state, true, false, false); }
void eagerNamed(benchmark::State& state) { churn(state, true, true, false); }
void eagerNamedPlanted(benchmark::State& state) { churn(state, true, true, true); }

// Layers of four threads, each owning its mutex and waiting for all four
// of the layer below; the bottom layer waits for an event that is set at
// the end. No cycle, and 4^14 paths from the top.
void layeredReport(benchmark::State& state) {
    constexpr int kWidth = 4, kLayers = 15;
    std::vector<OrvMutex*> mutexes;
    for (int i = 0; i < kWidth * kLayers; ++i) mutexes.push_back(new OrvMutex(OrvString("layer.mutex")));
    OrvManualEventObject release(0, OrvString("layer.release"));
    std::atomic<int> holding{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWidth * kLayers; ++i) {
        threads.emplace_back([&, i] {
            mutexes[static_cast<size_t>(i)]->lock(INFINITE);
            // Every thread holds its own before any waits for those below.
            holding.fetch_add(1);
            while (holding.load() < kWidth * kLayers) std::this_thread::yield();
            const int layer = i / kWidth;
            if (layer + 1 < kLayers) {
                OrvSyncObject* below[kWidth];
                for (int j = 0; j < kWidth; ++j) below[j] = mutexes[static_cast<size_t>((layer + 1) * kWidth + j)];
                OrvSyncObject::lockMultiple(below, kWidth, 1, INFINITE);
                for (int j = 0; j < kWidth; ++j) below[j]->unlock();
            } else {
                release.lock(INFINITE);
            }
            mutexes[static_cast<size_t>(i)]->unlock();
        });
    }
    // Every wait on the board (each goes there after its first tenth of a
    // second) before the reports are timed.
    for (int tries = 0; tries < 1500; ++tries) {
        const std::string report = static_cast<const char*>(OrvSyncObject::getWaitReport());
        size_t lines = 0;
        for (size_t at = report.find(" all "); at != std::string::npos; at = report.find(" all ", at + 1)) ++lines;
        if (holding.load() == kWidth * kLayers && lines >= static_cast<size_t>(kWidth * kWidth * (kLayers - 1)))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto _ : state) benchmark::DoNotOptimize(OrvSyncObject::getWaitReport());
    release.signal();
    for (std::thread& thread : threads) thread.join();
    for (OrvMutex* mutex : mutexes) delete mutex;
}

}  // namespace

BENCHMARK(eagerOff)->Name("eager_churn/off")->UseManualTime();
BENCHMARK(eagerOn)->Name("eager_churn/on")->UseManualTime();
BENCHMARK(eagerNamed)->Name("eager_named_churn/on")->UseManualTime();
BENCHMARK(eagerNamedPlanted)->Name("eager_named_churn/planted")->UseManualTime();
BENCHMARK(layeredReport)->Name("layered_report/60")->UseRealTime();

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kChurnFlag) == 0) return runChurn(std::strcmp(argv[2], "named") == 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
