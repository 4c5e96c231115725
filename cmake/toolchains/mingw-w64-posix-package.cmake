# Sets ZARVO_MINGW_POSIX_PACKAGE to the Debian package of the posix thread
# model g++ for ZARVO_MINGW_TRIPLE (g++-mingw-w64-i686-posix,
# g++-mingw-w64-x86-64-posix), for the toolchain files' messages.
string(REGEX REPLACE "-w64-mingw32$" "" ZARVO_MINGW_POSIX_PACKAGE ${ZARVO_MINGW_TRIPLE})
string(REPLACE "_" "-" ZARVO_MINGW_POSIX_PACKAGE ${ZARVO_MINGW_POSIX_PACKAGE})
set(ZARVO_MINGW_POSIX_PACKAGE g++-mingw-w64-${ZARVO_MINGW_POSIX_PACKAGE}-posix)
