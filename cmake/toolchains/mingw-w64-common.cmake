# Shared by the mingw-w64 toolchain files. The compilers are the posix thread
# model ones (the -posix suffix): std::thread, std::mutex and
# std::condition_variable work on them, which the win32 model of GCC 12 lacks.
# One model for every Windows build, so tests and clients see one run-time.
# A compiler the user names (CMAKE_CXX_COMPILER, or CXX in the environment;
# CMAKE_C_COMPILER or CC for C) is the one used.
if(NOT CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  find_program(ZARVO_MINGW_CXX ${ZARVO_MINGW_TRIPLE}-g++-posix)
  if(NOT ZARVO_MINGW_CXX)
    include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-posix-package.cmake)
    message(FATAL_ERROR "${ZARVO_MINGW_TRIPLE}-g++-posix, the mingw-w64 compiler with the posix thread model, "
      "is not installed: on Debian and Ubuntu it is the package ${ZARVO_MINGW_POSIX_PACKAGE} "
      "(tools/setup.sh installs it). Or name a compiler with -DCMAKE_CXX_COMPILER=... or CXX.")
  endif()
  set(CMAKE_CXX_COMPILER ${ZARVO_MINGW_CXX})
endif()
if(NOT CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
  set(CMAKE_C_COMPILER ${ZARVO_MINGW_TRIPLE}-gcc-posix)
endif()
if(NOT CMAKE_RC_COMPILER AND NOT DEFINED ENV{RC})
  set(CMAKE_RC_COMPILER ${ZARVO_MINGW_TRIPLE}-windres)
endif()

# Headers, libraries and packages come from the target's root alone, never
# from the Linux host. A prefix named in CMAKE_PREFIX_PATH (an installed zarvo,
# say) counts as a root too, so a client finds the package the same way as on
# Linux.
set(CMAKE_FIND_ROOT_PATH /usr/${ZARVO_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine in a throwaway prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../wine-run.sh)
