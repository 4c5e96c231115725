# One source per installed header, each including its header alone. Only the
# installed include directory is searched, so a header that reaches for a file
# the package does not ship fails to compile here.
get_target_property(zarvo_includes Zarvo::zarvo INTERFACE_INCLUDE_DIRECTORIES)
list(GET zarvo_includes 0 zarvo_include_dir)
file(GLOB_RECURSE installed_headers RELATIVE ${zarvo_include_dir}
  ${zarvo_include_dir}/zarvo/*.h ${zarvo_include_dir}/kelm/*.h)
if(NOT installed_headers)
  message(FATAL_ERROR "no headers installed under ${zarvo_include_dir}")
endif()
set(header_sources)
foreach(header IN LISTS installed_headers)
  string(MAKE_C_IDENTIFIER ${header} stem)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/headers/${stem}.cpp CONTENT "#include <${header}>\n" @ONLY)
  list(APPEND header_sources ${CMAKE_BINARY_DIR}/headers/${stem}.cpp)
endforeach()
add_library(installed_headers OBJECT ${header_sources})
target_compile_features(installed_headers PRIVATE cxx_std_17)
target_link_libraries(installed_headers PRIVATE Zarvo::zarvo)
