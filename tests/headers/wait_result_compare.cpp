// Wait results compared with the int constants, under -Wsign-compare.
#include <zarvo/zarvo.h>

int waitResultCompare() {
    OrvMutex mutex;
    OrvEventObject event;
    OrvSyncObject* objects[] = {&mutex, &event};
    int count = 0;
    if (mutex.lock(0) == zarvo::WaitResult::Timeout) ++count;
    if (mutex.wait(0) != zarvo::WaitResult::Failed) ++count;
    if (event.dispatchWait(0) == zarvo::WaitResult::Abandoned) ++count;
    if (OrvSyncObject::lockMultiple(objects, 2, FALSE, 0) == zarvo::WaitResult::Object0 + 1) ++count;
    return count;
}
