// What the back ends tell a reader of threads and code: a thread's name as
// the system keeps it, which an OrvThread sets from its own, and the module
// that holds a code address. Internal to the library and zarvo-locks.
#pragma once

#include <cstdint>
#include <string>

namespace zarvo_internal {

// Gives the calling thread `name` as its system name: on Linux the first
// whole characters within 15 bytes, on Windows its description where the
// system has SetThreadDescription. An empty name leaves the thread's as it
// is.
void nameCurrentThread(const char* name);

// "<module>+0x<offset>" for a code address of process `pid`: the module's
// file name and the offset from where it was loaded; "" when it is not
// known.
std::string describeCodeAddress(int32_t pid, uint64_t address);
// The same for a reader that may also walk another process's module list
// (zarvo-locks), which describeCodeAddress does not do on Windows: the
// library's own reports run inside the waiting programs, and each sleep's
// eager check would walk every other process's modules.
std::string describeCodeAddressInAnyProcess(int32_t pid, uint64_t address);

}  // namespace zarvo_internal
