# Checks that the Linux layer's folders include only their own floor and the
# floors below it, so that no cycle forms between them:
#
#   objects/                  the kinds
#   names/  threads/          named segments; threads, suspension, messages
#   kernel/  time/            object, thread record, handles, engine; time
#   base/                     locks, errors, deadlines, futexes, clock
#
# The face (win32_api.h) may be included from any floor. Run as a test:
#   cmake -DZARVO_LAYER_DIR=<source>/zarvo/platform/posix -P ZarvoLayerFloors.cmake
cmake_minimum_required(VERSION 3.25)

set(floor_base 0)
set(floor_kernel 1)
set(floor_time 1)
set(floor_names 2)
set(floor_threads 2)
set(floor_objects 3)
set(folders base kernel time names threads objects)

set(faults "")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE files "${ZARVO_LAYER_DIR}/${folder}/*.h" "${ZARVO_LAYER_DIR}/${folder}/*.cpp")
  foreach(path IN LISTS files)
    file(RELATIVE_PATH shown "${ZARVO_LAYER_DIR}" "${path}")
    file(STRINGS "${path}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*<zarvo/platform/posix/")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "<zarvo/platform/posix/([^>]+)>" found "${line}")
      set(target "${CMAKE_MATCH_1}")
      if(NOT target MATCHES "/")
        continue()  # the face
      endif()
      string(REGEX REPLACE "/.*" "" reached "${target}")
      if(NOT DEFINED floor_${reached})
        list(APPEND faults "${shown} includes ${target}, of no floor of the layer")
      elseif(NOT reached STREQUAL folder AND NOT floor_${reached} LESS floor_${folder})
        list(APPEND faults "${shown} includes ${target}: ${reached}/ is not below ${folder}/")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " listed)
  message(FATAL_ERROR "the layer's floors are crossed:\n  ${listed}")
endif()
message(STATUS "the layer's floors hold")
