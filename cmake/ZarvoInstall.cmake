# The installed package: headers under include/zarvo and include/kelm, the
# libraries, a CMake package (Zarvo::zarvo, which brings Zarvo::kelm, and
# Zarvo::win32_compat) and pkg-config files (zarvo, zarvo-win32-compat). On
# Linux the compatibility folder goes to include/zarvo-win32-compat, apart
# from include/, so that only a client that asks for it meets its
# <windows.h>.
include(CMakePackageConfigHelpers)

install(TARGETS zarvo kelm zarvo_win32_compat EXPORT ZarvoTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(CODE "
  set(ZARVO_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(ZARVO_GENERATED_INCLUDE \"${PROJECT_BINARY_DIR}/generated/include\")
  set(ZARVO_INCLUDE_DESTINATION \"${CMAKE_INSTALL_INCLUDEDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/ZarvoInstallHeaders.cmake\")")

set(ZARVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Zarvo)
install(EXPORT ZarvoTargets NAMESPACE Zarvo:: DESTINATION ${ZARVO_CMAKE_DIR})
configure_package_config_file(cmake/ZarvoConfig.cmake.in ${PROJECT_BINARY_DIR}/ZarvoConfig.cmake
  INSTALL_DESTINATION ${ZARVO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZarvoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZarvoConfig.cmake ${PROJECT_BINARY_DIR}/ZarvoConfigVersion.cmake
  DESTINATION ${ZARVO_CMAKE_DIR})

if(ZARVO_BACKEND STREQUAL "posix")
  set(ZARVO_PC_LIBS "-lzarvo -lkelm")
  set(ZARVO_PC_LIBS_PRIVATE "-lpthread -lrt")
else()
  # The import libraries by their full names: with -static the linker seeks
  # -lzarvo as libzarvo.a alone, and there is no static zarvo.
  set(ZARVO_PC_LIBS "-l:libzarvo.dll.a -l:libkelm.dll.a")
  set(ZARVO_PC_LIBS_PRIVATE "-luser32 -lkernel32")
endif()
# The pkg-config file finds its prefix from its own place, so that an install
# with `cmake --install --prefix` elsewhere still points at itself.
set(ZARVO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZARVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ZARVO_PC_UP /prefix/${ZARVO_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" ZARVO_PC_UP "${ZARVO_PC_UP}")
  set(ZARVO_PC_PREFIX "\${pcfiledir}/${ZARVO_PC_UP}")
endif()
configure_file(zarvo.pc.in ${PROJECT_BINARY_DIR}/zarvo.pc @ONLY)
if(ZARVO_BACKEND STREQUAL "posix")
  set(ZARVO_COMPAT_CFLAGS "-I\${includedir}/zarvo-win32-compat")
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/zarvo/platform/posix/win32_compat/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zarvo-win32-compat)
else()
  set(ZARVO_COMPAT_CFLAGS "")
endif()
configure_file(cmake/zarvo-win32-compat.pc.in ${PROJECT_BINARY_DIR}/zarvo-win32-compat.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zarvo.pc ${PROJECT_BINARY_DIR}/zarvo-win32-compat.pc DESTINATION ${ZARVO_PC_DIR})

if(WIN32)
  include(${PROJECT_SOURCE_DIR}/cmake/ZarvoWindowsPackage.cmake)
endif()
