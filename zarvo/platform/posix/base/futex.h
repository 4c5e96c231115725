// The futex calls that the layer's waits and locks sleep in: process-private
// words, absolute CLOCK_MONOTONIC time-outs (a Deadline).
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

}  // namespace zarvo_posix
