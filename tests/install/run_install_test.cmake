# Steps of the installed-package tests, run by ctest through `cmake -P`:
#   install           install the build into WORK_DIR/prefix and check its layout
#   cmake_client      configure, build and run the client with find_package
#   pkgconfig_client  compile the client with pkg-config's flags and run it
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/client_build.cmake)

set(prefix ${WORK_DIR}/prefix)
if(BACKEND STREQUAL "windows")
  set(exe_suffix .exe)
else()
  set(exe_suffix "")
endif()

# The client prints "client: ok" as its last word only when all its checks
# held; a zero exit status alone could come from a program that never ran.
function(run_client)
  run(${ARGN})
  message(STATUS "${run_output}")
  if(NOT run_output MATCHES "client: ok")
    message(FATAL_ERROR "the client did not report success:\n${run_output}")
  endif()
endfunction()

function(expect_file path)
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "the install lacks ${path}")
  endif()
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${WORK_DIR})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

  foreach(path IN ITEMS include/zarvo/zarvo.h include/zarvo/platform/platform.h
      include/zarvo/platform/backend.h include/zarvo/platform/${BACKEND}/win32_api.h
      include/kelm/orv_string.h lib/cmake/Zarvo/ZarvoConfig.cmake
      lib/cmake/Zarvo/ZarvoConfigVersion.cmake lib/cmake/Zarvo/ZarvoTargets.cmake
      lib/pkgconfig/zarvo.pc)
    expect_file(${path})
  endforeach()
  if(BACKEND STREQUAL "windows")
    foreach(path IN ITEMS bin/zarvo.dll bin/kelm.dll lib/libzarvo.dll.a lib/libkelm.dll.a)
      expect_file(${path})
    endforeach()
  else()
    # The shared libraries carry their major version as soname.
    foreach(path IN ITEMS lib/libzarvo.so lib/libzarvo.so.0 lib/libkelm.so lib/libkelm.so.0)
      expect_file(${path})
    endforeach()
  endif()

  # Only the back end that the build uses is shipped; the library's internal
  # headers, test and build-only files are not.
  file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
  foreach(path IN LISTS installed)
    if(path MATCHES "^include/zarvo/platform/${OTHER_BACKEND}/" OR path MATCHES "/internal/"
        OR path MATCHES "\\.(in|cpp|txt)$")
      message(FATAL_ERROR "the install holds ${path}, which it should not")
    endif()
  endforeach()

elseif(STEP STREQUAL "cmake_client")
  set(client_build ${WORK_DIR}/cmake_client)
  file(REMOVE_RECURSE ${client_build})
  zarvo_client_configure_command(configure ${CLIENT_SOURCE_DIR} ${client_build}
    -DCMAKE_PREFIX_PATH=${prefix} -DZARVO_CLIENT_CHECK_HEADERS=ON)
  run(${configure})
  run(${CMAKE_COMMAND} --build ${client_build})
  if(EMULATOR)
    zarvo_prepare_wine_run(${BUILD_DIR}/wineprefix)
  endif()
  run_client(${EMULATOR} ${client_build}/client${exe_suffix})

elseif(STEP STREQUAL "pkgconfig_client")
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs zarvo)
  string(STRIP "${run_output}" pc_flags)
  if(NOT pc_flags MATCHES "-I${prefix}/lib/pkgconfig/../../include" AND NOT pc_flags MATCHES "-I${prefix}/include")
    message(FATAL_ERROR "pkg-config does not point into the install: ${pc_flags}")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS} ${EXE_LINKER_FLAGS}")
  set(client ${WORK_DIR}/pkgconfig_client/client)
  file(MAKE_DIRECTORY ${WORK_DIR}/pkgconfig_client)
  run(${CXX_COMPILER} -std=c++17 ${cxx_flags} ${CLIENT_SOURCE_DIR}/main.cpp ${pc_flags} -o ${client})
  set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
  run_client(${client})

else()
  message(FATAL_ERROR "unknown step '${STEP}'")
endif()
