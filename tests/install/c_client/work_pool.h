/* A pool of worker threads that sums blocks of a buffer, as the thread
   module of a Win32 code base is written: C, on events, semaphores, critical
   sections, _beginthreadex, waits and interlocked counters, with the workers
   pinned to the process's processors when the system lets it. */
#ifndef WORK_POOL_H
#define WORK_POOL_H

#include <stddef.h>

typedef struct WorkPool WorkPool;

/* 0 threads: one per processor. Returns NULL when the pool cannot start. */
WorkPool* work_pool_start(unsigned threads);
unsigned work_pool_threads(const WorkPool* pool);
/* The sum of the bytes of data, in blocks of block_size spread over the pool;
   -1 when the pool failed. */
long long work_pool_sum(WorkPool* pool, const unsigned char* data, size_t size, size_t block_size);
/* How many blocks the workers have summed since the start. */
long work_pool_blocks_done(WorkPool* pool);
/* How many workers could be pinned to a processor. */
long work_pool_pinned(WorkPool* pool);
void work_pool_stop(WorkPool* pool);

#endif
