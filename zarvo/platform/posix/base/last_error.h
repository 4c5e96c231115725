// The calling thread's last error (thread-local, as GetLastError reads it),
// as the layer's own code sets it.
#pragma once

#include <zarvo/platform/posix/win32_api.h>

namespace zarvo_posix {

void setLastError(DWORD error);

// The one report of a failed allocation anywhere in the layer: the code that
// Windows' kernel calls give when memory runs out.
inline void setOutOfMemory() { setLastError(ERROR_NOT_ENOUGH_MEMORY); }

}  // namespace zarvo_posix
