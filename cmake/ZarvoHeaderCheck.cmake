# Every public header must compile as a client's first and only include, and
# twice in a row (a missing include guard shows there). On Windows each one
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
