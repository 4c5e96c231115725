# Every public header must compile as a client's first and only include, and
# twice in a row (a missing include guard shows there), and again under
# ZARVO_NO_WIN32_NAMES. On Windows each one
# compiles again after <windows.h>, which a client has often included first.
# The sources are written at configure time; a new header is picked up by the
# glob on the next build.
set(ZARVO_HEADER_CHECK_DIR ${PROJECT_BINARY_DIR}/header_check)
file(GLOB_RECURSE ZARVO_PUBLIC_HEADERS CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/zarvo/*.h ${PROJECT_SOURCE_DIR}/kelm/*.h)
list(FILTER ZARVO_PUBLIC_HEADERS EXCLUDE REGEX "^zarvo/platform/${ZARVO_OTHER_BACKEND}/|/internal/")

set(ZARVO_HEADER_CHECK_SOURCES)
foreach(header IN LISTS ZARVO_PUBLIC_HEADERS)
  string(MAKE_C_IDENTIFIER ${header} stem)
  set(source ${ZARVO_HEADER_CHECK_DIR}/${stem}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include <${header}>\n#include <${header}>\n" @ONLY)
  list(APPEND ZARVO_HEADER_CHECK_SOURCES ${source})
  # The Linux layer's own headers are its internals and use the Win32 names.
  if(NOT header MATCHES "^zarvo/platform/posix/" OR header STREQUAL "zarvo/platform/posix/win32_api.h")
    set(source ${ZARVO_HEADER_CHECK_DIR}/${stem}_no_win32_names.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#define ZARVO_NO_WIN32_NAMES\n#include <${header}>\n" @ONLY)
    list(APPEND ZARVO_HEADER_CHECK_SOURCES ${source})
  endif()
  if(WIN32)
    set(source ${ZARVO_HEADER_CHECK_DIR}/${stem}_after_windows.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include <windows.h>\n#include <${header}>\n" @ONLY)
    list(APPEND ZARVO_HEADER_CHECK_SOURCES ${source})
  endif()
endforeach()

# Compiled as a client compiles them: no ZARVO_BUILDING, so the import side of
# the export macros is what gets checked.
add_library(zarvo_header_check OBJECT ${ZARVO_HEADER_CHECK_SOURCES})
target_link_libraries(zarvo_header_check PRIVATE zarvo zarvo_warnings)
