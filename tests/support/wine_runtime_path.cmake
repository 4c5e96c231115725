# For the test scripts that run a client program under Wine: a client links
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
