# Steps of the package tests, run by ctest through `cmake -P`:
#   make     make this build's packages (Windows: cpack's .zip; Linux: the
#            Debian packages of ZarvoDebian.cmake); their names, fields and
#            contents, and on Linux what lintian says of them
#   client   unpack them, build the client against them with find_package,
#            run it
#   readme   (Windows) unpack the .zip and follow its README's command lines
#            with an ordinary toolchain file; run what they built under Wine
#            with nothing on Wine's path
#   version  the version that the built libraries carry
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/client_build.cmake)

function(expect_match text pattern what)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: no match for '${pattern}' in:\n${text}")
  endif()
endfunction()

set(package ${WORK_DIR}/package.zip)
set(packages ${WORK_DIR}/packages)

# What the .zip holds, relative to its folder.
set(expected include/zarvo/zarvo.h include/zarvo/platform/platform.h include/kelm/orv_string.h
  lib/cmake/Zarvo/ZarvoConfig.cmake lib/cmake/Zarvo/ZarvoConfigVersion.cmake lib/pkgconfig/zarvo.pc
  lib/pkgconfig/zarvo-win32-compat.pc bin/zarvo.dll bin/kelm.dll lib/libzarvo.dll.a lib/libkelm.dll.a
  bin/zarvo.dll.debug bin/kelm.dll.debug bin/libstdc++-6.dll bin/libwinpthread-1.dll
  README.md NOTICE.txt doc/README.md doc/guide.md doc/CHANGELOG.md examples/demo.cpp)
if(HAS_LOCKS_TOOL)
  list(APPEND expected bin/zarvo-locks.exe)
endif()

# The Debian packages: each one's files (MULTIARCH stands for the multiarch
# folder), and what no package may hold.
set(debian_packages libzarvo0 libzarvo-dev zarvo-locks)
set(libzarvo0_files
  usr/lib/MULTIARCH/libzarvo.so.${VERSION_MAJOR} usr/lib/MULTIARCH/libzarvo.so.${VERSION}
  usr/lib/MULTIARCH/libkelm.so.${VERSION_MAJOR} usr/lib/MULTIARCH/libkelm.so.${VERSION}
  usr/share/doc/libzarvo0/changelog.gz)
set(libzarvo-dev_files
  usr/include/zarvo/zarvo.h usr/include/zarvo/platform/platform.h usr/include/kelm/orv_string.h
  usr/lib/MULTIARCH/libzarvo.so usr/lib/MULTIARCH/libkelm.so
  usr/lib/MULTIARCH/cmake/Zarvo/ZarvoConfig.cmake usr/lib/MULTIARCH/cmake/Zarvo/ZarvoConfigVersion.cmake
  usr/lib/MULTIARCH/pkgconfig/zarvo.pc usr/share/doc/libzarvo-dev/changelog.gz)
set(zarvo-locks_files usr/bin/zarvo-locks usr/share/man/man1/zarvo-locks.1.gz
  usr/share/doc/zarvo-locks/changelog.gz)

