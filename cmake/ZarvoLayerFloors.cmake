# Checks that the Linux layer's folders reach only their own floor and the
# floors below it, so that no cycle forms between them:
#
#   objects/                  the kinds
#   names/  threads/          named segments; threads, suspension, messages
#   kernel/  time/            object, thread record, handles, engine; time
#   base/                     locks, errors, deadlines, futexes, clock
#
# The face (win32_api.h) may be included from any floor. Two checks, each
# run as a test:
#
# Includes, from the sources (on every back end):
#   cmake -DZARVO_LAYER_DIR=<source>/zarvo/platform/posix -P ZarvoLayerFloors.cmake
#
# Symbols, from the built objects (where the layer is built): no folder's
# object uses a symbol that a folder beside or above defines, and no
# folder's header declares a function or variable of the layer's namespace
# that such a folder defines, or a class whose members it defines, used or
# not. Where a symbol is defined is what nm shows of the objects;
# ZARVO_LAYER_OBJECTS names a file that lists them.
#   cmake -DZARVO_LAYER_DIR=... -DZARVO_LAYER_OBJECTS=<file> -DZARVO_NM=<nm>
#     -P ZarvoLayerFloors.cmake
cmake_minimum_required(VERSION 3.25)

set(floor_base 0)
set(floor_kernel 1)
set(floor_time 1)
set(floor_names 2)
set(floor_threads 2)
set(floor_objects 3)
set(folders base kernel time names threads objects)

set(faults "")

function(floor_of_path path result)
  set(${result} "" PARENT_SCOPE)
  foreach(folder IN LISTS folders)
    if(path MATCHES "/platform/posix/${folder}/")
      set(${result} ${folder} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# Whether `folder` may reach what `owner` defines: its own floor or one below.
function(floor_reaches folder owner result)
  if(folder STREQUAL owner OR floor_${owner} LESS floor_${folder})
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The symbols that nm shows an object defining for good (weak and unique
# ones, the copies of inline functions and templates, are everybody's) or
# using from elsewhere, demangled, one a line.
function(object_symbols object which result)
  if(which STREQUAL "defined")
    execute_process(COMMAND ${ZARVO_NM} -C --defined-only ${object}
      OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  else()
    execute_process(COMMAND ${ZARVO_NM} -C -u ${object}
      OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  endif()
  if(failed)
    message(FATAL_ERROR "${ZARVO_NM} cannot read ${object}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(found "")
  foreach(line IN LISTS lines)
    if(which STREQUAL "defined")
      if(line MATCHES "^[0-9a-fA-F]+ [TDBRGS] (.+)$")
        list(APPEND found "${CMAKE_MATCH_1}")
      endif()
    elseif(line MATCHES "^ *U (.+)$")
      list(APPEND found "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

if(NOT DEFINED ZARVO_LAYER_OBJECTS)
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
else()
  file(READ "${ZARVO_LAYER_OBJECTS}" objects)
  string(STRIP "${objects}" objects)
  set(owners "")
  set(symbols "")
  foreach(object IN LISTS objects)
    floor_of_path("${object}" folder)
    if(NOT folder)
      continue()
    endif()
    object_symbols("${object}" defined defines)
    foreach(symbol IN LISTS defines)
      string(MD5 id "${symbol}")
      set(owner_${id} ${folder})
      list(APPEND symbols "${symbol}")
      list(APPEND owners ${folder})
    endforeach()
  endforeach()

  foreach(object IN LISTS objects)
    floor_of_path("${object}" folder)
    if(NOT folder)
      continue()
    endif()
    get_filename_component(shown "${object}" NAME)
    string(REGEX REPLACE "\\.o(bj)?$" "" shown "${shown}")
    object_symbols("${object}" undefined uses)
    foreach(symbol IN LISTS uses)
      string(MD5 id "${symbol}")
      if(NOT DEFINED owner_${id})
        continue()  # from outside the layer
      endif()
      floor_reaches(${folder} ${owner_${id}} fine)
      if(NOT fine)
        list(APPEND faults "${folder}/${shown} uses ${symbol}, which ${owner_${id}}/ defines")
      endif()
    endforeach()
  endforeach()

  # Declarations: a header of the layer's folders, comments left out, that
  # names a namespace-level function or variable of a folder it may not
  # reach, followed by a parameter list or the end of a declaration.
  foreach(folder IN LISTS folders)
    file(GLOB headers "${ZARVO_LAYER_DIR}/${folder}/*.h")
    foreach(header IN LISTS headers)
      file(STRINGS "${header}" lines)
      set(code "")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "//.*$" "" line "${line}")
        string(APPEND code " ${line}")
      endforeach()
      string(MD5 id "${header}")
      set(code_${id} "${code}")
    endforeach()
    set(headers_${folder} "${headers}")
  endforeach()
  list(LENGTH symbols count)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      list(GET symbols ${i} symbol)
      list(GET owners ${i} owner)
      # A function or variable of the namespace is declared by its name; a
      # member by its class, whose definition says what its members are.
      if(symbol MATCHES "^zarvo_posix::([A-Za-z_][A-Za-z0-9_]*)(\\(|$)")
        set(name "${CMAKE_MATCH_1}")
        set(declaration "[^A-Za-z0-9_:.>]${name}[ \t]*[(;\\[{=]")
      elseif(symbol MATCHES "^zarvo_posix::([A-Za-z_][A-Za-z0-9_]*)::")
        set(name "${CMAKE_MATCH_1}")
        set(declaration "(struct|class)[^;{(]*[ \t]${name}[ \t]*(final[ \t]*)?[:{]")
      else()
        continue()  # in another namespace
      endif()
      foreach(folder IN LISTS folders)
        floor_reaches(${folder} ${owner} fine)
        if(fine)
          continue()
        endif()
        foreach(header IN LISTS headers_${folder})
          string(MD5 id "${header}")
          if(code_${id} MATCHES "${declaration}")
            file(RELATIVE_PATH shown "${ZARVO_LAYER_DIR}" "${header}")
            list(APPEND faults "${shown} declares ${name}, which ${owner}/ defines")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endif()
endif()

if(faults)
  list(REMOVE_DUPLICATES faults)  # a class's members name it once each
  list(JOIN faults "\n  " listed)
  message(FATAL_ERROR "the layer's floors are crossed:\n  ${listed}")
endif()
message(STATUS "the layer's floors hold")
