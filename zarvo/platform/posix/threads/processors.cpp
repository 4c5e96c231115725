// The processors: the process's and the system's affinity masks, and what
// GetSystemInfo says of the machine.
#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/threads/processors.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace zarvo_posix {

namespace {

constexpr unsigned kMaskBits = sizeof(DWORD_PTR) * CHAR_BIT;

// A mask of the first `count` processors.
DWORD_PTR firstProcessors(long count) {
    if (count <= 0) return 1;
    if (static_cast<unsigned long>(count) >= kMaskBits) return ~DWORD_PTR(0);
    return (DWORD_PTR(1) << count) - 1;
}

DWORD_PTR systemMask() { return firstProcessors(sysconf(_SC_NPROCESSORS_CONF)); }

// The processors that are online, from the kernel's list of them ("0-3,6"),
// which may have gaps where one was taken offline; 0 when it cannot be read.
DWORD_PTR onlineMask() {
    int fd = open("/sys/devices/system/cpu/online", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[256];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return 0;
    text[length] = '\0';
    DWORD_PTR mask = 0;
    const char* at = text;
    while (*at >= '0' && *at <= '9') {
        char* end = nullptr;
        unsigned long first = strtoul(at, &end, 10);
        unsigned long last = first;
        if (*end == '-') last = strtoul(end + 1, &end, 10);
        for (unsigned long cpu = first; cpu <= last && cpu < kMaskBits; ++cpu) mask |= DWORD_PTR(1) << cpu;
        if (*end != ',') break;
        at = end + 1;
    }
    return mask;
}

// Linux keeps a mask per thread, where Windows keeps one for the process
// that its threads start with: the process's is the loading thread's when
// the library was loaded, which later changes to one thread's mask leave as
// it is.
DWORD_PTR readLoadMask() {
    cpu_set_t set;
    CPU_ZERO(&set);
    DWORD_PTR mask = sched_getaffinity(0, sizeof set, &set) == 0 ? maskOfCpuSet(set) : 0;
    return mask ? mask : systemMask();
}

const DWORD_PTR processMaskAtLoad = readLoadMask();

}  // namespace

DWORD_PTR maskOfCpuSet(const cpu_set_t& set) {
    DWORD_PTR mask = 0;
    for (unsigned cpu = 0; cpu < kMaskBits; ++cpu) {
        if (CPU_ISSET(cpu, &set)) mask |= DWORD_PTR(1) << cpu;
    }
    return mask;
}

cpu_set_t cpuSetOfMask(DWORD_PTR mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned cpu = 0; cpu < kMaskBits; ++cpu) {
        if (mask & (DWORD_PTR(1) << cpu)) CPU_SET(cpu, &set);
    }
    return set;
}

// Read afresh by a caller that runs before this file's initialisation (a
// constructor of another library's static object).
DWORD_PTR processAffinityMask() { return processMaskAtLoad ? processMaskAtLoad : readLoadMask(); }

}  // namespace zarvo_posix

using namespace zarvo_posix;

extern "C" {

ZARVO_API BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask, PDWORD_PTR systemMaskOut) {
    if (process != GetCurrentProcess()) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A null place is left out, as Windows (under Wine) leaves it.
    if (processMask) *processMask = processAffinityMask();
    if (systemMaskOut) *systemMaskOut = systemMask();
    return TRUE;
}

ZARVO_API void GetSystemInfo(LPSYSTEM_INFO info) {
    if (!info) return;
    *info = SYSTEM_INFO{};
#if defined(__x86_64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    info->dwProcessorType = PROCESSOR_AMD_X8664;
#elif defined(__i386__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
    info->dwProcessorType = PROCESSOR_INTEL_PENTIUM;
#elif defined(__aarch64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#elif defined(__arm__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM;
#else
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
    long page = sysconf(_SC_PAGESIZE);
    info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
    info->dwAllocationGranularity = 65536;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t(0x10000));
    // Windows' bounds of a program's address space without large addresses.
    info->lpMaximumApplicationAddress =
        reinterpret_cast<LPVOID>(sizeof(void*) == 8 ? uintptr_t(0x7FFFFFFEFFFF) : uintptr_t(0x7FFEFFFF));
    // The processors that are online, as Windows counts those of the system,
    // not those that the process may use.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    info->dwNumberOfProcessors = online > 0 ? static_cast<DWORD>(online) : 1;
    DWORD_PTR active = onlineMask();
    info->dwActiveProcessorMask = active ? active : firstProcessors(online);
    info->wProcessorLevel = 6;
}

}  // extern "C"
