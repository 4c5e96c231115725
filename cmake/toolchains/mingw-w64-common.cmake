# Shared by the mingw-w64 toolchain files. The compilers are the posix thread
# model ones (the -posix suffix): std::thread, std::mutex and
# std::condition_variable work on them, which the win32 model of GCC 12 lacks.
# One model for every Windows build, so tests and clients see one run-time.
set(CMAKE_C_COMPILER ${ZARVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZARVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZARVO_MINGW_TRIPLE}-windres)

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
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../tools/wine-run.sh)
