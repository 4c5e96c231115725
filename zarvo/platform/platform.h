// The one header through which the library meets its platform: the Win32
// types, constants and operations of the back end that the build chose, and
// the string classes of the sibling library.
#pragma once

#include <zarvo/platform/backend.h>
#include <kelm/orv_string.h>
