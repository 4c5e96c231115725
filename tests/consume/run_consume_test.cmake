# Configures, builds and runs the consumer project in WORK_DIR with zarvo
# taken in as MODE says. For fetch, the source tree is first packed into an
# archive: the files that a build of the library needs, as a release would
# hold them.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/client_build.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

if(MODE STREQUAL "fetch")
  set(archive ${WORK_DIR}/zarvo-source.tar.gz)
  run(${CMAKE_COMMAND} -E chdir ${SOURCE_DIR}
    ${CMAKE_COMMAND} -E tar czf ${archive} CMakeLists.txt zarvo.pc.in cmake kelm zarvo)
  file(SHA256 ${archive} hash)
  file(TO_CMAKE_PATH "${archive}" archive)
  set(source_args -DZARVO_SOURCE=file://${archive} -DZARVO_SOURCE_SHA256=${hash})
else()
  set(source_args -DZARVO_SOURCE=${SOURCE_DIR})
endif()

# A warning in every source, as a newer compiler's new warning would bring:
# zarvo's sources must build with it, warnings being errors only in zarvo's
# own build.
set(warning_header ${WORK_DIR}/new_warning.h)
file(WRITE ${warning_header} "#warning \"a warning the consumer's compiler gives\"\n")
set(CXX_FLAGS "${CXX_FLAGS} -include ${warning_header}")

set(build ${WORK_DIR}/build)
zarvo_client_configure_command(configure ${PROJECT_DIR} ${build}
  -DZARVO_CONSUME=${MODE} ${source_args} "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}")
run(${configure})

# The library's own tests and examples stay out of a consumer's build.
file(STRINGS ${build}/CMakeCache.txt options REGEX "^ZARVO_BUILD_(TESTS|EXAMPLES):BOOL=")
if(NOT options MATCHES "ZARVO_BUILD_TESTS:BOOL=OFF" OR NOT options MATCHES "ZARVO_BUILD_EXAMPLES:BOOL=OFF")
  message(FATAL_ERROR "a consumer builds zarvo's tests or examples: ${options}")
endif()

# The whole build, as the consumer runs it: zarvo contributes its libraries
# alone, not the check of its headers nor the static library of its tests.
run(${CMAKE_COMMAND} --build ${build})
if(NOT run_output MATCHES "a warning the consumer's compiler gives")
  message(FATAL_ERROR "the build did not show the warning:\n${run_output}")
endif()
file(GLOB_RECURSE extra RELATIVE ${build} ${build}/*header_check* ${build}/*zarvo_static*)
list(FILTER extra EXCLUDE REGEX "^CMakeFiles/|/CMakeFiles/")
if(extra)
  message(FATAL_ERROR "a consumer's build builds more of zarvo than its libraries: ${extra}")
endif()

if(MODE STREQUAL "fetch")
  set(program ${build}/bin/consumer)
else()
  set(program ${build}/consumer)
endif()
if(EMULATOR AND MODE STREQUAL "fetch")
  # Nothing on Wine's path: the program finds zarvo's DLLs beside it and
  # carries its own run-time.
  if(NOT DEFINED ENV{ZARVO_WINEPREFIX})
    set(ENV{ZARVO_WINEPREFIX} ${WINEPREFIX_DIR})
  endif()
  unset(ENV{WINEPATH})
  run(${EMULATOR} ${program}.exe)
elseif(EMULATOR)
  zarvo_prepare_wine_run(${WINEPREFIX_DIR})
  run(${EMULATOR} ${program}.exe)
else()
  run(${program})
endif()
message(STATUS "${run_output}")
if(NOT run_output MATCHES "consumer: ok")
  message(FATAL_ERROR "the consumer did not report success:\n${run_output}")
endif()
