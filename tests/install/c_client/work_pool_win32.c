/* The Win32 implementation of work_pool.h. */
#include <windows.h>
#include <process.h>

#include <stdlib.h>

#include "work_pool.h"

#define MAX_WORKERS 16

typedef DWORD_PTR(WINAPI* SetAffinityProc)(HANDLE thread, DWORD_PTR mask);

typedef struct Worker {
    WorkPool* pool;
    HANDLE thread;
    HANDLE go; /* auto-reset: a block is waiting for this worker */
    unsigned index;
    KAFFINITY affinity;
} Worker;

struct WorkPool {
    Worker workers[MAX_WORKERS];
    unsigned count;
    HANDLE stop;      /* manual-reset: every worker leaves */
    HANDLE freeSlots; /* counts the workers without a block */
    HANDLE allDone;   /* manual-reset: the last block of a run is summed */
    CRITICAL_SECTION lock;
    /* Under lock. */
    const unsigned char* data;
    size_t size;
    size_t blockSize;
    size_t nextBlock;
    long long total;
    /* Interlocked. */
    LONG volatile pending;
    LONG volatile blocksDone;
    LONG volatile pinned;
    SetAffinityProc setAffinity;
};

/* The processor after `after` in mask, round again from the lowest. */
static DWORD_PTR next_processor(DWORD_PTR mask, DWORD_PTR after) {
    DWORD_PTR bit;
    for (bit = after ? after << 1 : 1; bit; bit <<= 1)
        if (mask & bit) return bit;
    for (bit = 1; bit; bit <<= 1)
        if (mask & bit) return bit;
    return 0;
}

/* Takes the next block of the run, or returns FALSE when none is left. */
static BOOL take_block(WorkPool* pool, const unsigned char** start, size_t* length) {
    BOOL taken = FALSE;
    EnterCriticalSection(&pool->lock);
    if (pool->nextBlock * pool->blockSize < pool->size) {
        size_t offset = pool->nextBlock * pool->blockSize;
        *start = pool->data + offset;
        *length = pool->size - offset < pool->blockSize ? pool->size - offset : pool->blockSize;
        ++pool->nextBlock;
        taken = TRUE;
    }
    LeaveCriticalSection(&pool->lock);
    return taken;
}

static unsigned __stdcall worker_main(void* argument) {
    Worker* self = (Worker*)argument;
    WorkPool* pool = self->pool;
    HANDLE events[2];
    events[0] = pool->stop;
    events[1] = self->go;
    if (self->affinity && pool->setAffinity && pool->setAffinity(GetCurrentThread(), self->affinity) != 0)
        InterlockedIncrement(&pool->pinned);
    for (;;) {
        DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        const unsigned char* start;
        size_t length;
        if (woken != WAIT_OBJECT_0 + 1) break;
        while (take_block(pool, &start, &length)) {
            long long sum = 0;
            size_t i;
            for (i = 0; i < length; ++i) sum += start[i];
            EnterCriticalSection(&pool->lock);
            pool->total += sum;
            LeaveCriticalSection(&pool->lock);
            InterlockedExchangeAdd(&pool->blocksDone, 1);
        }
        ReleaseSemaphore(pool->freeSlots, 1, NULL);
        if (InterlockedDecrement(&pool->pending) == 0) SetEvent(pool->allDone);
    }
    return 0;
}

WorkPool* work_pool_start(unsigned threads) {
    WorkPool* pool = (WorkPool*)calloc(1, sizeof(WorkPool));
    SYSTEM_INFO info;
    DWORD_PTR processMask = 0, systemMask = 0, processor = 0;
    HMODULE kernel32 = GetModuleHandle(TEXT("kernel32.dll"));
    unsigned i;
    if (!pool) return NULL;
    GetSystemInfo(&info);
    if (threads == 0) threads = info.dwNumberOfProcessors;
    if (threads > MAX_WORKERS) threads = MAX_WORKERS;
    if (threads == 0) threads = 1;
    /* Looked up at run time, as code that also runs where it is missing does. */
    if (kernel32) pool->setAffinity = (SetAffinityProc)(void (*)(void))GetProcAddress(kernel32, "SetThreadAffinityMask");
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) processMask = 0;

    InitializeCriticalSection(&pool->lock);
    pool->stop = CreateEvent(NULL, TRUE, FALSE, NULL);
    pool->allDone = CreateEvent(NULL, TRUE, FALSE, NULL);
    pool->freeSlots = CreateSemaphore(NULL, (LONG)threads, (LONG)threads, NULL);
    if (!pool->stop || !pool->allDone || !pool->freeSlots) {
        work_pool_stop(pool);
        return NULL;
    }
    for (i = 0; i < threads; ++i) {
        Worker* worker = &pool->workers[i];
        unsigned id;
        worker->pool = pool;
        worker->index = i;
        /* Each worker on the next processor of the process's mask. */
        processor = next_processor(processMask, processor);
        worker->affinity = processor;
        worker->go = CreateEvent(NULL, FALSE, FALSE, NULL);
        if (!worker->go) break;
        worker->thread = (HANDLE)_beginthreadex(NULL, 0, worker_main, worker, CREATE_SUSPENDED, &id);
        if (!worker->thread) {
            CloseHandle(worker->go);
            worker->go = NULL;
            break;
        }
        pool->count = i + 1;
        ResumeThread(worker->thread);
    }
    if (pool->count != threads) {
        work_pool_stop(pool);
        return NULL;
    }
    return pool;
}

unsigned work_pool_threads(const WorkPool* pool) { return pool->count; }

long long work_pool_sum(WorkPool* pool, const unsigned char* data, size_t size, size_t block_size) {
    unsigned i;
    long long total;
    if (block_size == 0) return -1;
    EnterCriticalSection(&pool->lock);
    pool->data = data;
    pool->size = size;
    pool->blockSize = block_size;
    pool->nextBlock = 0;
    pool->total = 0;
    LeaveCriticalSection(&pool->lock);
    ResetEvent(pool->allDone);
    InterlockedExchange(&pool->pending, (LONG)pool->count);
    for (i = 0; i < pool->count; ++i) {
        if (WaitForSingleObject(pool->freeSlots, INFINITE) != WAIT_OBJECT_0) return -1;
        SetEvent(pool->workers[i].go);
    }
    if (WaitForSingleObject(pool->allDone, INFINITE) != WAIT_OBJECT_0) return -1;
    EnterCriticalSection(&pool->lock);
    total = pool->total;
    LeaveCriticalSection(&pool->lock);
    return total;
}

long work_pool_blocks_done(WorkPool* pool) { return InterlockedCompareExchange(&pool->blocksDone, 0, 0); }

long work_pool_pinned(WorkPool* pool) { return InterlockedCompareExchange(&pool->pinned, 0, 0); }

void work_pool_stop(WorkPool* pool) {
    HANDLE threads[MAX_WORKERS];
    unsigned i;
    if (!pool) return;
    if (pool->stop) SetEvent(pool->stop);
    for (i = 0; i < pool->count; ++i) threads[i] = pool->workers[i].thread;
    if (pool->count) WaitForMultipleObjects(pool->count, threads, TRUE, INFINITE);
    for (i = 0; i < pool->count; ++i) {
        CloseHandle(pool->workers[i].thread);
        CloseHandle(pool->workers[i].go);
    }
    if (pool->stop) CloseHandle(pool->stop);
    if (pool->allDone) CloseHandle(pool->allDone);
    if (pool->freeSlots) CloseHandle(pool->freeSlots);
    DeleteCriticalSection(&pool->lock);
    free(pool);
}
