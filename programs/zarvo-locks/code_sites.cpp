/*
 * Turns a code address of a process into text: with libdw, the function's name plus its source
 * line or module; otherwise just the module text. The libdw session for a process id is opened on
 * the first request and kept in `processes`, so later requests see the modules reported then.
 */
#include "code_sites.h"

#include <zarvo/platform/internal/thread_view.h>

#include <cstdlib>

#ifdef ZARVO_LOCKS_LIBDW
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#endif

#ifdef ZARVO_LOCKS_LIBDW
// The modules of one process as libdw found them in its maps.
struct CodeSites::Process {
    Dwfl* dwfl = nullptr;
    ~Process() {
        if (dwfl) dwfl_end(dwfl);
    }
};

namespace {

char* debugInfoPath = nullptr;
const Dwfl_Callbacks kCallbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, &debugInfoPath};

std::string demangled(const char* symbol) {
    int status = 0;
    // A symbol that is not a mangled name, such as `main`, gives a nonzero status and is kept as
    // it stands. The result is malloc'd, so it is freed once copied.
    char* plain = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    std::string name = status == 0 && plain ? plain : symbol;
    std::free(plain);
    return name;
}

}  // namespace
#else
struct CodeSites::Process {};
#endif

CodeSites::CodeSites() = default;

// Defined here, where Process is complete, because unique_ptr needs the full type to delete it.
CodeSites::~CodeSites() = default;

std::string CodeSites::describe(int32_t pid, uint64_t address) {
    const std::string module = zarvo_internal::describeCodeAddressInAnyProcess(pid, address);
#ifdef ZARVO_LOCKS_LIBDW
    std::unique_ptr<Process>& process = processes[pid];
    if (!process) {
        process.reset(new Process);
        process->dwfl = dwfl_begin(&kCallbacks);
        if (process->dwfl && (dwfl_linux_proc_report(process->dwfl, pid) != 0 ||
                              dwfl_report_end(process->dwfl, nullptr, nullptr) != 0)) {
            // The entry stays with a null session, so later calls for this process id return the
            // module text without trying again.
            dwfl_end(process->dwfl);
            process->dwfl = nullptr;
        }
    }
    // The call lies before the address it returns to.
    const Dwarf_Addr call = static_cast<Dwarf_Addr>(address - 1);
    Dwfl_Module* found = process->dwfl ? dwfl_addrmodule(process->dwfl, call) : nullptr;
    const char* symbol = found ? dwfl_module_addrname(found, call) : nullptr;
    if (!symbol) return module;
    std::string text = demangled(symbol);
    int line = 0;
    Dwfl_Line* source = dwfl_module_getsrc(found, call);
    const char* file = source ? dwfl_lineinfo(source, nullptr, &line, nullptr, nullptr, nullptr) : nullptr;
    if (file) {
        text += " at " + std::string(file) + ":" + std::to_string(line);
    } else if (!module.empty()) {
        text += " in " + module;
    }
    return text;
#else
    (void)processes;
    return module;
#endif
}
