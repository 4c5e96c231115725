// A thread's description and the module of a code address on Windows.
// SetThreadDescription came with Windows 10 1607 and is looked up when it is
// first needed; where it is missing a thread keeps no name.
#include <zarvo/platform/internal/thread_view.h>

#include <zarvo/platform/platform.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace zarvo_internal {

namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetDescription setDescription() {
    static const SetDescription found = [] {
        HMODULE kernel = GetModuleHandleA("kernel32.dll");
        FARPROC address = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        SetDescription call = nullptr;
        static_assert(sizeof call == sizeof address, "a function address");
        std::memcpy(&call, &address, sizeof call);
        return call;
    }();
    return found;
}

}  // namespace

void nameCurrentThread(const char* name) {
    if (!name || !*name) return;
    const SetDescription call = setDescription();
    if (!call) return;
    // Names are in the ANSI code page, as every other name of the library.
    const int length = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
    if (length <= 0) return;
    std::vector<wchar_t> wide(static_cast<size_t>(length));
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), length) == length) call(GetCurrentThread(), wide.data());
}

std::string describeCodeAddress(int32_t pid, uint64_t address) {
    // Only this process's modules are known here.
    if (pid != static_cast<int32_t>(GetCurrentProcessId())) return std::string();
    HMODULE module = nullptr;
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (!GetModuleHandleExA(flags, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(address)), &module)) {
        return std::string();
    }
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(module, path, sizeof path);
    if (length == 0 || length >= sizeof path) return std::string();
    const char* name = path;
    for (const char* at = path; *at; ++at)
        if (*at == '\\' || *at == '/') name = at + 1;
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%llx",
                  static_cast<unsigned long long>(address - reinterpret_cast<uintptr_t>(module)));
    return std::string(name) + offset;
}

}  // namespace zarvo_internal
