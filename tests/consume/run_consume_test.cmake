# Configures, builds and runs the consumer project in WORK_DIR with zarvo
# taken in as MODE says. For fetch, the source tree is first packed into an
# archive: the files that a build of the library needs, as a release would
# hold them.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/wine_runtime_path.cmake)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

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
set(configure ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${build} -G ${GENERATOR}
  -DZARVO_CONSUME=${MODE} ${source_args} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
  "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}")
if(MAKE_PROGRAM)
  list(APPEND configure -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
if(TOOLCHAIN_FILE)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
else()
  list(APPEND configure -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
run(${configure})

# The library's own tests and examples stay out of a consumer's build.
file(STRINGS ${build}/CMakeCache.txt options REGEX "^ZARVO_BUILD_(TESTS|EXAMPLES):BOOL=")
if(NOT options MATCHES "ZARVO_BUILD_TESTS:BOOL=OFF" OR NOT options MATCHES "ZARVO_BUILD_EXAMPLES:BOOL=OFF")
  message(FATAL_ERROR "a consumer builds zarvo's tests or examples: ${options}")
endif()

run(${CMAKE_COMMAND} --build ${build} --target consumer)
if(EMULATOR)
  if(NOT DEFINED ENV{ZARVO_WINEPREFIX})
    set(ENV{ZARVO_WINEPREFIX} ${WINEPREFIX_DIR})
  endif()
  zarvo_set_wine_runtime_path(${CXX_COMPILER})
  run(${EMULATOR} ${build}/consumer.exe)
else()
  run(${build}/consumer)
endif()
message(STATUS "${run_output}")
if(NOT run_output MATCHES "consumer: ok")
  message(FATAL_ERROR "the consumer did not report success:\n${run_output}")
endif()
