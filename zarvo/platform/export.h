// ZARVO_API marks what the zarvo library exports: its classes, their static
// values and, on Linux, the Win32 operations of its platform layer.
#pragma once

#include <zarvo/platform/library_build.h>

#if defined(ZARVO_STATIC)
#define ZARVO_API
#elif ZARVO_WINDOWS_BACKEND
#if defined(ZARVO_BUILDING)
#define ZARVO_API __declspec(dllexport)
#else
#define ZARVO_API __declspec(dllimport)
#endif
#else
#define ZARVO_API __attribute__((visibility("default")))
#endif

// On the calls that an uncontended lock, release or event change goes
// through, which take a few nanoseconds: each starts a cache line, so that
// how fast they run does not depend on where the linker puts them.
#define ZARVO_HOT_CALL __attribute__((aligned(64)))
