// A client that defines INFINITE as Windows does before it includes zarvo,
// with the default Win32 names.
#define INFINITE 0xFFFFFFFF
#include <zarvo/zarvo.h>

int infiniteFirst() {
    OrvMutex mutex;
    return mutex.lock(INFINITE) == zarvo::WaitResult::Object0 ? mutex.unlock() : 0;
}
