#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, and
# skips what is already there. Safe to run again.
#
#   tools/setup.sh          everything: Linux build, sanitizers, mingw-w64, Wine,
#                           clang, doxygen
#   tools/setup.sh PART...  only those parts, any of:
#     linux    the Linux build with GCC and its sanitizers (what the demo needs)
#     clang    clang and its run-times (the Clang presets, the fuzz targets)
#     windows  mingw-w64 and Wine (the Windows presets; with clang for theirs)
#     bench    Google Benchmark and Python 3 (the benchmarks and their report)
#     docs     doxygen alone (what tools/docs.sh needs)
#     all      all of them
#
# Every part but docs brings the Linux build's tools with it. Works out first
# what is missing; only installing it needs root, or a user who may use sudo.
# On a system without dpkg it installs nothing and says what to install.
set -euo pipefail

[ $# -gt 0 ] || set -- all
base=false clang=false windows=false bench=false docs=false display=false
for part in "$@"; do
  case "$part" in
    all) base=true clang=true windows=true bench=true docs=true display=true ;;
    linux) base=true ;;
    clang) base=true clang=true ;;
    windows) base=true windows=true ;;
    bench) base=true bench=true ;;
    docs) docs=true ;;
    *) echo "usage: $0 [all|linux|clang|windows|bench|docs]..." >&2; exit 2 ;;
  esac
done

# The compiler brings the sanitizer run-times (libasan, libtsan, libubsan);
# GoogleTest comes as source and is built by each build with its compiler.
want=()
what=""
add_what() { what+="${what:+, }$1"; }
if [ "$base" = true ]; then
  # dpkg-dev and lintian make and check the Debian packages (the package
  # target and its test).
  # elfutils' libdw lets zarvo-locks name a wait's function and source line;
  # the tool builds without it and then gives the module and offset.
  want+=(cmake ninja-build g++ pkg-config googletest locales dpkg-dev lintian libdw-dev)
  add_what "CMake 3.25 or newer, Ninja, g++ 12 or newer, pkg-config, GoogleTest's source in /usr/src/googletest"
  what+=" (or -DZARVO_GTEST_SOURCE_DIR=...), the en_US.UTF-8 locale, dpkg-dev, lintian and libdw-dev"
fi
if [ "$windows" = true ]; then
  # mingw-w64 brings both thread models of both targets; the posix ones are
  # what the toolchain files use. wine32 runs the 32-bit tests, wine64 the
  # 64-bit ones.
  want+=(mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine64 wine32:i386)
  add_what "mingw-w64 with the posix thread model (i686-w64-mingw32-g++-posix, x86_64-w64-mingw32-g++-posix)"
  add_what "Wine for 32-bit and 64-bit programs"
fi
if [ "$bench" = true ]; then
  # Google Benchmark and Python 3 (the benchmark report).
  want+=(libbenchmark-dev python3)
  add_what "Google Benchmark, Python 3"
fi
if [ "$clang" = true ]; then
  # Clang builds the library and its tests too, for Linux and both Windows
  # targets, with its thread-safety analysis; the fuzz targets need its
  # libFuzzer and sanitizer run-times.
  want+=(clang libclang-rt-14-dev)
  add_what "clang with its sanitizer and libFuzzer run-times"
fi
if [ "$display" = true ]; then
  # For tests that need a display.
  want+=(xvfb xauth)
  add_what "Xvfb"
fi
if [ "$docs" = true ]; then
  want+=(doxygen)
  add_what "doxygen"
fi

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: no dpkg and apt-get here, so nothing is installed; the build needs: $what" >&2
  exit 0
fi

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
need=()
for p in "${want[@]}"; do have_pkg "$p" || need+=("$p"); done
# The text tests need en_US; it is generated when the system lacks it.
need_locale=false
if [ "$base" = true ] && ! locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$'; then
  need_locale=true
fi
if [ ${#need[@]} -eq 0 ] && [ "$need_locale" = false ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    missing=${need[*]}
    [ "$need_locale" = true ] && missing+="${missing:+ and }the en_US.UTF-8 locale"
    echo "setup: missing $missing; run this as root or install sudo" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ "$windows" = true ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
  # apt's progress goes to a log, shown only when something fails.
  log=$(mktemp "${TMPDIR:-/tmp}/zarvo-setup.XXXXXX")
  if ! { "${sudo_cmd[@]}" apt-get update -qq &&
         "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
           apt-get install -y -qq --no-install-recommends "${need[@]}"; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "setup: installing failed; the whole log is $log" >&2
    exit 1
  fi
  rm -f "$log"
  echo "setup: done"
fi

# Checked again: the locales package may have just come.
if [ "$base" = true ] && ! locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$'; then
  if [ -f /etc/locale.gen ]; then
    "${sudo_cmd[@]}" sed -i 's/^# *\(en_US.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen || echo 'en_US.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
    "${sudo_cmd[@]}" locale-gen >/dev/null
  fi
fi
