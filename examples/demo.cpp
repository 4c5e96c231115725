// A first look at zarvo: a mutex shared by two threads, a named mutex, a
// critical section held by guards, an event handing work over, and a
// semaphore's count.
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

    // Guards hold the section for their scope; the un-guard gives it up for
    // its own scope inside.
    OrvCriticalSection section(OrvString("demo.section"));
    long guarded = 0;
    auto guardedWork = [&] {
        for (int i = 0; i < 10000; ++i) {
            OrvGuard guard(section);
            ++guarded;
        }
    };
    std::thread third(guardedWork), fourth(guardedWork);
    third.join();
    fourth.join();
    std::printf("two threads counted to %ld under guards of \"%s\"\n", guarded,
                static_cast<const char*>(section.getName()));

    // An auto-reset event lets one waiter go per setting; a manual-reset one
    // stays set until it is reset.
    OrvEventObject ready(OrvString("demo.ready"));
    OrvManualEventObject done(OrvString("demo.done"));
    int handedOver = 0;
    std::thread worker([&] {
        ready.lock(INFINITE);
        handedOver = 42;
        done.signal();
    });
    ready.signal();
    done.wait(INFINITE);
    worker.join();
    std::printf("the worker took the event and handed back %d\n", handedOver);

    // getCount reads the count of free units without keeping one.
    OrvSemaphore pool(3, 3, OrvString("demo.pool"));
    pool.lock(INFINITE);
    const int freeUnits = pool.getCount();
    pool.unlock();
    std::printf("semaphore \"%s\": %d of 3 units free while one is taken, %d after it is given back\n",
                static_cast<const char*>(pool.getName()), freeUnits, pool.getCount());

    return counter == 20000 && guarded == 20000 && handedOver == 42 && freeUnits == 2 ? 0 : 1;
}
