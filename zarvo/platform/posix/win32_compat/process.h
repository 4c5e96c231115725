// <process.h> of zarvo's opt-in compatibility folder, for a Win32 code base built
// on the Linux layer as it stands: the layer's Win32 types, constants and
// operations, and nothing else. A client gets the folder on its include path
// from the CMake target Zarvo::win32_compat or the pkg-config module
// zarvo-win32-compat; it reads as C and as C++.
#pragma once

#include <zarvo/platform/win32_calls.h>
