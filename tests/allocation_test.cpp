// The waits and releases of the library allocate nothing, lockMultiple
// included, as long as its array fits a wait: the program replaces the global
// operator new and delete with counting ones and counts what the calling
// thread allocates around each operation.
//
// Linux only: the Windows DLL allocates through the C++ run-time linked into
// it, which this program's replacement never sees (support header).
#include <zarvo/zarvo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "support/allocation_visibility.h"

namespace {

// Only allocations of a thread that asked for counting are counted, so that
// the test framework and other threads do not disturb the figures.
thread_local bool countingHere = false;
thread_local std::size_t allocationsHere = 0;
thread_local std::size_t largestHere = 0;
// Blocks allocated and not yet freed, by every thread.
std::atomic<long long> liveBlocks{0};

void* allocate(std::size_t size) {
    if (countingHere) {
        ++allocationsHere;
        if (size > largestHere) largestHere = size;
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block) liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    if (countingHere) {
        ++allocationsHere;
        if (size > largestHere) largestHere = size;
    }
    // Over-allocates and keeps the start of the block just below the
    // aligned address, where the aligned delete finds it.
    std::size_t align = static_cast<std::size_t>(alignment);
    void* raw = std::malloc(size + align + sizeof(void*));
    if (!raw) return nullptr;
    liveBlocks.fetch_add(1, std::memory_order_relaxed);
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    void** aligned = reinterpret_cast<void**>((start + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1));
    aligned[-1] = raw;
    return aligned;
}

void releaseAligned(void* p) {
    if (!p) return;
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(static_cast<void**>(p)[-1]);
}

// Out of line, so that the compiler does not pair a new-expression it sees
// with the free() it would inline here and warn of a mismatch.
[[gnu::noinline]] void release(void* p) {
    if (p) liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = allocateAligned(size, alignment)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (void* p = allocateAligned(size, alignment)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { releaseAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { releaseAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { releaseAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { releaseAligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned(p); }

namespace {

struct Counted {
    std::size_t allocations;
    std::size_t largest;
};

// Runs the operation with counting on for this thread.
Counted count(const std::function<void()>& operation) {
    allocationsHere = 0;
    largestHere = 0;
    countingHere = true;
    operation();
    countingHere = false;
    return Counted{allocationsHere, largestHere};
}

class Allocation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zarvo_test::kLibraryAllocationsVisible)
            GTEST_SKIP() << "the library's allocations are not visible to this program on this back end";
    }
};

struct Case {
    const char* label;
    std::function<void()> operation;
};

// Each operation runs once uncounted first: a thread's first wait may set up
// state that lives as long as the thread, which is not a cost of the wait.
void expectNoAllocation(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        c.operation();
        Counted counted = count([&] {
            for (int i = 0; i < 100; ++i) c.operation();
        });
        EXPECT_EQ(0u, counted.allocations) << c.label;
    }
}

std::vector<Case> lockAndReleaseCases(OrvMutex& mutex, OrvCriticalSection& section, OrvEventObject& event,
                                      OrvManualEventObject& manual, OrvSemaphore& semaphore) {
    return {
        {"mutex lock(0) and unlock", [&] {
             EXPECT_EQ(0, mutex.lock(0));
             EXPECT_NE(0, mutex.unlock());
         }},
        {"mutex lock(1000) and unlock, recursive", [&] {
             EXPECT_EQ(0, mutex.lock(1000));
             EXPECT_EQ(0, mutex.lock(1000));
             mutex.unlock();
             mutex.unlock();
         }},
        {"mutex lock(INFINITE), the watched wait", [&] {
             EXPECT_EQ(0, mutex.lock(INFINITE));
             mutex.unlock();
         }},
        {"critical section enter and leave", [&] {
             section.enterSection();
             section.leaveSection();
         }},
        {"guard scope on a mutex and on a section", [&] {
             OrvGuard onMutex(mutex);
             OrvGuard onSection(section);
         }},
        {"auto-reset event set, then a wait that takes it", [&] {
             event.unlock();
             EXPECT_EQ(0, event.lock(1000));
         }},
        {"wait on an unset event that times out at once", [&] {
             EXPECT_EQ(static_cast<int>(WAIT_TIMEOUT), event.lock(0));
         }},
        {"manual-reset event set, wait, reset", [&] {
             manual.unlock();
             EXPECT_EQ(0, manual.lock(INFINITE));
             manual.resetEvent();
         }},
        {"semaphore release and take", [&] {
             EXPECT_NE(0, semaphore.unlock());
             EXPECT_EQ(0, semaphore.lock(1000));
         }},
    };
}

TEST_F(Allocation, LocksReleasesAndUncontendedWaitsAllocateNothing) {
    OrvMutex mutex;
    OrvCriticalSection section;
    OrvEventObject event;
    OrvManualEventObject manual;
    OrvSemaphore semaphore(0, 4);
    expectNoAllocation(lockAndReleaseCases(mutex, section, event, manual, semaphore));

    // The same on a thread that did not create the objects.
    std::thread other([&] { expectNoAllocation(lockAndReleaseCases(mutex, section, event, manual, semaphore)); });
    other.join();
}

TEST_F(Allocation, LockMultipleAllocatesNothingForTheHandlesOfAWait) {
    for (int size : {1, 2, 8, 64}) {
        std::vector<std::unique_ptr<OrvManualEventObject>> events;
        std::vector<OrvSyncObject*> objects;
        for (int i = 0; i < size; ++i) {
            events.emplace_back(new OrvManualEventObject(i == size - 1 ? 1 : 0));
            objects.push_back(events.back().get());
        }
        const int last = size - 1;
        ASSERT_EQ(last, OrvSyncObject::lockMultiple(objects.data(), size, 0, 0));

        struct Wait {
            const char* label;
            int waitAll;
            DWORD timeout;
            int expected;
        };
        const Wait waits[] = {
            {"wait-any, the last set", 0, INFINITE, last},
            {"wait-all, one timing out", 1, 0, size == 1 ? 0 : static_cast<int>(WAIT_TIMEOUT)},
        };
        for (const Wait& w : waits) {
            int result = -2;
            Counted counted = count([&] { result = OrvSyncObject::lockMultiple(objects.data(), size, w.waitAll, w.timeout); });
            EXPECT_EQ(w.expected, result) << w.label << ", " << size;
            EXPECT_EQ(0u, counted.allocations) << w.label << ", " << size;
        }

        // A refused wait (a null entry) allocates nothing either.
        objects[0] = nullptr;
        Counted refused = count([&] { EXPECT_EQ(-1, OrvSyncObject::lockMultiple(objects.data(), size, 0, 0)); });
        EXPECT_EQ(0u, refused.allocations) << size;
    }
}

// A mutex whose last handle is closed while a thread owns it goes with the
// handle, as on Windows: what many such closes leave behind stays flat,
// whether the owner closes it, drops it with its OrvMutex, or another thread
// closes it (the owner frees that one when it next takes a mutex while it
// owns another, as it owns the orphan).
TEST_F(Allocation, OwnedMutexesGoWithTheirLastHandle) {
    OrvEventObject closeNow;
    OrvEventObject closed;
    std::atomic<HANDLE> handed{nullptr};
    std::atomic<bool> finished{false};
    std::thread closer([&] {
        for (;;) {
            closeNow.lock(INFINITE);
            if (finished.load()) return;
            EXPECT_TRUE(CloseHandle(handed.load()));
            closed.unlock();
        }
    });
    struct Cycle {
        const char* label;
        int times;
        std::function<void()> run;
    };
    const Cycle cycles[] = {
        {"closed by its owner", 1000000, [] {
             HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
             ASSERT_NE(nullptr, mutex);
             EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
             EXPECT_TRUE(CloseHandle(mutex));
         }},
        {"dropped with its OrvMutex while locked", 200000, [] {
             OrvMutex mutex;
             EXPECT_EQ(0, mutex.lock(0));
         }},
        {"closed by another thread while owned", 20000, [&] {
             HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
             ASSERT_NE(nullptr, mutex);
             handed.store(mutex);
             closeNow.unlock();
             EXPECT_EQ(0, closed.lock(INFINITE));
         }},
    };
    for (const Cycle& cycle : cycles) {
        for (int i = 0; i < 1000; ++i) cycle.run();
        const long long before = liveBlocks.load();
        for (int i = 0; i < cycle.times; ++i) cycle.run();
        // Another mutex taken may let the owner free the orphans left.
        OrvMutex last;
        EXPECT_EQ(0, last.lock(0));
        last.unlock();
        EXPECT_LT(liveBlocks.load() - before, 1000) << cycle.label;
    }
    finished.store(true);
    closeNow.unlock();
    closer.join();
}

}  // namespace
