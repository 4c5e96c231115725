// The per-thread message queues of the Linux layer (message_queue.cpp): a
// queue is an object of a kind of its own, the extra wake source of the
// message waits, and ends with its thread through the thread kind's exit
// hook.
#pragma once

#include <zarvo/platform/posix/kernel/thread_record.h>

namespace zarvo_posix {

// The thread of `record` ends: its queue, if it made one, is dropped with the
// messages in it, and later posts to its id fail.
void endMessageQueue(ThreadRecord* record);

}  // namespace zarvo_posix
