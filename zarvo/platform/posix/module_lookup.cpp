// GetModuleHandleA and GetProcAddress: the run-time look-up through which
// Win32 code finds optional operations. The layer's operations stand in the
// modules that hold them on Windows; the program itself exports nothing.
#include <zarvo/platform/posix/base/last_error.h>
#include <zarvo/platform/posix/win32_api.h>

#include <string.h>
#include <strings.h>

namespace {

enum Module : unsigned char { kProgram, kKernel32, kUser32, kMsvcrt, kModules };

// A module handle is the address of its byte here: distinct, never null,
// and nothing that a made-up value could be taken for unnoticed.
unsigned char moduleBytes[kModules];

using Procedure = void (*)();

struct Export {
    const char* name;
    Module module;
    Procedure procedure;
};

// Through void (*)(), which converts to any function pointer type without a
// warning: GetProcAddress's caller casts it back to the operation's own.
#define ZARVO_EXPORT(module, name) {#name, module, reinterpret_cast<Procedure>(&name)}

const Export exported[] = {
    ZARVO_EXPORT(kKernel32, GetLastError),
    ZARVO_EXPORT(kKernel32, SetLastError),
    ZARVO_EXPORT(kKernel32, CloseHandle),
    ZARVO_EXPORT(kKernel32, CreateMutexA),
    ZARVO_EXPORT(kKernel32, OpenMutexA),
    ZARVO_EXPORT(kKernel32, ReleaseMutex),
    ZARVO_EXPORT(kKernel32, CreateEventA),
    ZARVO_EXPORT(kKernel32, OpenEventA),
    ZARVO_EXPORT(kKernel32, SetEvent),
    ZARVO_EXPORT(kKernel32, ResetEvent),
    ZARVO_EXPORT(kKernel32, CreateSemaphoreA),
    ZARVO_EXPORT(kKernel32, ReleaseSemaphore),
    ZARVO_EXPORT(kKernel32, WaitForSingleObject),
    ZARVO_EXPORT(kKernel32, WaitForMultipleObjects),
    ZARVO_EXPORT(kKernel32, InitializeCriticalSection),
    ZARVO_EXPORT(kKernel32, EnterCriticalSection),
    ZARVO_EXPORT(kKernel32, LeaveCriticalSection),
    ZARVO_EXPORT(kKernel32, DeleteCriticalSection),
    ZARVO_EXPORT(kKernel32, ResumeThread),
    ZARVO_EXPORT(kKernel32, SuspendThread),
    ZARVO_EXPORT(kKernel32, TerminateThread),
    ZARVO_EXPORT(kKernel32, SetThreadPriority),
    ZARVO_EXPORT(kKernel32, GetThreadPriority),
    ZARVO_EXPORT(kKernel32, GetExitCodeThread),
    ZARVO_EXPORT(kKernel32, GetCurrentThread),
    ZARVO_EXPORT(kKernel32, GetCurrentThreadId),
    ZARVO_EXPORT(kKernel32, GetCurrentProcess),
    ZARVO_EXPORT(kKernel32, GetCurrentProcessId),
    ZARVO_EXPORT(kKernel32, Sleep),
    ZARVO_EXPORT(kKernel32, GetTickCount),
    ZARVO_EXPORT(kKernel32, GetProcessAffinityMask),
    ZARVO_EXPORT(kKernel32, SetThreadAffinityMask),
    ZARVO_EXPORT(kKernel32, GetSystemInfo),
    ZARVO_EXPORT(kKernel32, GetModuleHandleA),
    ZARVO_EXPORT(kKernel32, GetProcAddress),
    ZARVO_EXPORT(kKernel32, GetSystemTime),
    ZARVO_EXPORT(kKernel32, SystemTimeToFileTime),
    ZARVO_EXPORT(kKernel32, FileTimeToSystemTime),
    ZARVO_EXPORT(kKernel32, FileTimeToLocalFileTime),
    ZARVO_EXPORT(kKernel32, LocalFileTimeToFileTime),
    ZARVO_EXPORT(kKernel32, CompareFileTime),
    ZARVO_EXPORT(kKernel32, GetUserDefaultLCID),
    ZARVO_EXPORT(kKernel32, GetDateFormatA),
    ZARVO_EXPORT(kKernel32, GetTimeFormatA),
    ZARVO_EXPORT(kUser32, PostThreadMessageA),
    ZARVO_EXPORT(kUser32, PostQuitMessage),
    ZARVO_EXPORT(kUser32, PeekMessageA),
    ZARVO_EXPORT(kUser32, GetMessageA),
    ZARVO_EXPORT(kUser32, TranslateMessage),
    ZARVO_EXPORT(kUser32, DispatchMessageA),
    ZARVO_EXPORT(kUser32, MsgWaitForMultipleObjects),
    ZARVO_EXPORT(kUser32, SetTimer),
    ZARVO_EXPORT(kUser32, KillTimer),
    ZARVO_EXPORT(kMsvcrt, _beginthreadex),
};

#undef ZARVO_EXPORT

const char* const moduleNames[kModules] = {nullptr, "kernel32", "user32", "msvcrt"};

// A module's name as Windows matches it: in any case, with or without the
// ".dll" that it takes by default.
bool namesModule(const char* name, const char* module) {
    size_t length = strlen(module);
    if (strncasecmp(name, module, length) != 0) return false;
    return name[length] == '\0' || strcasecmp(name + length, ".dll") == 0;
}

}  // namespace

extern "C" {

ZARVO_API HMODULE GetModuleHandleA(LPCSTR moduleName) {
    if (!moduleName) return reinterpret_cast<HMODULE>(&moduleBytes[kProgram]);
    for (unsigned module = kKernel32; module < kModules; ++module) {
        if (namesModule(moduleName, moduleNames[module])) return reinterpret_cast<HMODULE>(&moduleBytes[module]);
    }
    zarvo_posix::setLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

ZARVO_API FARPROC GetProcAddress(HMODULE handle, LPCSTR procedureName) {
    uintptr_t first = reinterpret_cast<uintptr_t>(moduleBytes);
    uintptr_t value = handle ? reinterpret_cast<uintptr_t>(handle) : first + kProgram;
    if (value < first || value - first >= kModules) {
        zarvo_posix::setLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    Module module = static_cast<Module>(value - first);
    // A value below 64 Ki is an ordinal, not a name; the layer's modules
    // have none.
    if (reinterpret_cast<uintptr_t>(procedureName) > 0xFFFF) {
        for (const Export& entry : exported) {
            if (entry.module == module && strcmp(entry.name, procedureName) == 0)
                return reinterpret_cast<FARPROC>(entry.procedure);
        }
    }
    zarvo_posix::setLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

}  // extern "C"
