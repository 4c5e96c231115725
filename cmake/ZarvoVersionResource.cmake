# A Windows DLL of ours carries a version resource (the version and names
# that Explorer and installers read), compiled by the resource compiler from
# version.rc.in. Elsewhere the version lives in the shared library's soname.
if(WIN32)
  enable_language(RC)
endif()

function(zarvo_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(ZARVO_RC_NAME ${target})
  set(ZARVO_RC_FILE_NAME ${target}.dll)
  set(ZARVO_RC_DESCRIPTION "${description}")
  set(rc ${PROJECT_BINARY_DIR}/generated/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  # A library of its own, so that none of the C++ options that the DLL's
  # sources take reach the resource compiler.
  add_library(${target}_version OBJECT ${rc})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_version>)
endfunction()
