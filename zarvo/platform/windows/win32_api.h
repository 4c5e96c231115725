// The face of the Windows back end: the real Win32 operations of <windows.h>
// and <process.h>, and the library's own names of the Win32 types that the
// class headers spell (zarvo::Dword is DWORD).
//
// <windows.h> comes whole, with whatever the client defined before the first
// include of a zarvo header (WIN32_LEAN_AND_MEAN, _WIN32_WINNT ...): zarvo
// defines none of them, since <windows.h> is read only once and a trimming
// macro defined here would trim the client's later include too. (mingw-w64's
// C++ library defines NOMINMAX itself, in every C++ header.)
// ZARVO_NO_WIN32_NAMES changes nothing here: the names are <windows.h>'s own,
// and zarvo adds none to them.
#pragma once

#include <windows.h>
#include <process.h>

#include <zarvo/platform/export.h>

namespace zarvo {

/// DWORD: 32 bits, unsigned long here (unsigned int on Linux).
typedef ::DWORD Dword;
/// LONG: 32 bits, signed.
typedef ::LONG Long;
/// LONGLONG: 64 bits, signed.
typedef ::LONGLONG LongLong;
/// HANDLE: names a kernel object.
typedef ::HANDLE Handle;
/// FILETIME: a count of 100-ns intervals since 1601-01-01 00:00:00 UTC.
typedef ::FILETIME FileTime;
/// SYSTEMTIME: calendar components.
typedef ::SYSTEMTIME SystemTime;

}  // namespace zarvo

// The calling convention of a thread's start routine.
#define ZARVO_STDCALL __stdcall
