# Shared by the clang mingw-w64 toolchain files: Debian's clang, targeting
# mingw-w64, with the headers, C run-time and libraries of Debian's mingw-w64
# packages and the C++ library and run-time of their GCC (posix thread model),
# so that clang-built code and the GCC-built libstdc++ meet on one ABI.
#
# Clang looks for a GCC installation under <sysroot>/lib/gcc/<triple>/<version>
# and takes a version only in numbers, while Debian names its folders
# 12-posix and 12-win32. So the build gets a sysroot of its own, made of links:
# <triple>/ to Debian's mingw-w64 root and lib/gcc/<triple>/<version> to the
# posix GCC folder.
# A compiler the user names (CMAKE_CXX_COMPILER or CXX, CMAKE_C_COMPILER or
# CC; a clang of another version, say) is the one used.
if(NOT CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
  set(CMAKE_C_COMPILER clang)
endif()
if(NOT CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  set(CMAKE_CXX_COMPILER clang++)
endif()
set(CMAKE_C_COMPILER_TARGET ${ZARVO_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ZARVO_MINGW_TRIPLE})
if(NOT CMAKE_RC_COMPILER AND NOT DEFINED ENV{RC})
  set(CMAKE_RC_COMPILER ${ZARVO_MINGW_TRIPLE}-windres)
endif()
# The binary tools of mingw-w64's binutils, as clang links with its ld: the
# export test reads the DLLs with its objdump.
foreach(tool IN ITEMS ar ranlib nm objdump objcopy strip dlltool addr2line)
  string(TOUPPER ${tool} variable)
  find_program(CMAKE_${variable} ${ZARVO_MINGW_TRIPLE}-${tool} REQUIRED)
endforeach()

file(GLOB ZARVO_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${ZARVO_MINGW_TRIPLE}/*-posix)
list(SORT ZARVO_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET ZARVO_MINGW_GCC_DIRS 0 ZARVO_MINGW_GCC_DIR)
if(NOT IS_DIRECTORY "${ZARVO_MINGW_GCC_DIR}" OR NOT IS_DIRECTORY /usr/${ZARVO_MINGW_TRIPLE})
  include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-posix-package.cmake)
  message(FATAL_ERROR "clang for ${ZARVO_MINGW_TRIPLE} takes its C++ library from the posix g++ of mingw-w64, "
    "which is not installed: on Debian and Ubuntu it is the package ${ZARVO_MINGW_POSIX_PACKAGE} "
    "(tools/setup.sh installs it).")
endif()
get_filename_component(ZARVO_MINGW_GCC_VERSION ${ZARVO_MINGW_GCC_DIR} NAME)
string(REGEX REPLACE "-posix$" "" ZARVO_MINGW_GCC_VERSION ${ZARVO_MINGW_GCC_VERSION})

# Toolchain files are read again for every compiler check, each in a build
# folder of its own; each gets its own links.
set(ZARVO_MINGW_SYSROOT ${CMAKE_BINARY_DIR}/clang-sysroot-${ZARVO_MINGW_TRIPLE})
if(NOT EXISTS ${ZARVO_MINGW_SYSROOT}/lib/gcc/${ZARVO_MINGW_TRIPLE}/${ZARVO_MINGW_GCC_VERSION})
  file(MAKE_DIRECTORY ${ZARVO_MINGW_SYSROOT}/lib/gcc/${ZARVO_MINGW_TRIPLE})
  file(CREATE_LINK /usr/${ZARVO_MINGW_TRIPLE} ${ZARVO_MINGW_SYSROOT}/${ZARVO_MINGW_TRIPLE} SYMBOLIC)
  file(CREATE_LINK ${ZARVO_MINGW_GCC_DIR}
    ${ZARVO_MINGW_SYSROOT}/lib/gcc/${ZARVO_MINGW_TRIPLE}/${ZARVO_MINGW_GCC_VERSION} SYMBOLIC)
endif()
set(CMAKE_SYSROOT ${ZARVO_MINGW_SYSROOT})

# GCC for mingw-w64 keeps thread-local variables in emulated TLS, and so does
# its libstdc++ (std::call_once's, for one); clang's code must find them there.
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_FLAGS_INIT "-femulated-tls")

# The posix thread model's libstdc++ calls winpthreads, which clang links only
# when asked. Every program and DLL carries the C++ run-time inside it, as the
# GCC builds do, so nothing beyond zarvo.dll and kelm.dll needs to be found.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-pthread -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-pthread -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-pthread -static")

set(CMAKE_FIND_ROOT_PATH /usr/${ZARVO_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../wine-run.sh)
