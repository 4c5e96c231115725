/* Runs the pool over a buffer at several thread counts and checks every sum
   against one made here; prints "client: ok" when all held. */
#include <stdio.h>
#include <stdlib.h>

#include "work_pool.h"

int main(void) {
    const size_t size = 1u << 20;
    unsigned char* data = (unsigned char*)malloc(size);
    long long expected = 0;
    unsigned counts[] = {1, 2, 4, 0};
    size_t blocks[] = {4096, 1000, 1u << 20};
    unsigned c;
    size_t i, b;
    int failures = 0;
    if (!data) return 2;
    for (i = 0; i < size; ++i) {
        data[i] = (unsigned char)(i * 2654435761u >> 13);
        expected += data[i];
    }
    for (c = 0; c < sizeof counts / sizeof counts[0]; ++c) {
        WorkPool* pool = work_pool_start(counts[c]);
        long done = 0;
        if (!pool) {
            printf("threads %u: the pool did not start\n", counts[c]);
            ++failures;
            continue;
        }
        for (b = 0; b < sizeof blocks / sizeof blocks[0]; ++b) {
            long long sum = work_pool_sum(pool, data, size, blocks[b]);
            if (sum != expected) {
                printf("threads %u, blocks of %lu: %lld, not %lld\n", work_pool_threads(pool),
                       (unsigned long)blocks[b], sum, expected);
                ++failures;
            }
            done += (long)((size + blocks[b] - 1) / blocks[b]);
        }
        if (work_pool_blocks_done(pool) != done) {
            printf("threads %u: %ld blocks done, not %ld\n", work_pool_threads(pool), work_pool_blocks_done(pool),
                   done);
            ++failures;
        }
        printf("threads %u: %ld pinned\n", work_pool_threads(pool), work_pool_pinned(pool));
        if (work_pool_pinned(pool) != (long)work_pool_threads(pool)) ++failures;
        work_pool_stop(pool);
    }
    free(data);
    printf("client: %s\n", failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
