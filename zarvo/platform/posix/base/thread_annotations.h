// Lock annotations for Clang's thread-safety analysis (-Wthread-safety): which
// type is a lock, which calls take and drop it, and which data it guards, so
// that the compiler checks that the layer touches guarded data only with its
// lock held. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define ZARVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZARVO_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define ZARVO_CAPABILITY(name) ZARVO_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define ZARVO_SCOPED_CAPABILITY ZARVO_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only with the lock held.
#define ZARVO_GUARDED_BY(lock) ZARVO_THREAD_ANNOTATION(guarded_by(lock))
// Data pointed to, read or written only with the lock held.
#define ZARVO_PT_GUARDED_BY(lock) ZARVO_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function called with the lock held, which it leaves held.
#define ZARVO_REQUIRES(...) ZARVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the lock and returns holding it.
#define ZARVO_ACQUIRE(...) ZARVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that drops the lock, held when it is called.
#define ZARVO_RELEASE(...) ZARVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a lock's declaration: the locks that may be taken while this one is
// held / that are held when this one is taken, the lock order. Clang checks
// it (-Wthread-safety-beta) in every function that takes two of them.
#define ZARVO_ACQUIRED_BEFORE(...) ZARVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ZARVO_ACQUIRED_AFTER(...) ZARVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function called without the lock (it takes it itself).
#define ZARVO_EXCLUDES(...) ZARVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that the analysis cannot follow: the comment at each use says
// why its accesses are safe.
#define ZARVO_NO_THREAD_SAFETY_ANALYSIS ZARVO_THREAD_ANNOTATION(no_thread_safety_analysis)
