// The per-thread message queues of the Linux layer (message_queue.cpp).
#pragma once

#include <zarvo/platform/posix/kernel/thread_record.h>

namespace zarvo_posix {

// The thread of `record` ends: its queue, if it made one, is dropped with the
// messages in it, and later posts to its id fail.
void endMessageQueue(ThreadRecord* record);

}  // namespace zarvo_posix
