// A function of a system DLL that every process has loaded (kernel32,
// ntdll), looked up by name at run time: for calls that older Windows
// versions lack or that the import libraries do not offer. Internal to the
// Windows back end and zarvo-locks.
#pragma once

#include <zarvo/platform/platform.h>

#include <cstring>

namespace zarvo_windows {

// The function `name` of the loaded module `module` as a `Function`
// pointer; null where the module or the function is missing.
template <typename Function>
Function systemFunction(const char* module, const char* name) {
    HMODULE loaded = GetModuleHandleA(module);
    FARPROC found = loaded ? GetProcAddress(loaded, name) : nullptr;
    Function typed = nullptr;
    static_assert(sizeof typed == sizeof found, "a function pointer");
    std::memcpy(&typed, &found, sizeof typed);
    return typed;
}

}  // namespace zarvo_windows
