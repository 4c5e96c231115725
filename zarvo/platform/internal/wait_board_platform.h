// What the wait board needs of each back end: where the board lives, who an
// object and its owner are, what the calling thread owns, the clock, and the
// boards of other processes. Internal to the library; called only on the way
// into a sleep and by readers, never on a path that does not sleep.
#pragma once

#include <zarvo/core/internal/wait_board.h>
#include <zarvo/platform/platform.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zarvo_internal {

// This process's board, made on first use; null when it cannot be made.
// `generation` changes when the board is replaced (in a fork's child), so a
// thread that claimed a slot of an earlier board claims one again.
zarvo_board::Board* ownWaitBoard(uint32_t& generation);
// The generation of the board now, without making one.
uint32_t waitBoardGeneration();
// Frees the slot whose owner word is `tid` when the calling thread ends,
// unless the board was replaced since `generation` (the claim of a slot
// calls it once per slot and thread).
void freeSlotAtThreadEnd(std::atomic<int32_t>* tid, uint32_t generation);
int32_t boardProcessId();
int32_t boardThreadId();
// Milliseconds on a clock that all processes of the machine share.
uint64_t boardNowMs();
// The key and the owner as seen now of the object behind `handle`; leaves
// `object` as it is for an object the back end does not know.
void describeWaitedObject(HANDLE handle, zarvo_board::WaitedObject& object);
// What the calling thread owns: the first `max` it took, the number
// written; `total` counts them all.
uint32_t describeOwnedObjects(zarvo_board::OwnedObject* owned, uint32_t max, uint32_t& total);
// Whether the thread of this process with board id `tid` has not ended (true
// when that cannot be told).
bool boardThreadRuns(int32_t tid);
// Copies the waits of the boards of `pids` (every board of the user when
// empty) into `reading.waits`, and notes in `reading.notes` the boards that
// were damaged or skipped and the sleeps that found no slot. With `recent`,
// what other processes' boards said a moment ago may stand for what they
// say now.
void readWaitBoards(const std::vector<int32_t>& pids, zarvo_board::Reading& reading, bool recent = false);
// Whether a file names itself the board of process `pid` (Linux).
bool waitBoardNamed(int32_t pid);
// Fills in each wait's thread name where the back end knows it.
void nameWaitingThreads(std::vector<zarvo_board::WaitRecord>& waits);

}  // namespace zarvo_internal
