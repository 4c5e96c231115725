// A port that defines _WIN32 to select its own Win32 code, before zarvo.h:
// the headers still declare what the installed Linux library exports (a
// dllimport here would draw an ignored-attribute warning on every
// declaration).
#define _WIN32 1
#include <zarvo/zarvo.h>

static_assert(ZARVO_WINDOWS_BACKEND == 0, "the back end is the one that was built");

int clientDefinesWin32() {
    HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    return CloseHandle(event) ? 0 : 1;
}
