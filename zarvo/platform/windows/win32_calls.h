// The Win32 operations of the Windows back end: those of <windows.h> and
// <process.h>, which the face brings already.
#pragma once

#include <zarvo/platform/windows/win32_api.h>
