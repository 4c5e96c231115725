# Makes the Debian packages of zarvo as Debian's own tools make them, run
# through `cmake -P` by the `package` target and by the package test:
#
#   libzarvo0            the shared libraries libzarvo.so.0 and libkelm.so.0
#                        (one soname version, so one run-time package), with
#                        their shlibs file and the ldconfig trigger
#   libzarvo-dev         headers, the .so links, the CMake package and the
#                        pkg-config file, in the multiarch library folder
#   zarvo-locks          the viewer of named objects, with its manual page
#   *-dbgsym             the detached debug symbols of the two, by build id
#
# The source is configured afresh for /usr with the build flags that
# dpkg-buildflags gives, without run paths, installed into a staging root and
# split; objects are stripped as dh_strip strips them, dpkg-shlibdeps and
# dpkg-gencontrol write the dependencies and control files, and dpkg-deb
# builds each package with files owned by root.
#
# Set by the caller: SOURCE_DIR, WORK_DIR, OUTPUT_DIR, GENERATOR, CXX_COMPILER,
# VERSION, and optionally MAKE_PROGRAM and JOBS.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out
    WORKING_DIRECTORY ${debian_root})
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}")
  endif()
  string(STRIP "${out}" out)
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(maintainer "Zarvo developers <zarvo@example.org>")
# A native package: zarvo's developers package it themselves, so the
# version is the project's and the Debian changelog is the package's
# changelog.gz.
set(debian_version ${VERSION})
if(NOT JOBS)
  set(JOBS 4)
endif()
set(tree ${WORK_DIR}/tree)
set(stage ${WORK_DIR}/stage)
# dpkg's tools work in a source folder: debian/control, debian/changelog and
# one folder per package under debian/.
set(debian_root ${WORK_DIR}/source)
file(REMOVE_RECURSE ${stage} ${debian_root})
file(MAKE_DIRECTORY ${stage} ${debian_root}/debian ${OUTPUT_DIR})

set(ZARVO_MAINTAINER ${maintainer})
set(ZARVO_DEBIAN_VERSION ${debian_version})
set(PROJECT_VERSION ${VERSION})
configure_file(${SOURCE_DIR}/cmake/debian/control.in ${debian_root}/debian/control @ONLY)
configure_file(${SOURCE_DIR}/cmake/debian/changelog.in ${debian_root}/debian/changelog @ONLY)

run(dpkg-architecture -qDEB_HOST_ARCH)
set(arch ${run_output})
run(dpkg-architecture -qDEB_HOST_MULTIARCH)
set(multiarch ${run_output})

# The package build: Debian's flags, /usr, no run paths (the libraries lie in
# the loader's own folders), nothing but the libraries and the tool.
foreach(kind IN ITEMS CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND dpkg-buildflags --get ${kind} OUTPUT_VARIABLE value
    OUTPUT_STRIP_TRAILING_WHITESPACE WORKING_DIRECTORY ${SOURCE_DIR})
  set(${kind} "${value}")
endforeach()
set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr
  -DCMAKE_INSTALL_LIBDIR=lib/${multiarch} -DCMAKE_SKIP_INSTALL_RPATH=ON
  "-DCMAKE_CXX_FLAGS=${CPPFLAGS} ${CXXFLAGS}"
  "-DCMAKE_SHARED_LINKER_FLAGS=${LDFLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LDFLAGS}"
  -DZARVO_BUILD_TESTS=OFF -DZARVO_BUILD_EXAMPLES=OFF -DZARVO_BUILD_BENCH=OFF -DZARVO_BUILD_TOOLS=ON
  -DZARVO_WARNINGS_AS_ERRORS=OFF)
