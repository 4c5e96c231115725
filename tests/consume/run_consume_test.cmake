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

set(build ${WORK_DIR}/build)
zarvo_client_configure_command(configure ${PROJECT_DIR} ${build}
  -DZARVO_CONSUME=${MODE} ${source_args} "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}")
run(${configure})

# The library's own tests and examples stay out of a consumer's build.
file(STRINGS ${build}/CMakeCache.txt options REGEX "^ZARVO_BUILD_(TESTS|EXAMPLES):BOOL=")
if(NOT options MATCHES "ZARVO_BUILD_TESTS:BOOL=OFF" OR NOT options MATCHES "ZARVO_BUILD_EXAMPLES:BOOL=OFF")
  message(FATAL_ERROR "a consumer builds zarvo's tests or examples: ${options}")
endif()

run(${CMAKE_COMMAND} --build ${build} --target consumer)
if(EMULATOR)
  zarvo_prepare_wine_run(${WINEPREFIX_DIR})
  run(${EMULATOR} ${build}/consumer.exe)
else()
  run(${build}/consumer)
endif()
message(STATUS "${run_output}")
if(NOT run_output MATCHES "consumer: ok")
  message(FATAL_ERROR "the consumer did not report success:\n${run_output}")
endif()
