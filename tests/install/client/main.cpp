// A client of the installed zarvo: takes a mutex, reads the exported
// date-time values and the version, and says whether all of it behaved.
#include <zarvo/zarvo.h>

#include <cstdio>
#include <cstring>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::printf("client: %s failed\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    OrvMutex mutex(OrvString("client"));
    check(std::strcmp(mutex.getName(), "client") == 0, "getName");
    check(mutex.lock(0) == 0, "lock(0) on a free mutex");
    check(mutex.lock(0) == 0, "recursive lock(0)");
    check(mutex.unlock() != 0, "first unlock");
    check(mutex.unlock() != 0, "second unlock");
    check(mutex.unlock() == 0, "unlock without ownership");

    // Static values exported from the library, read through the import.
    check(OrvDateTime::InvalidDateTime.getFileTimeInt64() == 0, "InvalidDateTime");
    check(OrvDateTime::UnixEpochDateTime.getFileTimeInt64() == 116444736000000000LL, "UnixEpochDateTime");
    check(OrvDateTime::UnixEpochDateTime.getUnixTime() == 0, "UnixEpochDateTime.getUnixTime");

    // The version header agrees with the package that the build found.
    check(std::strcmp(ZARVO_VERSION_STRING, ZARVO_PACKAGE_VERSION) == 0, "ZARVO_VERSION_STRING");

    std::printf("client: %s\n", failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
