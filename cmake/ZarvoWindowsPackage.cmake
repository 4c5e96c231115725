# What a Windows install (and so the .zip) holds beside the libraries, the
# headers and the CMake and pkg-config packages: a README for a Windows
# developer, the licence notice, the guide and the changelog, the examples,
# the run-time DLLs of the compiler that built it, and the DLLs stripped with
# their debug information in a file apart (zarvo.dll.debug, found through
# the DLL's debug link by GDB and by the tools that read DWARF).
# Included by ZarvoInstall.cmake on Windows.

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ZARVO_PACKAGE_BITS 64)
  set(ZARVO_PACKAGE_TARGET win64)
  set(ZARVO_MINGW_PACKAGE_TRIPLE x86_64-w64-mingw32)
  set(ZARVO_GCC_RUNTIME_DLL libgcc_s_seh-1.dll)
  set(ZARVO_DEBIAN_MINGW_DEV mingw-w64-x86-64-dev)
else()
  set(ZARVO_PACKAGE_BITS 32)
  set(ZARVO_PACKAGE_TARGET win32)
  set(ZARVO_MINGW_PACKAGE_TRIPLE i686-w64-mingw32)
  set(ZARVO_GCC_RUNTIME_DLL libgcc_s_dw2-1.dll)
  set(ZARVO_DEBIAN_MINGW_DEV mingw-w64-i686-dev)
endif()
set(ZARVO_PACKAGE_FOLDER zarvo-${PROJECT_VERSION}-${ZARVO_PACKAGE_TARGET})
string(REGEX MATCH "^[0-9]+" major "${CMAKE_CXX_COMPILER_VERSION}")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(ZARVO_PACKAGE_COMPILER "GCC ${major}")
else()
  set(ZARVO_PACKAGE_COMPILER "${CMAKE_CXX_COMPILER_ID} ${major} with GCC's libstdc++")
endif()

# The compiler's run-time DLLs, which a program built by the same compiler
# without -static imports: the package carries them in bin/, beside zarvo's.
# Asked of the compiler as it compiles (Clang with its target and the
# sysroot that holds GCC's libraries).
set(ZARVO_RUNTIME_DLLS)
set(compiler_args)
if(CMAKE_CXX_COMPILER_TARGET)
  list(APPEND compiler_args --target=${CMAKE_CXX_COMPILER_TARGET})
endif()
if(CMAKE_SYSROOT)
  list(APPEND compiler_args --sysroot=${CMAKE_SYSROOT})
endif()
foreach(dll IN ITEMS libstdc++-6.dll ${ZARVO_GCC_RUNTIME_DLL} libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${compiler_args} -print-file-name=${dll}
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(IS_ABSOLUTE "${found}" AND EXISTS "${found}")
    get_filename_component(found "${found}" REALPATH)
    list(APPEND ZARVO_RUNTIME_DLLS ${found})
  endif()
endforeach()
install(FILES ${ZARVO_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/package/README-windows.md.in ${PROJECT_BINARY_DIR}/package/README.md @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/README.md cmake/package/NOTICE.txt DESTINATION .)
install(FILES README.md CHANGELOG.md docs/guide.md docs/examples.md DESTINATION doc)
file(GLOB ZARVO_PACKAGE_EXAMPLES ${PROJECT_SOURCE_DIR}/examples/*.cpp)
install(FILES ${ZARVO_PACKAGE_EXAMPLES} DESTINATION examples)
# The licences of what the DLLs carry inside them (the GCC run-time and
# winpthreads) and of the run-time DLLs beside them, as Debian's packages of
# the compiler state them.
foreach(pair IN ITEMS gcc-mingw-w64-base:gcc-runtime ${ZARVO_DEBIAN_MINGW_DEV}:mingw-w64)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 debian_package)
  list(GET pair 1 licence)
  if(EXISTS /usr/share/doc/${debian_package}/copyright)
    install(FILES /usr/share/doc/${debian_package}/copyright DESTINATION licences RENAME ${licence}.txt)
  endif()
endforeach()

# Stripped DLLs and programs, with a debug link to their DWARF in a file of
# their own; the compiler's run-time DLLs stripped of their debug information
# alone (they come without it from most distributions). Run after the DLLs
# and zarvo-locks.exe (installed before this file is read) are in place.
if(CMAKE_OBJCOPY)
  set(ZARVO_RUNTIME_DLL_NAMES)
  foreach(dll IN LISTS ZARVO_RUNTIME_DLLS)
    get_filename_component(name ${dll} NAME)
    list(APPEND ZARVO_RUNTIME_DLL_NAMES ${name})
  endforeach()
  install(CODE "
    set(folder \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    foreach(binary IN ITEMS zarvo.dll kelm.dll zarvo-locks.exe)
      if(NOT EXISTS \"\${folder}/\${binary}\")
        continue()
      endif()
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \${binary} \${binary}.debug
        WORKING_DIRECTORY \"\${folder}\" RESULT_VARIABLE failed)
      if(NOT failed)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all --add-gnu-debuglink=\${binary}.debug \${binary}
          WORKING_DIRECTORY \"\${folder}\" RESULT_VARIABLE failed)
      endif()
      if(failed)
        message(FATAL_ERROR \"could not strip \${folder}/\${binary}\")
      endif()
    endforeach()
    foreach(binary IN ITEMS ${ZARVO_RUNTIME_DLL_NAMES})
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-debug \${binary}
        WORKING_DIRECTORY \"\${folder}\" RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"could not strip \${folder}/\${binary}\")
      endif()
    endforeach()")
endif()
