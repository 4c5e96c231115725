// Two-thread ping-pong: the benchmark thread sends a ping and waits for the
// answer, a partner thread answers every ping. One iteration is one round
// trip, so a figure is two hand-offs between threads.
//
// A Pair provides ping() (send, then wait for the answer; benchmark thread)
// and pong(between) (wait for a ping, call between(), then answer; partner
// thread).
#pragma once

#include <atomic>
#include <thread>

#include "../bench_api.h"

namespace zarvo_bench {

template <class Pair>
void runPingPong(benchmark::State& state, Pair& pair) {
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        // The flag is read between receiving a ping and answering it: it was
        // set before the final ping was sent and after every earlier ping was
        // answered, so exactly the final ping reads it set.
        bool last = false;
        while (!last) pair.pong([&] { last = stop.load(std::memory_order_acquire); });
    });
    for (auto _ : state) pair.ping();
    // One more round trip tells the partner to stop after answering it, so
    // nothing is left posted when the pair is destroyed.
    stop.store(true, std::memory_order_release);
    pair.ping();
    partner.join();
}

}  // namespace zarvo_bench
