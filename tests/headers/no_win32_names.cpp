// The class interface through the library's own names alone.
#define ZARVO_NO_WIN32_NAMES
#include <zarvo/zarvo.h>

int noWin32Names() {
    OrvSemaphore units(0, 2);
    zarvo::Long previous = 0;
    units.unlock(1, &previous);
    zarvo::Dword id = OrvThread::getCurrentThreadId();
    OrvDateTime now;
    zarvo::LongLong count = now.getFileTimeInt64();
    zarvo::Handle handle = units.getHandle();
    return units.lock(0) == zarvo::WaitResult::Object0 && id != 0 && count > 0 && handle != nullptr;
}
