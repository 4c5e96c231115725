// The calling thread's last error, which GetLastError reads and every call of
// the layer that fails sets.
#include <zarvo/platform/posix/base/last_error.h>

namespace zarvo_posix {

namespace {

__thread DWORD lastError = 0;

}  // namespace

void setLastError(DWORD error) { lastError = error; }

}  // namespace zarvo_posix

extern "C" {

ZARVO_API DWORD GetLastError(void) { return zarvo_posix::lastError; }

ZARVO_API void SetLastError(DWORD error) { zarvo_posix::setLastError(error); }

}  // extern "C"
