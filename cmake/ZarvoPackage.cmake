# Binary packages of the install, made by `cpack` in the build tree (or the
# `package` target): a .deb on Linux, a .zip on Windows, in packages/. Each
# holds exactly what `cmake --install` puts in place, so a client uses it
# through find_package(Zarvo) or pkg-config.
set(CPACK_PACKAGE_NAME zarvo)
set(CPACK_PACKAGE_VENDOR "The Zarvo developers")
set(CPACK_PACKAGE_CONTACT "The Zarvo developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Thread and synchronisation library: mutexes, events, semaphores, read-write sections, conditions, threads")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Relative to the folder that cpack runs in; the package target runs it in
# the build tree.
set(CPACK_OUTPUT_FILE_PREFIX packages)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES OFF)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(ZARVO_PACKAGE_TARGET win64)
  else()
    set(ZARVO_PACKAGE_TARGET win32)
  endif()
  # One folder inside the archive, named as the archive.
  set(CPACK_PACKAGE_FILE_NAME zarvo-${PROJECT_VERSION}-${ZARVO_PACKAGE_TARGET})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The libraries need the C and C++ run-times alone.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Zarvo gives C++ programs mutexes, critical sections, read-write sections,\n\
semaphores, events and condition variables, scoped guards, threads that start\n\
through a handshake and a date-time value, with the semantics of their Win32\n\
namesakes. Unbounded waits report to a deadlock log every ten minutes.\n\
This package holds the shared libraries, the headers, a CMake package\n\
(find_package(Zarvo)) and a pkg-config file.")
endif()

include(CPack)
