# 32-bit Windows with mingw-w64, the primary target. The posix thread model
# gives std::thread and std::mutex to tests and clients; the DLLs link its
# run-time statically, so nothing beyond zarvo.dll and kelm.dll ships.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(ZARVO_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
