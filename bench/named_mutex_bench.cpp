// Named mutexes (Linux only) against their floor: a robust, recursive,
// process-shared pthread mutex in a page of shared memory made with
// shm_open, which is what a named mutex that survives its owner's death
// cannot do without. Each case runs the library and the floor side by side:
//   uncontended lock(INFINITE) + unlock through OrvNamedMutex, and
//   WaitForSingleObject(INFINITE) + ReleaseMutex on a named handle, against
//   pthread_mutex_lock + pthread_mutex_unlock;
//   two processes on one name, each taking it, adding one to a counter in
//   shared memory and letting go (this program started again as the second
//   process);
//   the creation and close of a fresh name, against shm_open, ftruncate,
//   mmap, the mutex's initialisation, munmap and shm_unlink;
//   the open and close of a name that another process holds, against
//   shm_open, mmap and munmap of an existing page.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <zarvo/zarvo.h>

#include "bench_api.h"

extern char** environ;

namespace {

constexpr size_t kPage = 4096;

// A name of this run alone, so that runs side by side do not meet.
std::string runName(const char* what) { return std::string("zarvo-bench-") + what + "-" + std::to_string(getpid()); }

// The floor's page: the mutex and what the contention cases share.
struct FloorPage {
    alignas(64) pthread_mutex_t mutex;
    alignas(64) std::atomic<int> ready;
    std::atomic<int> stop;
    long counter;
};

void initFloorMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

// Makes and maps a fresh floor page; null when it cannot.
FloorPage* createFloorPage(const std::string& name) {
    int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return nullptr;
    void* page = nullptr;
    if (ftruncate(fd, kPage) == 0) page = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (page == MAP_FAILED || !page) return nullptr;
    FloorPage* floor = static_cast<FloorPage*>(page);
    initFloorMutex(&floor->mutex);
    return floor;
}

FloorPage* openFloorPage(const std::string& name) {
    int fd = shm_open(("/" + name).c_str(), O_RDWR, 0);
    if (fd < 0) return nullptr;
    void* page = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return page == MAP_FAILED ? nullptr : static_cast<FloorPage*>(page);
}

void closeFloorPage(FloorPage* page) { munmap(page, kPage); }

// A fresh floor page for one case, unmapped and removed when the case ends;
// the case is skipped when it cannot be made.
class CasePage {
public:
    CasePage(benchmark::State& state, std::string pageName) : name(std::move(pageName)), page(createFloorPage(name)) {
        if (!page) state.SkipWithError("no shared page");
    }
    ~CasePage() {
        if (!page) return;
        closeFloorPage(page);
        shm_unlink(("/" + name).c_str());
    }
    CasePage(const CasePage&) = delete;
    CasePage& operator=(const CasePage&) = delete;
    FloorPage* get() const { return page; }
    const std::string name;

private:
    FloorPage* const page;
};

int lockFloor(FloorPage* page) {
    int result = pthread_mutex_lock(&page->mutex);
    if (result == EOWNERDEAD) pthread_mutex_consistent(&page->mutex);
    return result;
}

// The second process of the contention cases: this program again, told
// which mutex to take ("zarvo <name>" or "floor <name>") and where the
// shared page is. It takes the mutex as fast as it can until told to stop;
// "hold <name>" only holds the name until then.
const char* const kContenderFlag = "--named-mutex-contender";

int runContender(const char* kind, const char* mutexName, const char* pageName) {
    FloorPage* page = openFloorPage(pageName);
    if (!page) return 2;
    if (std::strcmp(kind, "hold") == 0) {
        OrvNamedMutex mutex{OrvString(mutexName)};
        page->ready.store(1, std::memory_order_release);
        while (!page->stop.load(std::memory_order_relaxed)) usleep(1000);
    } else if (std::strcmp(kind, "zarvo") == 0) {
        OrvNamedMutex mutex{OrvString(mutexName)};
        page->ready.store(1, std::memory_order_release);
        while (!page->stop.load(std::memory_order_relaxed)) {
            mutex.lock(INFINITE);
            ++page->counter;
            mutex.unlock();
        }
    } else {
        page->ready.store(1, std::memory_order_release);
        while (!page->stop.load(std::memory_order_relaxed)) {
            lockFloor(page);
            ++page->counter;
            pthread_mutex_unlock(&page->mutex);
        }
    }
    closeFloorPage(page);
    return 0;
}

// A contender process for the length of one case.
class Contender {
public:
    Contender(const char* kind, const std::string& mutexName, FloorPage* shared, const std::string& pageName)
        : page(shared) {
        page->ready.store(0);
        page->stop.store(0);
        std::string self = "/proc/self/exe";
        const char* argv[] = {self.c_str(), kContenderFlag, kind, mutexName.c_str(), pageName.c_str(), nullptr};
        if (posix_spawn(&child, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) child = 0;
        while (child && !page->ready.load(std::memory_order_acquire)) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) child = 0;
            sched_yield();
        }
    }
    ~Contender() {
        page->stop.store(1);
        if (child) waitpid(child, nullptr, 0);
    }
    bool running() const { return child != 0; }

private:
    FloorPage* page;
    pid_t child = 0;
};

