// Names of kernel objects: one object per name among all processes of the
// user, as Windows shares named objects within a session.
//
// In this process a name maps to one local object, found through a registry;
// across processes it maps to a shared-memory segment that records the kind
// and the name, and holds the state that processes share (a named mutex's
// process-shared robust mutex). The segment's name is built from the user id
// and a SHA-256 digest of the object name, so no name can reach another path.
// A name lives while any process holds a handle to it: each holding process
// keeps a shared lock on the segment, so a process that dies gives up its
// hold with it.
#pragma once

#include <zarvo/platform/posix/kernel_object.h>

#include <pthread.h>

#include <string>

namespace zarvo_posix {

struct NamedEntry;

// The part of a segment that processes share, beyond kind and name.
struct SharedState {
    pthread_mutex_t mutex;        // named mutexes: the owner across processes
    uint32_t abandonedPending;    // set by an owner that gave the mutex up as abandoned
};

// Makes the local object for a name that this process does not have open:
// `created` tells whether the name is new in every process. Returns null when
// out of memory. The object keeps `entry` and hands it to
// namedObjectDestroyed() when it goes.
using MakeNamedObject = KernelObject* (*)(NamedEntry* entry, bool created, void* context);

// Opens or creates the object of `name` for `kind`. Sets the last error to 0
// for a new name and to ERROR_ALREADY_EXISTS for an existing one of the same
// kind; fails (null) with ERROR_INVALID_HANDLE when the name belongs to
// another kind, and with the Windows codes for a malformed or too long name.
// lockIfCreated: a new named mutex's shared mutex is locked by the calling
// thread before any other process can see the name.
HANDLE openNamedObject(LPCSTR name, ObjectKind kind, MakeNamedObject make, void* context,
                       bool lockIfCreated = false);

// For a kind's handleClosed: the name is given up with its last handle in
// this process.
void namedHandleClosed(NamedEntry* entry);
// For a kind's destroy: unmaps the segment and frees the entry.
void namedObjectDestroyed(NamedEntry* entry);

SharedState* namedSharedState(NamedEntry* entry);

// The shared-memory object that `name` maps to, "/zarvo-<uid>-<64 hex
// digits>", as opening the name uses it; false, with the Windows error set,
// for a name that is refused. For the name fuzzer and tests.
bool namedObjectPath(LPCSTR name, std::string& path);

// CreateMutexA with a name.
HANDLE createNamedMutex(LPCSTR name, BOOL initialOwner);
// ReleaseMutex on a named mutex.
BOOL releaseNamedMutex(KernelObject* object);

}  // namespace zarvo_posix
