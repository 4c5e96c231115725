// The face of the Linux back end. The class headers spell the few Win32
// types of their interface with the library's own names in namespace zarvo,
// which are the same types as their Win32 namesakes (zarvo::Dword is DWORD);
// those names are always declared here, and nothing else.
//
// By default the Win32 vocabulary that a client written for Windows expects
// comes too (win32_calls.h): the types, the constants and the operations,
// with the semantics of their Windows namesakes. With ZARVO_NO_WIN32_NAMES
// defined before the first include, it does not, and no Win32 name enters the
// global namespace: a client with a compatibility header of its own keeps
// its own BOOL, DWORD, TRUE or Sleep.
#pragma once

#include <stdint.h>

#include <zarvo/platform/export.h>

namespace zarvo {

/// DWORD: 32 bits, unsigned int here as LP64 needs (mingw has unsigned long).
typedef uint32_t Dword;
/// LONG: 32 bits, signed.
typedef int32_t Long;
/// LONGLONG: 64 bits, signed.
typedef int64_t LongLong;
/// HANDLE: names a kernel object of the layer.
typedef void* Handle;

/// FILETIME: a count of 100-ns intervals since 1601-01-01 00:00:00 UTC, in
/// two 32-bit halves.
struct FileTime {
    Dword dwLowDateTime;
    Dword dwHighDateTime;
};

/// SYSTEMTIME: calendar components.
struct SystemTime {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};

}  // namespace zarvo

// The calling convention of a thread's start routine: none on Linux.
#define ZARVO_STDCALL

#ifndef ZARVO_NO_WIN32_NAMES
#include <zarvo/platform/posix/win32_calls.h>
#endif
