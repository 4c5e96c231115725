#include "support/test_support.h"

#include <zarvo/zarvo.h>

#include <cstdlib>

namespace zarvo_test {

bool runningUnderWine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

std::string uniqueName(const std::string& prefix, const std::string& stem) {
    return prefix + "-" + stem + "-" + std::to_string(GetCurrentProcessId());
}

}  // namespace zarvo_test
