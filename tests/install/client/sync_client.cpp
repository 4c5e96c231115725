// A client that touches only the synchronisation classes and no string: its
// linker, when it drops libraries a program does not call (--as-needed),
// leaves kelm out of the program's own dependencies, so kelm is found only
// through zarvo's. Says whether the mutex, the event and the guard behaved.
#include <zarvo/zarvo.h>

#include <cstdio>

int main() {
    int failures = 0;
    OrvMutex mutex;
    OrvManualEventObject event;
    {
        OrvGuard guard(mutex);
        if (mutex.lock(0) != 0) ++failures;  // recursive for its owner
        mutex.unlock();
        event.signal();
    }
    if (event.wait(0) != 0) ++failures;
    if (event.wait(0) != 0) ++failures;  // manual reset: stays set
    std::printf("client: %s\n", failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
