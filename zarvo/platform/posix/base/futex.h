// The futex calls that the layer's waits and locks sleep in: process-private
// words (and, for what other processes change, shared ones), absolute
// CLOCK_MONOTONIC time-outs (a Deadline).
#pragma once

#include <zarvo/platform/posix/base/deadline.h>

#include <atomic>
#include <cstdint>

namespace zarvo_posix {

// Sleeps while *word == expected, until woken, the deadline or a signal.
// Returns false only when the deadline has passed; a wake-up, EINTR or a
// changed word return true, and the caller re-checks its condition.
bool futexWait(std::atomic<uint32_t>& word, uint32_t expected, const Deadline& deadline);
// Wakes up to `count` threads sleeping on the word (process-private).
void futexWake(std::atomic<uint32_t>& word, int count);
// Whether the kernel can sleep on two words at once (futexWaitEither).
bool canWaitOnTwoWords();
// As futexWait, but a wake on either word ends the sleep, and so does a
// change of either. Only where canWaitOnTwoWords().
bool futexWaitEither(std::atomic<uint32_t>& word, uint32_t expected, std::atomic<uint32_t>& other,
                     uint32_t otherExpected, const Deadline& deadline);

// A word that other processes may change and wake (in shared memory), and
// the value it must keep for a sleep to go on.
struct WatchedWord {
    std::atomic<uint32_t>* word;
    uint32_t value;
};
constexpr unsigned kMaxWatchedWords = 66;
// As futexWait on the process's own `word`, but a wake on any watched word
// (up to kMaxWatchedWords), or a change of one, ends the sleep too. Only
// where canWaitOnTwoWords().
bool futexWaitWatching(std::atomic<uint32_t>& word, uint32_t expected, const WatchedWord watched[], unsigned count,
                       const Deadline& deadline);
// Wakes up to `count` sleepers of a word in shared memory, in any process.
void futexWakeShared(std::atomic<uint32_t>& word, int count);

}  // namespace zarvo_posix