if(STEP STREQUAL "make" AND BACKEND STREQUAL "windows")
  file(REMOVE_RECURSE ${WORK_DIR})
  # cpack writes packages/ under the folder it runs in.
  file(MAKE_DIRECTORY ${WORK_DIR}/cpack)
  run(${CMAKE_COMMAND} -E chdir ${WORK_DIR}/cpack ${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/cpack)
  file(GLOB made ${WORK_DIR}/cpack/packages/*.zip)
  expect_match("${made}" "/zarvo-${VERSION}-win(32|64)\\.zip$" "the archive's name")
  list(LENGTH made count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "cpack made ${count} packages: ${made}")
  endif()
  file(COPY_FILE ${made} ${package})

elseif(STEP STREQUAL "make")
  file(REMOVE_RECURSE ${WORK_DIR})
  run(${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DGENERATOR=${GENERATOR} -DMAKE_PROGRAM=${MAKE_PROGRAM}
    -DCXX_COMPILER=${CXX_COMPILER} -DVERSION=${VERSION} -DWORK_DIR=${WORK_DIR}/debian
    -DOUTPUT_DIR=${packages} -P ${SOURCE_DIR}/cmake/ZarvoDebian.cmake)
  run(dpkg-architecture -qDEB_HOST_ARCH)
  string(STRIP "${run_output}" arch)
  run(dpkg-architecture -qDEB_HOST_MULTIARCH)
  string(STRIP "${run_output}" multiarch)
  file(GLOB made RELATIVE ${packages} ${packages}/*)
  list(SORT made)
  set(names)
  foreach(name IN ITEMS libzarvo-dev libzarvo0 libzarvo0-dbgsym zarvo-locks zarvo-locks-dbgsym)
    if(name MATCHES "dbgsym")
      list(APPEND names ${name}_${VERSION}_${arch}.ddeb)
    else()
      list(APPEND names ${name}_${VERSION}_${arch}.deb)
    endif()
  endforeach()
  list(SORT names)
  if(NOT made STREQUAL names)
    message(FATAL_ERROR "the packages made are\n  ${made}\nnot\n  ${names}")
  endif()

  foreach(name IN LISTS debian_packages)
    set(file ${packages}/${name}_${VERSION}_${arch}.deb)
    run(${TOOL} --field ${file} Package Version Maintainer Depends)
    expect_match("${run_output}" "Package: ${name}\n" "${name}: its fields")
    expect_match("${run_output}" "Version: ${VERSION}\n" "${name}: its fields")
    expect_match("${run_output}" "Maintainer: [^<\n]+ <[^@>\n]+@[^>\n]+>\n" "${name}: its maintainer")
    run(${TOOL} --contents ${file})
    set(contents "${run_output}")
    foreach(path IN LISTS ${name}_files)
      string(REPLACE MULTIARCH ${multiarch} path ${path})
      expect_match("${contents}" " \\./${path}( |\n|$)" "${name}: its contents")
    endforeach()
    if(contents MATCHES "\\.(cpp|in|txt)\n" OR contents MATCHES "gtest|googletest")
      message(FATAL_ERROR "${name} holds files it should not:\n${contents}")
    endif()
  endforeach()
  run(${TOOL} --field ${packages}/libzarvo-dev_${VERSION}_${arch}.deb Depends)
  expect_match("${run_output}" "^libzarvo0 \\(= ${VERSION}\\)" "libzarvo-dev: its dependency")
  run(${TOOL} --field ${packages}/zarvo-locks_${VERSION}_${arch}.deb Depends)
  expect_match("${run_output}" "libc6" "zarvo-locks: its dependencies")

  # The run-time package: shlibs, the ldconfig trigger; its objects and the
  # tool stripped, with no run path, their symbols in the -dbgsym packages.
  set(root ${WORK_DIR}/contents)
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  run(${TOOL} --control ${packages}/libzarvo0_${VERSION}_${arch}.deb ${root}/control)
  file(READ ${root}/control/shlibs shlibs)
  expect_match("${shlibs}" "libzarvo ${VERSION_MAJOR} libzarvo0 \\(>= ${VERSION}\\)\n" "libzarvo0: its shlibs")
  expect_match("${shlibs}" "libkelm ${VERSION_MAJOR} libzarvo0 \\(>= ${VERSION}\\)\n" "libzarvo0: its shlibs")
  file(READ ${root}/control/triggers triggers)
  expect_match("${triggers}" "activate-noawait ldconfig" "libzarvo0: its trigger")
  foreach(name IN ITEMS libzarvo0 zarvo-locks libzarvo0-dbgsym zarvo-locks-dbgsym)
    file(GLOB file ${packages}/${name}_*)
    run(${TOOL} -x ${file} ${root})
  endforeach()
  foreach(object IN ITEMS usr/lib/${multiarch}/libzarvo.so.${VERSION} usr/lib/${multiarch}/libkelm.so.${VERSION}
      usr/bin/zarvo-locks)
    run(${READELF} -d -S -n ${root}/${object})
    if(run_output MATCHES "\\.debug_info|\\.symtab|RUNPATH|RPATH")
      message(FATAL_ERROR "${object} is not stripped, or carries a run path:\n${run_output}")
    endif()
    if(NOT run_output MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
      message(FATAL_ERROR "${object} carries no build id:\n${run_output}")
    endif()
    if(NOT EXISTS ${root}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
      message(FATAL_ERROR "no debug symbols of ${object} in a -dbgsym package")
    endif()
  endforeach()

  # The manual page names every option that the tool's --help names.
  # (Unpacked, the tool finds libkelm, where it needs it, through the
  # loader's path.)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/usr/lib/${multiarch} ${root}/usr/bin/zarvo-locks --help)
  string(REGEX MATCHALL "--[a-z]+" options "${run_output}")
  list(REMOVE_DUPLICATES options)
  execute_process(COMMAND ${TOOL} --fsys-tarfile ${packages}/zarvo-locks_${VERSION}_${arch}.deb
    COMMAND tar -xO ./usr/share/man/man1/zarvo-locks.1.gz COMMAND gzip -dc OUTPUT_VARIABLE page)
  string(REPLACE "\\-" "-" page "${page}")
  foreach(option IN LISTS options)
    if(NOT page MATCHES "${option}")
      message(FATAL_ERROR "the manual page of zarvo-locks does not name ${option}")
    endif()
  endforeach()

  # As Debian checks a package; no licence has been chosen yet, so the
  # copyright file alone is missing.
  file(GLOB all ${packages}/*)
  execute_process(COMMAND ${LINTIAN} --tag-display-limit 0 ${all} OUTPUT_VARIABLE said ERROR_VARIABLE said)
  string(REGEX MATCHALL "(^|\n)[EW]: [^\n]*" hints "${said}")
  list(FILTER hints EXCLUDE REGEX ": no-copyright-file$")
  if(hints)
    message(FATAL_ERROR "lintian:\n${said}")
  endif()

elseif(STEP STREQUAL "client")
  set(unpacked ${WORK_DIR}/unpacked)
  file(REMOVE_RECURSE ${unpacked})
  file(MAKE_DIRECTORY ${unpacked})
  if(BACKEND STREQUAL "windows")
    run(${CMAKE_COMMAND} -E chdir ${unpacked} ${CMAKE_COMMAND} -E tar xf ${package})
    file(GLOB prefix LIST_DIRECTORIES true ${unpacked}/zarvo-${VERSION}-win*)
    foreach(path IN LISTS expected)
      if(NOT EXISTS ${prefix}/${path})
        message(FATAL_ERROR "the unpacked package lacks ${path}")
      endif()
    endforeach()
    set(config_dir ${prefix}/lib/cmake/Zarvo)
  else()
    foreach(name IN ITEMS libzarvo0 libzarvo-dev)
      file(GLOB file ${packages}/${name}_*.deb)
      run(${TOOL} -x ${file} ${unpacked})
    endforeach()
    set(prefix ${unpacked}/usr)
    file(GLOB config_dir LIST_DIRECTORIES true ${prefix}/lib/*/cmake/Zarvo)
    # Unpacked outside the loader's folders, and without run paths: the
    # client finds the libraries through the loader's path, as the README says.
    get_filename_component(libdir ${config_dir}/../.. ABSOLUTE)
    set(ENV{LD_LIBRARY_PATH} ${libdir})
  endif()

  set(client_build ${WORK_DIR}/client)
  file(REMOVE_RECURSE ${client_build})
  zarvo_client_configure_command(configure ${CLIENT_SOURCE_DIR} ${client_build} -DCMAKE_PREFIX_PATH=${prefix})
  run(${configure})
  # The package found must be the unpacked one, not an install elsewhere.
  file(STRINGS ${client_build}/CMakeCache.txt zarvo_dir REGEX "^Zarvo_DIR:")
  expect_match("${zarvo_dir}" "=${config_dir}$" "the package that the client found")
  run(${CMAKE_COMMAND} --build ${client_build})
  zarvo_run_client_programs(${client_build} ${BUILD_DIR}/wineprefix)

elseif(STEP STREQUAL "readme")
  set(root ${WORK_DIR}/readme)
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  run(${CMAKE_COMMAND} -E chdir ${root} ${CMAKE_COMMAND} -E tar xf ${package})
  file(GLOB folder LIST_DIRECTORIES true RELATIVE ${root} ${root}/zarvo-${VERSION}-win*)

  # Stripped, with the debug information in a file of its own that the DLL
  # links to.
  foreach(dll IN ITEMS zarvo.dll kelm.dll)
    run(${OBJDUMP} -h ${root}/${folder}/bin/${dll})
    if(run_output MATCHES "\\.debug_info" OR NOT run_output MATCHES "\\.gnu_debuglink")
      message(FATAL_ERROR "${dll} is not stripped with a debug link:\n${run_output}")
    endif()
    run(${OBJDUMP} -h ${root}/${folder}/bin/${dll}.debug)
    expect_match("${run_output}" "\\.debug_info" "${dll}.debug")
  endforeach()

  # An ordinary cross toolchain file, as a user has one: the compilers, the
  # target's root, and find_package confined to that root.
  string(REGEX MATCH "(i686|x86_64)-w64-mingw32" triple "${CXX_COMPILER}")
  file(WRITE ${root}/mingw.cmake "set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
")

  # The README's blocks: the CMake project goes to app/, the command lines run
  # in order from the folder that holds the unpacked one.
  file(READ ${root}/${folder}/README.md readme)
  string(REGEX MATCHALL "```[a-z]+\n[^`]*```" blocks "${readme}")
  set(commands)
  set(programs 0)
  foreach(block IN LISTS blocks)
    string(REGEX REPLACE "^```([a-z]+)\n(.*)```$" "\\1" kind "${block}")
    string(REGEX REPLACE "^```([a-z]+)\n(.*)```$" "\\2" body "${block}")
    if(kind STREQUAL "cmake")
      file(MAKE_DIRECTORY ${root}/app)
      file(WRITE ${root}/app/CMakeLists.txt "${body}")
    elseif(kind STREQUAL "sh")
      string(REPLACE "\n" ";" lines "${body}")
      list(APPEND commands ${lines})
    endif()
  endforeach()
  # Nothing on Wine's path: each program must find every DLL it needs beside
  # itself.
  unset(ENV{WINEPATH})
  if(NOT DEFINED ENV{ZARVO_WINEPREFIX})
    set(ENV{ZARVO_WINEPREFIX} ${BUILD_DIR}/wineprefix)
  endif()
  foreach(line IN LISTS commands)
    if(line STREQUAL "")
      continue()
    endif()
    message(STATUS "README: ${line}")
    if(line MATCHES "^wine (.*)$")
      run(${CMAKE_COMMAND} -E chdir ${root} ${EMULATOR} ${root}/${CMAKE_MATCH_1})
      math(EXPR programs "${programs} + 1")
    else()
      run(${CMAKE_COMMAND} -E chdir ${root} sh -c "${line}")
    endif()
  endforeach()
  # With and without CMake, with and without -static.
  if(NOT programs EQUAL 4)
    message(FATAL_ERROR "the README's commands ran ${programs} programs, not 4")
  endif()

elseif(STEP STREQUAL "version")
  string(REPLACE "," ";" libraries "${LIBRARIES}")
  string(REPLACE "." ";" parts "${VERSION}")
  list(JOIN parts ", " numbers)
  foreach(library IN LISTS libraries)
    get_filename_component(file ${library} NAME)
    if(BACKEND STREQUAL "windows")
      # The resource compiler reads the resources back out of the DLL.
      run(${TOOL} -i ${library} -O rc)
      expect_match("${run_output}" "FILEVERSION ${numbers}, 0" "${file}: the file version")
      expect_match("${run_output}" "PRODUCTVERSION ${numbers}, 0" "${file}: the product version")
      expect_match("${run_output}" "VALUE \"FileVersion\", \"${VERSION}\"" "${file}: the version text")
      expect_match("${run_output}" "VALUE \"OriginalFilename\", \"${file}\"" "${file}: the file name")
    else()
      # The soname carries the major version, as the file name does.
      run(${READELF} -d ${library})
      expect_match("${run_output}" "\\(SONAME\\)[^\n]*\\[${file}\\]" "${file}: the soname")
      expect_match("${file}" "\\.so\\.${VERSION_MAJOR}$" "the soname's version")
    endif()
  endforeach()

else()
  message(FATAL_ERROR "unknown step '${STEP}'")
endif()
