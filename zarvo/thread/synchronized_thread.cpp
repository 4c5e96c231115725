#include <zarvo/thread/synchronized_thread.h>

#include <zarvo/guards/guard.h>

namespace {

constexpr int kNotStarted = 0;
constexpr int kRunning = 1;
constexpr int kStopRequested = 2;
constexpr int kStopped = 3;

}  // namespace

OrvSynchronizedThread::OrvSynchronizedThread()
    : OrvThread(), runState(kNotStarted), monitor(OrvString("OrvSynchronizedThread.monitor")) {}

OrvSynchronizedThread::OrvSynchronizedThread(const OrvString& name)
    : OrvThread(name), runState(kNotStarted), monitor(name + ".monitor") {}

OrvSynchronizedThread::~OrvSynchronizedThread() {
    OrvSynchronizedThread::stop();
    waitThread(INFINITE);
}

int OrvSynchronizedThread::start() {
    OrvGuard guard(monitor);
    if (runState != kNotStarted) return -1;
    runState = kRunning;
    if (!create(0)) {
        // No thread exists: report the failure and leave the object as it
        // was, with nothing for the destructor to wait for.
        runState = kNotStarted;
        return -1;
    }
    return 0;
}

void OrvSynchronizedThread::stop() {
    OrvGuard guard(monitor);
    if (runState == kRunning) {
        runState = kStopRequested;
    } else if (runState != kStopRequested) {
        runState = kStopped;
    }
}

DWORD OrvSynchronizedThread::suspend() {
    OrvGuard guard(monitor);
    return OrvThread::suspend();
}

int OrvSynchronizedThread::run() {
    if (runState == kRunning) {
        while (runBody() != 0 && runState == kRunning) {
        }
    }
    OrvGuard guard(monitor);
    runState = kStopped;
    return 0;
}

int OrvSynchronizedThread::runBody() {
    sleep(100);
    OrvGuard checkIn(monitor);
    return 1;
}
