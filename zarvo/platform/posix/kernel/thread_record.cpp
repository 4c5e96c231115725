// Per-thread state: the cached thread id and the record that
// lists the mutexes a thread owns. The record is made lazily and freed by a
// pthread key destructor, which runs on any thread that ends (also one the
// library did not start); that is where the thread's mutexes are abandoned.
// The main thread's destructors do not run at exit(); the process ends with
// it, and named mutexes it owns are abandoned by the kernel.
#include <zarvo/platform/posix/kernel/handle_table.h>
#include <zarvo/platform/posix/kernel/thread_record.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

namespace zarvo_posix {

__thread ThreadRecord* threadRecordOfThisThread __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

__thread DWORD cachedThreadId __attribute__((tls_model("initial-exec"))) = 0;

pthread_key_t recordKey;
pthread_once_t setupOnce = PTHREAD_ONCE_INIT;
std::atomic<ThreadExitHook> exitHook{nullptr};

void abandonOwned(ThreadRecord* record) {
    for (;;) {
        OwnableObject* object = record->ownedFirst ? record->ownedFirst : record->ownedHead;
        if (!object) return;
        unlinkOwned(record, object);
        object->ops->abandon(object, record);
    }
}

void freeIfOrphaned(ThreadRecord* self, OwnableObject* object) {
    if (!object->orphaned.load(std::memory_order_acquire)) return;
    unlinkOwned(self, object);
    object->ops->abandon(object, self);
}

}  // namespace

std::atomic<uint32_t> orphansOfAnyOwner{0};

void freeOrphans(ThreadRecord* self) {
    const uint32_t anyOwner = orphansOfAnyOwner.load(std::memory_order_acquire);
    const bool told = self->orphans.exchange(0, std::memory_order_acquire) != 0;
    if (!told && anyOwner == self->orphansOfAnyOwnerSeen) return;
    self->orphansOfAnyOwnerSeen = anyOwner;
    if (OwnableObject* first = self->ownedFirst) freeIfOrphaned(self, first);
    OwnableObject* object = self->ownedHead;
    while (object) {
        OwnableObject* next = object->ownedNext;
        freeIfOrphaned(self, object);
        object = next;
    }
}

namespace {

void threadEnds(void* value) {
    ThreadRecord* record = static_cast<ThreadRecord*>(value);
    StopsHeldOff held;
    abandonOwned(record);
    if (ThreadExitHook hook = exitHook.load(std::memory_order_acquire)) {
        hook(record);
        abandonOwned(record);
    }
    dropHandleCache(record);
    threadRecordOfThisThread = nullptr;
    delete record;
}

void afterForkInChild() {
    // The child's one thread has a new id; the records of the other threads
    // are copies of threads that do not exist here.
    cachedThreadId = static_cast<DWORD>(syscall(SYS_gettid));
    if (threadRecordOfThisThread) threadRecordOfThisThread->threadId = cachedThreadId;
}

void setup() {
    pthread_key_create(&recordKey, threadEnds);
    pthread_atfork(nullptr, nullptr, afterForkInChild);
}

}  // namespace

DWORD currentThreadId() {
    if (cachedThreadId == 0) {
        pthread_once(&setupOnce, setup);
        cachedThreadId = static_cast<DWORD>(syscall(SYS_gettid));
    }
    return cachedThreadId;
}

ThreadRecord* currentThreadRecord() {
    if (threadRecordOfThisThread) return threadRecordOfThisThread;
    DWORD id = currentThreadId();
    StopsHeldOff held;
    ThreadRecord* record = new (std::nothrow) ThreadRecord;
    if (!record) return nullptr;
    record->threadId = id;
    if (pthread_setspecific(recordKey, record) != 0) {
        delete record;
        return nullptr;
    }
    threadRecordOfThisThread = record;
    return record;
}

void setThreadExitHook(ThreadExitHook hook) { exitHook.store(hook, std::memory_order_release); }

}  // namespace zarvo_posix

extern "C" {

ZARVO_API DWORD GetCurrentThreadId(void) { return zarvo_posix::currentThreadId(); }

}  // extern "C"

// For tests linked with the static library, never exported: how many objects
// the calling thread owns, as its record lists them (orphans not yet freed
// among them). What an owner's close of its own mutex frees shows here.
extern "C" unsigned zarvo_posix_owned_objects(void) {
    const zarvo_posix::ThreadRecord* self = zarvo_posix::existingThreadRecord();
    if (!self) return 0;
    unsigned count = self->ownedFirst ? 1u : 0u;
    for (const zarvo_posix::OwnableObject* object = self->ownedHead; object; object = object->ownedNext) ++count;
    return count;
}
