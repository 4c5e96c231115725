// A thread's description and the module of a code address (of this
// process, or of another that the user may read) on Windows.
// SetThreadDescription came with Windows 10 1607 and is looked up when it is
// first needed; where it is missing a thread keeps no name.
#include <zarvo/platform/internal/thread_view.h>

#include <zarvo/platform/platform.h>
#include <zarvo/platform/windows/nt_objects.h>
#include <zarvo/platform/windows/system_function.h>

#include <psapi.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zarvo_internal {

namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetDescription setDescription() {
    static const SetDescription found =
        zarvo_windows::systemFunction<SetDescription>("kernel32.dll", "SetThreadDescription");
    return found;
}

std::string offsetText(uint64_t offset) {
    char text[32];
    std::snprintf(text, sizeof text, "+0x%llx", static_cast<unsigned long long>(offset));
    return text;
}

// The module of another process that holds `address`, through the process
// status calls of kernel32 (Windows 7 on), read-only access alone.
std::string otherProcessCodeAddress(int32_t pid, uint64_t address) {
    using EnumModules = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, DWORD*, DWORD);
    using ModuleInformation = BOOL(WINAPI*)(HANDLE, HMODULE, MODULEINFO*, DWORD);
    using ModuleBaseName = DWORD(WINAPI*)(HANDLE, HMODULE, wchar_t*, DWORD);
    using zarvo_windows::systemFunction;
    static const EnumModules enumModules = systemFunction<EnumModules>("kernel32.dll", "K32EnumProcessModulesEx");
    static const ModuleInformation moduleInformation =
        systemFunction<ModuleInformation>("kernel32.dll", "K32GetModuleInformation");
    static const ModuleBaseName moduleBaseName =
        systemFunction<ModuleBaseName>("kernel32.dll", "K32GetModuleBaseNameW");
    if (!enumModules || !moduleInformation || !moduleBaseName || pid <= 0) return std::string();
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
    if (!process) return std::string();
    std::string text;
    std::vector<HMODULE> modules(256);
    DWORD needed = 0;
    const DWORD kAllModules = 3;  // LIST_MODULES_ALL: 32-bit and 64-bit ones
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD size = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
        if (!enumModules(process, modules.data(), size, &needed, kAllModules)) {
            modules.clear();
            break;
        }
        if (needed <= size) {
            modules.resize(needed / sizeof(HMODULE));
            break;
        }
        modules.resize(needed / sizeof(HMODULE) + 16);
    }
    for (HMODULE module : modules) {
        MODULEINFO information{};
        if (!moduleInformation(process, module, &information, sizeof information)) continue;
        const uint64_t base = reinterpret_cast<uintptr_t>(information.lpBaseOfDll);
        if (address < base || address - base >= information.SizeOfImage) continue;
        wchar_t name[MAX_PATH] = {};
        const DWORD length = moduleBaseName(process, module, name, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) break;
        text = zarvo_windows::utf8Text(std::wstring(name, length)) + offsetText(address - base);
        break;
    }
    CloseHandle(process);
    return text;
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
    return std::string(name) + offsetText(address - reinterpret_cast<uintptr_t>(module));
}

std::string describeCodeAddressInAnyProcess(int32_t pid, uint64_t address) {
    if (pid != static_cast<int32_t>(GetCurrentProcessId())) return otherProcessCodeAddress(pid, address);
    return describeCodeAddress(pid, address);
}

}  // namespace zarvo_internal