void uncontendedLockZarvo(benchmark::State& state) {
    OrvNamedMutex mutex{OrvString(runName("lock").c_str())};
    for (auto _ : state) {
        int result = mutex.lock(INFINITE);
        benchmark::DoNotOptimize(result);
        mutex.unlock();
    }
}

void uncontendedWaitWin32(benchmark::State& state) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, runName("wait").c_str());
    for (auto _ : state) {
        DWORD result = WaitForSingleObject(mutex, INFINITE);
        benchmark::DoNotOptimize(result);
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
}

void uncontendedFloor(benchmark::State& state) {
    const CasePage made(state, runName("floor"));
    FloorPage* page = made.get();
    if (!page) return;
    for (auto _ : state) {
        int result = lockFloor(page);
        benchmark::DoNotOptimize(result);
        pthread_mutex_unlock(&page->mutex);
    }
}

// Both contention cases share a page for the counter and the contender's
// start and stop.
template <bool floorCase>
void contended(benchmark::State& state) {
    const CasePage made(state, runName(floorCase ? "contended-floor" : "contended-page"));
    FloorPage* page = made.get();
    if (!page) return;
    const std::string mutexName = runName("contended");
    {
        OrvNamedMutex mutex{OrvString(mutexName.c_str())};
        Contender contender(floorCase ? "floor" : "zarvo", mutexName, page, made.name);
        if (!contender.running()) {
            state.SkipWithError("no contender");
        } else if (floorCase) {
            for (auto _ : state) {
                lockFloor(page);
                ++page->counter;
                pthread_mutex_unlock(&page->mutex);
            }
        } else {
            for (auto _ : state) {
                mutex.lock(INFINITE);
                ++page->counter;
                mutex.unlock();
            }
        }
    }
}

void createCloseZarvo(benchmark::State& state) {
    const std::string base = runName("fresh");
    unsigned long serial = 0;
    for (auto _ : state) {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, (base + "-" + std::to_string(serial++)).c_str());
        benchmark::DoNotOptimize(mutex);
        CloseHandle(mutex);
    }
}

void createCloseFloor(benchmark::State& state) {
    const std::string base = runName("fresh-floor");
    unsigned long serial = 0;
    for (auto _ : state) {
        const std::string name = base + "-" + std::to_string(serial++);
        FloorPage* page = createFloorPage(name);
        benchmark::DoNotOptimize(page);
        if (page) closeFloorPage(page);
        shm_unlink(("/" + name).c_str());
    }
}

void openHeldZarvo(benchmark::State& state) {
    const CasePage made(state, runName("held-page"));
    if (!made.get()) return;
    const std::string mutexName = runName("held");
    {
        Contender holder("hold", mutexName, made.get(), made.name);
        if (!holder.running()) {
            state.SkipWithError("no holder");
        } else {
            for (auto _ : state) {
                HANDLE mutex = CreateMutexA(nullptr, FALSE, mutexName.c_str());
                benchmark::DoNotOptimize(mutex);
                CloseHandle(mutex);
            }
        }
    }
}

void openHeldFloor(benchmark::State& state) {
    const CasePage held(state, runName("held-floor"));
    if (!held.get()) return;
    for (auto _ : state) {
        FloorPage* page = openFloorPage(held.name);
        benchmark::DoNotOptimize(page);
        if (page) closeFloorPage(page);
    }
}

}  // namespace

BENCHMARK(uncontendedLockZarvo)->Name("named_mutex_lock_unlock/zarvo");
BENCHMARK(uncontendedFloor)->Name("named_mutex_lock_unlock/floor");
BENCHMARK(uncontendedWaitWin32)->Name("named_mutex_wait_release/zarvo");
BENCHMARK(uncontendedFloor)->Name("named_mutex_wait_release/floor");
BENCHMARK(contended<false>)->Name("named_mutex_two_processes/zarvo")->UseRealTime();
BENCHMARK(contended<true>)->Name("named_mutex_two_processes/floor")->UseRealTime();
BENCHMARK(createCloseZarvo)->Name("named_mutex_create_close/zarvo");
BENCHMARK(createCloseFloor)->Name("named_mutex_create_close/floor");
BENCHMARK(openHeldZarvo)->Name("named_mutex_open_held_close/zarvo");
BENCHMARK(openHeldFloor)->Name("named_mutex_open_held_close/floor");

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], kContenderFlag) == 0) return runContender(argv[2], argv[3], argv[4]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
