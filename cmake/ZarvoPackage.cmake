# Binary packages of the install, made in the build tree by the `package`
# target, in packages/. Windows: a .zip made by cpack, holding exactly what
# `cmake --install` puts in place. Linux: the Debian packages that
# ZarvoDebian.cmake makes (libzarvo0, libzarvo-dev, zarvo-locks and their
# debug symbols), from a build of their own for /usr. Either way a client uses
# them through find_package(Zarvo) or pkg-config.
if(NOT WIN32)
  set(ZARVO_DEBIAN_ARGS
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DGENERATOR=${CMAKE_GENERATOR}
    -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
    -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DVERSION=${PROJECT_VERSION})
  # A tree configured before with cpack's packaging has its configuration
  # file, which reserves the name of the target.
  file(REMOVE ${PROJECT_BINARY_DIR}/CPackConfig.cmake ${PROJECT_BINARY_DIR}/CPackSourceConfig.cmake)
  add_custom_target(package
    COMMAND ${CMAKE_COMMAND} ${ZARVO_DEBIAN_ARGS} -DWORK_DIR=${PROJECT_BINARY_DIR}/debian
      -DOUTPUT_DIR=${PROJECT_BINARY_DIR}/packages -P ${PROJECT_SOURCE_DIR}/cmake/ZarvoDebian.cmake
    COMMENT "Making the Debian packages in ${PROJECT_BINARY_DIR}/packages"
    VERBATIM USES_TERMINAL)
  return()
endif()

set(CPACK_PACKAGE_NAME zarvo)
set(CPACK_PACKAGE_VENDOR "The Zarvo developers")
set(CPACK_PACKAGE_CONTACT "Zarvo developers <zarvo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Thread and synchronisation library: mutexes, events, semaphores, read-write sections, conditions, threads")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Relative to the folder that cpack runs in; the package target runs it in
# the build tree.
set(CPACK_OUTPUT_FILE_PREFIX packages)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES OFF)

set(CPACK_GENERATOR ZIP)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ZARVO_PACKAGE_TARGET win64)
else()
  set(ZARVO_PACKAGE_TARGET win32)
endif()
# One folder inside the archive, named as the archive.
set(CPACK_PACKAGE_FILE_NAME zarvo-${PROJECT_VERSION}-${ZARVO_PACKAGE_TARGET})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

include(CPack)
