# Steps of the installed-package tests, run by ctest through `cmake -P`:
#   install           install the build into WORK_DIR/prefix and check its layout
#   cmake_client      configure, build and run the client with find_package
#   pkgconfig_client  compile the client with pkg-config's flags and run it
#   c_cmake_client    the C client (a Win32 thread module) through
#                     Zarvo::win32_compat, built and run
#   c_pkgconfig_client  the same with zarvo-win32-compat's flags, with and
#                     without _WIN32 defined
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
      include/zarvo/platform/library_build.h include/kelm/library_build.h lib/pkgconfig/zarvo-win32-compat.pc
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
    # The shared libraries carry their major version as soname; the
    # compatibility folder stands apart from include/.
    foreach(path IN ITEMS lib/libzarvo.so lib/libzarvo.so.0 lib/libkelm.so lib/libkelm.so.0
        include/zarvo-win32-compat/windows.h include/zarvo-win32-compat/Windows.h
        include/zarvo-win32-compat/process.h)
      expect_file(${path})
    endforeach()
  endif()

  # Only the back end that the build uses is shipped; the library's internal
  # headers, test and build-only files are not (the Windows install's
  # examples/ holds sources to copy from).
  file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
  foreach(path IN LISTS installed)
    if(path MATCHES "^include/zarvo/platform/${OTHER_BACKEND}/" OR path MATCHES "/internal/"
        OR path MATCHES "\\.in$|(^|/)CMakeLists\\.txt$" OR (path MATCHES "\\.cpp$" AND NOT path MATCHES "^examples/"))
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

elseif(STEP STREQUAL "c_cmake_client")
  set(client_build ${WORK_DIR}/c_cmake_client)
  file(REMOVE_RECURSE ${client_build})
  zarvo_client_configure_command(configure ${C_CLIENT_SOURCE_DIR} ${client_build} -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_C_FLAGS=${CXX_FLAGS}")
  if(C_COMPILER AND NOT TOOLCHAIN_FILE)
    list(APPEND configure -DCMAKE_C_COMPILER=${C_COMPILER})
  endif()
  run(${configure})
  run(${CMAKE_COMMAND} --build ${client_build})
  set(suffix "")
  if(EMULATOR)
    zarvo_prepare_wine_run(${BUILD_DIR}/wineprefix)
    set(suffix .exe)
  endif()
  file(GLOB programs RELATIVE ${client_build} ${client_build}/work_pool_*${suffix})
  list(FILTER programs INCLUDE REGEX "^work_pool_[a-z0-9_]+${suffix}$")
  if(NOT programs)
    message(FATAL_ERROR "the C client built no program")
  endif()
  foreach(program IN LISTS programs)
    set(run_output "")
    run(${EMULATOR} ${client_build}/${program})
    message(STATUS "${program}: ${run_output}")
    expect_client_ok()
  endforeach()

elseif(STEP STREQUAL "c_pkgconfig_client")
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs zarvo-win32-compat)
  string(STRIP "${run_output}" pc_flags)
  if(NOT pc_flags MATCHES "/include/zarvo-win32-compat( |$)")
    message(FATAL_ERROR "zarvo-win32-compat does not give the compatibility folder: ${pc_flags}")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(c_flags UNIX_COMMAND "${CXX_FLAGS} ${EXE_LINKER_FLAGS}")
  if(NOT C_COMPILER)
    set(C_COMPILER cc)
  endif()
  set(client_dir ${WORK_DIR}/c_pkgconfig_client)
  file(MAKE_DIRECTORY ${client_dir})
  foreach(variant IN ITEMS plain win32_defined)
    set(defines "")
    if(variant STREQUAL "win32_defined")
      set(defines -D_WIN32)
    endif()
    run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${defines} ${c_flags} ${C_CLIENT_SOURCE_DIR}/work_pool_test.c
      ${C_CLIENT_SOURCE_DIR}/work_pool_win32.c ${pc_flags} -Wl,-rpath,${prefix}/lib -o ${client_dir}/${variant})
    run(${client_dir}/${variant})
    message(STATUS "${variant}: ${run_output}")
    expect_client_ok()
  endforeach()

elseif(STEP STREQUAL "after_demo")
  # Beside the work folder, which the install step empties.
  set(demo_root ${WORK_DIR}-after-demo)
  file(REMOVE_RECURSE ${demo_root})
  set(ENV{ZARVO_BUILD_ROOT} ${demo_root})
  set(ENV{ZARVO_JOBS} 4)
  run(bash ${SOURCE_DIR}/tools/demo.sh)
  run(${CMAKE_COMMAND} --install ${demo_root}/linux --prefix ${demo_root}/prefix)
  foreach(path IN ITEMS bin/zarvo-locks share/man/man1/zarvo-locks.1 lib/libzarvo.so lib/libkelm.so
      include/zarvo/zarvo.h lib/cmake/Zarvo/ZarvoConfig.cmake)
    if(NOT EXISTS ${demo_root}/prefix/${path})
      message(FATAL_ERROR "the install after the demo lacks ${path}")
    endif()
  endforeach()
  file(REMOVE_RECURSE ${demo_root})

else()
  message(FATAL_ERROR "unknown step '${STEP}'")
endif()
