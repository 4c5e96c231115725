// A first look at zarvo: a mutex shared by two threads, and a named mutex.
#include <zarvo/zarvo.h>

#include <cstdio>
#include <thread>

int main() {
    OrvMutex counterLock(OrvString("counter"));
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 10000; ++i) {
            counterLock.lock(INFINITE);
            ++counter;
            counterLock.unlock();
        }
    };
    std::thread first(work), second(work);
    first.join();
    second.join();
    std::printf("two threads counted to %ld under the mutex \"%s\"\n", counter,
                static_cast<const char*>(counterLock.getName()));

    OrvNamedMutex instance(OrvString("zarvo-demo-instance"));
    int result = instance.lock(0);
    std::printf("named mutex \"%s\": lock(0) gave %d%s\n", static_cast<const char*>(instance.getName()), result,
                result == 0 ? " (this is the only running demo)" : "");
    if (result == 0) instance.unlock();
    return counter == 20000 ? 0 : 1;
}
