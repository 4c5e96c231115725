// Whether a test program's own replacement of the global operator new sees
// the library's allocations. On Linux the shared library's calls to operator
// new bind to the program's replacement, as every global symbol does. The
// Windows DLL carries its own C++ run-time, linked into it, whose operator
// new a replacement in the program never sees.
#pragma once

namespace zarvo_test {

#ifdef _WIN32
constexpr bool kLibraryAllocationsVisible = false;
#else
constexpr bool kLibraryAllocationsVisible = true;
#endif

}  // namespace zarvo_test
