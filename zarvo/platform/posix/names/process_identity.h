// Who a process is, for the holder tables of named pages: an identity that a
// later process with the same id does not share, and whether the process
// that a slot names still runs.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace zarvo_posix {

// A process's identity for the holder table. On a kernel with pidfs it is
// the inode number of the process's pidfd (tagged kPidfsIdentity), which no
// other process gets while the machine runs; elsewhere it is the process's
// start time in clock ticks since boot, which a process that reuses the id
// within the same tick shares. 0 when the process has ended (a zombie has)
// or cannot be looked at, and `known` tells those two apart.
constexpr uint64_t kPidfsIdentity = uint64_t{1} << 63;
uint64_t processIdentity(pid_t pid, bool& known);
// This process's identity (found once per process, a fork's child included).
uint64_t ownIdentity();
// This process's id, asked of the kernel once per process (a fork's child
// asks again).
pid_t ownProcessId();
// Whether the process that a holder slot names still runs: its id belongs to
// a process of that identity that has not ended. A process that cannot be
// looked at counts as running: a name is never taken from a holder that may
// still live.
bool processRuns(pid_t pid, uint64_t identity);
// As processRuns, for the holders of a name that this process holds, which
// its next open or close asks about again: with pidfs, the pidfds of the
// last few such processes seen running stay open (close-on-exec, eight at
// most), and a look at one of them is a check of its descriptor and a poll.
bool holderRuns(pid_t pid, uint64_t identity);
// As holderRuns, but a verdict that the process runs is kept for a few
// milliseconds, and one so kept serves instead of a look: for the open of a
// name, where the holder may end right after any look, so that a verdict a
// moment old says as much as a fresh one. Never where the verdict decides
// that a name goes (the last holder's close, the sweep, a viewer).
bool processRanLately(pid_t pid, uint64_t identity);
// The start time of a process in clock ticks since boot, 0 for one that
// ended (the identity where pidfs is missing).
uint64_t processStartTime(pid_t pid, bool& known);
// Whether the thread `tid` of the running process `pid` still runs (an
// unreadable one counts as running).
bool threadRuns(pid_t pid, pid_t tid);

}  // namespace zarvo_posix
