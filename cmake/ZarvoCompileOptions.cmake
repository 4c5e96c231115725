# Zarvo's own build makes warnings errors on every back end and compiler.
# Built inside another project, its sources keep the warnings but not the
# errors: a newer compiler's new warning must not stop that project's build.
option(ZARVO_WARNINGS_AS_ERRORS "Treat warnings in zarvo's sources as errors" ${PROJECT_IS_TOP_LEVEL})
add_library(zarvo_warnings INTERFACE)
target_compile_options(zarvo_warnings INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion>
  # Clang checks the layer's lock annotations (thread_annotations.h), the
  # declared lock order among them (a check Clang counts as beta).
  $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety -Wthread-safety-beta>)
if(ZARVO_WARNINGS_AS_ERRORS)
  target_compile_options(zarvo_warnings INTERFACE $<$<CXX_COMPILER_ID:GNU,Clang>:-Werror>)
  # GCC's sanitizer instrumentation brings false -Wmaybe-uninitialized
  # reports (GCC's manual advises against -Werror with sanitizers; seen here
  # inside <regex>). In those builds that one warning stays a warning; the
  # plain builds keep it an error.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    target_compile_options(zarvo_warnings INTERFACE -Wno-error=maybe-uninitialized)
  endif()
endif()

# A 32-bit x86 build computes doubles with SSE2, as the 64-bit and Linux
# builds do, so that results agree to the last bit.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$" AND WIN32)
  target_compile_options(zarvo_warnings INTERFACE -msse2 -mfpmath=sse)
endif()

# Windows binaries carry the GCC and C++ run-times and winpthreads inside
# them, so that a client needs no DLL beyond ours.
function(zarvo_link_runtime target)
  if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# A shared library of ours resolves every symbol when it is linked, as a DLL
# must, so that a missing definition fails the library's link on Linux too
# and not a client's; and it exports the set that a DLL exports (exports.map).
# Its calls to its own exported functions bind inside it, as a DLL's do,
# rather than through the procedure linkage table on every lock and release.
# Installed, it finds its sibling libraries in its own folder ($ORIGIN), so an
# install or an unpacked package anywhere starts a client whose linker left
# kelm out of the client's own dependencies (--as-needed): the loader seeks a
# library's dependencies through that library's run path, not the program's.
function(zarvo_shared_library target)
  if(NOT WIN32 AND NOT APPLE)
    set(map ${PROJECT_SOURCE_DIR}/cmake/exports.map)
    target_link_options(${target} PRIVATE LINKER:-z,defs LINKER:--version-script=${map}
      LINKER:-Bsymbolic-functions)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endfunction()
