# For the test scripts that build and run a client program against the
# library (install, package and consume), run by ctest through `cmake -P`
# with the settings of the build that made the library: GENERATOR,
# BUILD_TYPE, CXX_FLAGS, EXE_LINKER_FLAGS, MAKE_PROGRAM, TOOLCHAIN_FILE,
# CXX_COMPILER, C_COMPILER (for C clients, where the build names one),
# READELF and EMULATOR.

# Runs a command and fails the script with its output unless it succeeds;
# leaves that output in `run_output`.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Sets `out` to the command that configures `source` into `build` as the
# library's own build was configured, with the further arguments after them.
function(zarvo_client_configure_command out source build)
  set(command ${CMAKE_COMMAND} -S ${source} -B ${build} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}" ${ARGN})
  if(MAKE_PROGRAM)
    list(APPEND command -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
  endif()
  if(TOOLCHAIN_FILE)
    list(APPEND command -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
  else()
    list(APPEND command -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
  endif()
  set(${out} ${command} PARENT_SCOPE)
endfunction()

# A client run under Wine: a client links
# the compiler's C++ run-time as DLLs, the default for a mingw-w64 program; a
# Windows user has them on PATH, Wine finds them through WINEPATH. Sets it to
# the folders of those DLLs that `compiler` knows of.
function(zarvo_set_wine_runtime_path compiler)
  set(wine_path)
  foreach(dll IN ITEMS libstdc++-6.dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${compiler} -print-file-name=${dll}
      OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${found}" AND EXISTS "${found}")
      get_filename_component(dir "${found}" DIRECTORY)
      get_filename_component(dir "${dir}" REALPATH)
      list(APPEND wine_path "Z:${dir}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES wine_path)
  set(ENV{WINEPATH} "${wine_path}")
endfunction()

# Readies the environment for a client run under Wine: the Wine prefix of the
# build that made the library, unless the caller's run has chosen one for all
# its builds, and the C++ run-time's folders.
function(zarvo_prepare_wine_run default_prefix)
  if(NOT DEFINED ENV{ZARVO_WINEPREFIX})
    set(ENV{ZARVO_WINEPREFIX} ${default_prefix})
  endif()
  zarvo_set_wine_runtime_path(${CXX_COMPILER})
endfunction()

# Runs the programs of the install test's client project, built in `build`
# (under Wine for Windows, in `wineprefix` unless the caller's run chose one).
# Each prints "client: ok" as its last word only when all its checks held; a
# zero exit status alone could come from a program that never ran.
function(zarvo_run_client_programs build wineprefix)
  set(suffix "")
  if(EMULATOR)
    zarvo_prepare_wine_run(${wineprefix})
    set(suffix .exe)
  elseif(READELF)
    # sync_client shows whether zarvo finds kelm by itself only when the
    # program does not name kelm among its own dependencies.
    run(${READELF} -d ${build}/sync_client)
    if(run_output MATCHES "NEEDED[^\n]*libkelm")
      message(FATAL_ERROR "sync_client itself depends on kelm:\n${run_output}")
    endif()
  endif()
  foreach(program IN ITEMS client sync_client)
    run(${EMULATOR} ${build}/${program}${suffix})
    message(STATUS "${program}: ${run_output}")
    if(NOT run_output MATCHES "client: ok")
      message(FATAL_ERROR "${program} did not report success:\n${run_output}")
    endif()
  endforeach()
endfunction()
