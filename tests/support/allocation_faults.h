// The Linux layer's fault switch that makes handle allocations fail, for the
// suites linked with the static library (*_internal_test). Windows has no
// such switch: there the suites that need it skip.
#pragma once

#ifndef _WIN32
extern "C" unsigned zarvo_posix_fail_handle_allocations(unsigned pass, unsigned refuse);
#endif

namespace zarvo_test {

inline bool canFailHandleAllocations() {
#ifdef _WIN32
    return false;
#else
    return true;
#endif
}

// On this thread, the next `pass` handle allocations succeed and the
// `refuse` after them fail. Returns how many refusals of the previous call
// went unused; (0, 0) switches the faults off.
inline unsigned failHandleAllocations(unsigned pass, unsigned refuse) {
#ifdef _WIN32
    (void)pass;
    (void)refuse;
    return 0;
#else
    return zarvo_posix_fail_handle_allocations(pass, refuse);
#endif
}

}  // namespace zarvo_test
