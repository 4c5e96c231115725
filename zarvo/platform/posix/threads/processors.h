// Processor masks: the DWORD_PTR masks of the Win32 calls and the kernel's
// CPU sets, and the process's mask that Windows keeps and Linux does not.
#pragma once

#include <zarvo/platform/posix/win32_api.h>

#include <sched.h>

namespace zarvo_posix {

// The processors of `set` that a DWORD_PTR can show.
DWORD_PTR maskOfCpuSet(const cpu_set_t& set);
cpu_set_t cpuSetOfMask(DWORD_PTR mask);
// The processors that the process was allowed when the library was loaded.
DWORD_PTR processAffinityMask();

}  // namespace zarvo_posix
