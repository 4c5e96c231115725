// Named mutexes (named_mutex.cpp), as the mutex's Win32 calls reach them:
// CreateMutexA and OpenMutexA with a name, and ReleaseMutex on a handle
// whose table is the named mutex's.
#pragma once

#include <zarvo/platform/posix/kernel/object.h>

namespace zarvo_posix {

// Hidden, so that the library's own compares with its address take no load
// through the global offset table.
extern const ObjectOps namedMutexOps __attribute__((visibility("hidden")));

// CreateMutexA with a name.
HANDLE createNamedMutex(LPCSTR name, BOOL initialOwner);
// OpenMutexA: the named mutex of an existing name.
HANDLE openNamedMutex(LPCSTR name);
// ReleaseMutex on an object of namedMutexOps.
BOOL releaseNamedMutex(KernelObject* object);

}  // namespace zarvo_posix