if(MAKE_PROGRAM)
  list(APPEND configure -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
run(${configure})
run(${CMAKE_COMMAND} --build ${tree} -j ${JOBS})
set(ENV{DESTDIR} ${stage})
run(${CMAKE_COMMAND} --install ${tree})
unset(ENV{DESTDIR})

set(libdir usr/lib/${multiarch})
set(library_files libzarvo.so.${VERSION} libkelm.so.${VERSION})
string(REGEX MATCH "^[0-9]+" major ${VERSION})

# Moves `paths` (relative to the staging root, globs allowed) into a package.
function(move_into package)
  foreach(pattern IN LISTS ARGN)
    file(GLOB found LIST_DIRECTORIES true RELATIVE ${stage} ${stage}/${pattern})
    if(NOT found)
      message(FATAL_ERROR "the install holds nothing for ${pattern}")
    endif()
    foreach(path IN LISTS found)
      get_filename_component(dir ${path} DIRECTORY)
      file(MAKE_DIRECTORY ${debian_root}/debian/${package}/${dir})
      file(RENAME ${stage}/${path} ${debian_root}/debian/${package}/${path})
    endforeach()
  endforeach()
endfunction()

move_into(libzarvo0 ${libdir}/lib*.so.${major} ${libdir}/lib*.so.${VERSION})
move_into(zarvo-locks usr/bin/zarvo-locks)
move_into(libzarvo-dev usr/include ${libdir}/lib*.so ${libdir}/cmake ${libdir}/pkgconfig)
# The install's manual page goes into the tool's package gzipped, below.
set(manual_page ${stage}/usr/share/man/man1/zarvo-locks.1)
if(NOT EXISTS ${manual_page})
  message(FATAL_ERROR "the install holds no manual page")
endif()
file(RENAME ${manual_page} ${tree}/zarvo-locks.1)
file(GLOB_RECURSE left RELATIVE ${stage} ${stage}/*)
if(left)
  message(FATAL_ERROR "the install holds files that no package takes: ${left}")
endif()

# Stripped as dh_strip does; the debug part goes to the -dbgsym package under
# its build id.
function(split_debug package file strip_option)
  set(object ${debian_root}/debian/${package}/${file})
  run(readelf -n ${object})
  if(NOT run_output MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${file} carries no build id")
  endif()
  set(id ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
  set(debug_dir ${debian_root}/debian/${package}-dbgsym/usr/lib/debug/.build-id/${CMAKE_MATCH_1})
  file(MAKE_DIRECTORY ${debug_dir})
  set(debug_file ${debug_dir}/${CMAKE_MATCH_2}.debug)
  run(objcopy --only-keep-debug --compress-debug-sections ${object} ${debug_file})
  run(strip --remove-section=.comment --remove-section=.note ${strip_option} ${object})
  run(objcopy --add-gnu-debuglink=${debug_file} ${object})
  set_property(GLOBAL APPEND PROPERTY zarvo_build_ids_${package} ${id})
endfunction()
foreach(file IN LISTS library_files)
  split_debug(libzarvo0 ${libdir}/${file} --strip-unneeded)
endforeach()
split_debug(zarvo-locks usr/bin/zarvo-locks "")

# Documents: the changelog in every package, the manual page.
function(gzip_into source target)
  get_filename_component(dir ${target} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${target} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${source}")
  endif()
endfunction()
foreach(package IN ITEMS libzarvo0 libzarvo-dev zarvo-locks)
  gzip_into(${debian_root}/debian/changelog
    ${debian_root}/debian/${package}/usr/share/doc/${package}/changelog.gz)
endforeach()
gzip_into(${tree}/zarvo-locks.1 ${debian_root}/debian/zarvo-locks/usr/share/man/man1/zarvo-locks.1.gz)
foreach(package IN ITEMS libzarvo0 zarvo-locks)
  file(MAKE_DIRECTORY ${debian_root}/debian/${package}-dbgsym/usr/share/doc)
  file(CREATE_LINK ${package} ${debian_root}/debian/${package}-dbgsym/usr/share/doc/${package}-dbgsym SYMBOLIC)
endforeach()

# The run-time package's shlibs file and ldconfig trigger.
file(MAKE_DIRECTORY ${debian_root}/debian/libzarvo0/DEBIAN)
set(shlibs_dependency "libzarvo0 (>= ${VERSION})")
file(WRITE ${debian_root}/debian/libzarvo0/DEBIAN/shlibs
  "libzarvo ${major} ${shlibs_dependency}\nlibkelm ${major} ${shlibs_dependency}\n")
file(WRITE ${debian_root}/debian/libzarvo0/DEBIAN/triggers "activate-noawait ldconfig\n")

# Modes as dh_fixperms leaves them.
set(packages libzarvo0 libzarvo-dev zarvo-locks libzarvo0-dbgsym zarvo-locks-dbgsym)
foreach(package IN LISTS packages)
  set(root ${debian_root}/debian/${package})
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${root}/usr/*)
  foreach(path IN LISTS files)
    if(IS_SYMLINK ${path})
      continue()
    endif()
    if(path MATCHES "/usr/bin/")
      file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
        WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
  file(GLOB_RECURSE dirs LIST_DIRECTORIES true ${root}/*)
  foreach(path IN LISTS dirs root)
    if(IS_DIRECTORY ${path} AND NOT IS_SYMLINK ${path})
      file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
        WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endforeach()

# Dependencies from the objects themselves; a library of libzarvo0 that
# zarvo-locks needs is found through the shlibs file written above.
run(dpkg-shlibdeps -Tdebian/libzarvo0.substvars debian/libzarvo0/${libdir}/libzarvo.so.${VERSION}
  debian/libzarvo0/${libdir}/libkelm.so.${VERSION})
run(dpkg-shlibdeps -Tdebian/zarvo-locks.substvars -ldebian/libzarvo0/${libdir} debian/zarvo-locks/usr/bin/zarvo-locks)

foreach(package IN LISTS packages)
  set(root ${debian_root}/debian/${package})
  file(MAKE_DIRECTORY ${root}/DEBIAN)
  # md5sums of every file, as dh_md5sums writes them.
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/usr/*)
  list(SORT files)
  set(sums "")
  foreach(path IN LISTS files)
    if(NOT IS_SYMLINK ${root}/${path})
      file(MD5 ${root}/${path} sum)
      string(APPEND sums "${sum}  ${path}\n")
    endif()
  endforeach()
  file(WRITE ${root}/DEBIAN/md5sums "${sums}")

  if(package MATCHES "^(.*)-dbgsym$")
    set(parent ${CMAKE_MATCH_1})
    get_property(ids GLOBAL PROPERTY zarvo_build_ids_${parent})
    list(JOIN ids " " ids)
    run(dpkg-gencontrol -p${parent} -P${root} -Tdebian/${parent}.substvars
      -UPre-Depends -URecommends -USuggests -UEnhances -UProvides -UConflicts -UReplaces -UBreaks
      -UMulti-Arch -DPackage=${package} "-DDepends=${parent} (= ${debian_version})" -DSection=debug
      -DPriority=optional -DMulti-Arch=same -DAuto-Built-Package=debug-symbols
      "-DDescription=debug symbols for ${parent}" -DBuild-Ids=${ids})
    set(suffix ddeb)
  else()
    run(dpkg-gencontrol -p${package} -P${root} -Tdebian/${package}.substvars)
    set(suffix deb)
  endif()
  run(dpkg-deb --root-owner-group -Zxz --build ${root}
    ${OUTPUT_DIR}/${package}_${debian_version}_${arch}.${suffix})
endforeach()
message(STATUS "packages in ${OUTPUT_DIR}")
