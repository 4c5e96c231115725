# The toolchain file keeps a compiler that the user names, on the command
# line (CMAKE_CXX_COMPILER) or in the environment (CXX): each way, a project
# configured with it names a wrapper around this build's compiler, and the
# configured project must have taken the wrapper.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/client_build.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(wrapper ${WORK_DIR}/users-cxx)
file(CONFIGURE OUTPUT ${wrapper} CONTENT "#!/bin/sh\nexec \"${CXX_COMPILER}\" \"$@\"\n" @ONLY)
file(CHMOD ${wrapper} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

foreach(way IN ITEMS option environment)
  set(build ${WORK_DIR}/${way})
  set(command ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${build} -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
  if(MAKE_PROGRAM)
    list(APPEND command -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
  endif()
  if(way STREQUAL "option")
    unset(ENV{CXX})
    run(${command} -DCMAKE_CXX_COMPILER=${wrapper})
  else()
    set(ENV{CXX} ${wrapper})
    run(${command})
  endif()
  file(STRINGS ${build}/CMakeCache.txt compiler REGEX "^CMAKE_CXX_COMPILER:")
  string(REGEX REPLACE "^[^=]*=" "" compiler "${compiler}")
  if(NOT compiler STREQUAL wrapper)
    message(FATAL_ERROR "named by ${way}, ${wrapper} is not the compiler: ${compiler}")
  endif()
endforeach()
