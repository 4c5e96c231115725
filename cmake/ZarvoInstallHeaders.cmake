# Run by `cmake --install`. Installs the public headers: every header of the
# library outside the back ends' folders and the `internal/` folders, kelm's
# headers, and the generated back-end header; of the back end's own folder
# only the headers that those reach through their includes, since the rest are
# the platform layer's internals. A public header that reaches an internal one
# fails the install, since a client could not compile it. The includes are
# followed when the install runs, so the set is that of the sources being
# installed.
#
# Set by the caller: ZARVO_SOURCE_DIR, ZARVO_GENERATED_INCLUDE, ZARVO_INCLUDE_DESTINATION.

# An install script runs with no policies of the project's set.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

file(GLOB_RECURSE headers RELATIVE ${ZARVO_SOURCE_DIR}
  ${ZARVO_SOURCE_DIR}/zarvo/*.h ${ZARVO_SOURCE_DIR}/kelm/*.h)
set(pending zarvo/platform/backend.h zarvo/platform/win32_calls.h)
foreach(header IN LISTS headers)
  if(NOT header MATCHES "^zarvo/platform/(posix|windows)/" AND NOT header MATCHES "/internal/")
    list(APPEND pending ${header})
  endif()
endforeach()

function(zarvo_header_path name out)
  if(EXISTS ${ZARVO_GENERATED_INCLUDE}/${name})
    set(${out} ${ZARVO_GENERATED_INCLUDE}/${name} PARENT_SCOPE)
  elseif(EXISTS ${ZARVO_SOURCE_DIR}/${name})
    set(${out} ${ZARVO_SOURCE_DIR}/${name} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(selected)
while(pending)
  list(POP_FRONT pending name)
  if(name IN_LIST selected)
    continue()
  endif()
  zarvo_header_path(${name} path)
  if(NOT path)
    message(FATAL_ERROR "a public header includes ${name}, which does not exist")
  endif()
  if(name MATCHES "/internal/")
    message(FATAL_ERROR "a public header includes the internal header ${name}")
  endif()
  list(APPEND selected ${name})
  file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  get_filename_component(dir ${name} DIRECTORY)
  foreach(line IN LISTS lines)
    if(line MATCHES "<((zarvo|kelm)/[^>]+)>")
      list(APPEND pending ${CMAKE_MATCH_1})
    elseif(line MATCHES "\"([^\"]+)\"")
      # A quoted include is looked up beside the including header first.
      set(quoted ${CMAKE_MATCH_1})
      get_filename_component(beside /${dir}/${quoted} ABSOLUTE)
      string(REGEX REPLACE "^/" "" beside ${beside})
      zarvo_header_path(${beside} found)
      if(found)
        list(APPEND pending ${beside})
      else()
        zarvo_header_path(${quoted} found)
        if(found)
          list(APPEND pending ${quoted})
        endif()
      endif()
    endif()
  endforeach()
endwhile()

list(SORT selected)
foreach(name IN LISTS selected)
  zarvo_header_path(${name} path)
  get_filename_component(dir ${name} DIRECTORY)
  file(INSTALL FILES ${path} DESTINATION ${CMAKE_INSTALL_PREFIX}/${ZARVO_INCLUDE_DESTINATION}/${dir})
endforeach()

cmake_policy(POP)
