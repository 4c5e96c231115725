// Process and thread identity, Sleep and the tick count.
#include <zarvo/platform/posix/base/deadline.h>
#include <zarvo/platform/posix/win32_api.h>

#include <errno.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

extern "C" {

ZARVO_API DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

// The pseudo-handle that means "the calling process", as on Windows.
ZARVO_API HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(~uintptr_t(0)); }

// The pseudo-handle that means "the calling thread" wherever a thread handle
// is taken, as on Windows; closing it does nothing.
ZARVO_API HANDLE GetCurrentThread(void) { return reinterpret_cast<HANDLE>(~uintptr_t(1)); }

ZARVO_API void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) pause();
    }
    zarvo_posix::Deadline deadline = zarvo_posix::Deadline::afterMilliseconds(milliseconds);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline.when(), nullptr) == EINTR) {
    }
}

// Milliseconds since boot, time in suspend included, wrapping after 49.7
// days as on Windows.
ZARVO_API DWORD GetTickCount(void) {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    uint64_t milliseconds = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(milliseconds);
}

}  // extern "C"
