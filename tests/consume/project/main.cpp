// A program built together with zarvo's sources: a guarded section, an
// event, and the exported date-time values; it says whether all of it held.
#include <zarvo/zarvo.h>

#include <cstdio>

int main() {
    int failures = 0;
    OrvCriticalSection section(OrvString("consumer"));
    {
        OrvGuard guard(section);
        OrvGuard again(section);  // recursive for its owner
    }
    OrvEventObject event(1, 0);
    if (event.wait(0) != static_cast<int>(WAIT_OBJECT_0)) ++failures;
    if (event.wait(0) != static_cast<int>(WAIT_TIMEOUT)) ++failures;  // auto-reset
    if (OrvDateTime(static_cast<LONG>(0)) != OrvDateTime::UnixEpochDateTime) ++failures;
    std::printf("consumer: %s\n", failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
