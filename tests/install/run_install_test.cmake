# Steps of the installed-package tests, run by ctest through `cmake -P`:
#   install           install the build into WORK_DIR/prefix and check its layout
#   cmake_client      configure, build and run the client with find_package
#   pkgconfig_client  compile the client with pkg-config's flags and run it
#   after_demo        run tools/demo.sh in a tree of its own, then install
#                     that tree as the README says
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/client_build.cmake)

set(prefix ${WORK_DIR}/prefix)
function(expect_client_ok)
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
  zarvo_run_client_programs(${client_build} ${BUILD_DIR}/wineprefix)

elseif(STEP STREQUAL "pkgconfig_client")
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs zarvo)
  string(STRIP "${run_output}" pc_flags)
  if(NOT pc_flags MATCHES "-I${prefix}/lib/pkgconfig/../../include" AND NOT pc_flags MATCHES "-I${prefix}/include")
    message(FATAL_ERROR "pkg-config does not point into the install: ${pc_flags}")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS} ${EXE_LINKER_FLAGS}")
  set(client_dir ${WORK_DIR}/pkgconfig_client)
  file(MAKE_DIRECTORY ${client_dir})
  # Found through a run path to the install's libraries alone, with the
  # linker dropping unused libraries: kelm comes through zarvo's run path.
  run(${CXX_COMPILER} -std=c++17 ${cxx_flags} -Wl,--as-needed ${CLIENT_SOURCE_DIR}/sync_client.cpp
    ${pc_flags} -Wl,-rpath,${prefix}/lib -o ${client_dir}/sync_client)
  run(${client_dir}/sync_client)
  expect_client_ok()
  # The full client, with the install's libraries on the loader's path.
  run(${PKG_CONFIG} --modversion zarvo)
  string(STRIP "${run_output}" pc_version)
  run(${CXX_COMPILER} -std=c++17 ${cxx_flags} "-DZARVO_PACKAGE_VERSION=\"${pc_version}\""
    ${CLIENT_SOURCE_DIR}/main.cpp ${pc_flags} -o ${client_dir}/client)
  set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
  run(${client_dir}/client)
  expect_client_ok()

elseif(STEP STREQUAL "after_demo")
  # Beside the work folder, which the install step empties.
  set(demo_root ${WORK_DIR}-after-demo)
  file(REMOVE_RECURSE ${demo_root})
  set(ENV{ZARVO_BUILD_ROOT} ${demo_root})
  set(ENV{ZARVO_JOBS} 4)
  run(bash ${SOURCE_DIR}/tools/demo.sh)
  run(${CMAKE_COMMAND} --install ${demo_root}/linux --prefix ${demo_root}/prefix)
  foreach(path IN ITEMS bin/zarvo-locks lib/libzarvo.so lib/libkelm.so include/zarvo/zarvo.h
      lib/cmake/Zarvo/ZarvoConfig.cmake)
    if(NOT EXISTS ${demo_root}/prefix/${path})
      message(FATAL_ERROR "the install after the demo lacks ${path}")
    endif()
  endforeach()
  file(REMOVE_RECURSE ${demo_root})

else()
  message(FATAL_ERROR "unknown step '${STEP}'")
endif()
