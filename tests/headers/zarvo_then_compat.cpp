// A client with its own compatibility header, included after zarvo's.
#define ZARVO_NO_WIN32_NAMES
#include <zarvo/zarvo.h>
#include "own_compat.h"

int zarvoThenCompat() {
    OrvEventObject event;
    HANDLE own = 0;
    Sleep(own);
    OrvDateTime now;
    zarvo::FileTime stamp = now.getFileTime();
    DWORD low = stamp.dwLowDateTime;
    return event.lock(0) == zarvo::WaitResult::Object0 ? static_cast<int>(low & 1u) : INFINITE == 0;
}
