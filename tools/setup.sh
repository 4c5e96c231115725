#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, and
# skips what is already there. Safe to run again.
#
#   tools/setup.sh          everything: Linux build, sanitizers, mingw-w64, Wine,
#                           clang, doxygen
#   tools/setup.sh linux    the Linux build alone (what the demo needs)
#   tools/setup.sh docs     doxygen alone (what tools/docs.sh needs)
#
# Runs as root, or as a user who may use sudo.
set -euo pipefail

mode=${1:-all}
case "$mode" in
  all | linux | docs) ;;
  *) echo "usage: $0 [all|linux|docs]" >&2; exit 2 ;;
esac

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: not root and no sudo; run this as root or install sudo" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# The compiler brings the sanitizer run-times (libasan, libtsan, libubsan);
# GoogleTest comes as source and is built by each build with its compiler.
want=(cmake ninja-build g++ pkg-config googletest locales)
[ "$mode" = docs ] && want=(doxygen)
if [ "$mode" = all ]; then
  # mingw-w64 brings both thread models of both targets; the posix ones are
  # what the toolchain files use. wine32 runs the 32-bit tests, wine64 the
  # 64-bit ones. The rest serves later suites: Google Benchmark and Python 3
  # (the benchmark report), clang's thread-safety analysis, and Xvfb for
  # tests that need a display. Clang builds the library and its tests too,
  # for Linux and both Windows targets; doxygen builds the reference docs.
  want+=(mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
         wine wine64 wine32:i386 libbenchmark-dev python3 clang libclang-rt-14-dev xvfb xauth
         doxygen)
fi

need=()
for p in "${want[@]}"; do have_pkg "$p" || need+=("$p"); done

if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ "$mode" = all ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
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

# The text tests need en_US; generate it when the system lacks it.
if ! locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$'; then
  if [ -f /etc/locale.gen ]; then
    "${sudo_cmd[@]}" sed -i 's/^# *\(en_US.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen || echo 'en_US.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
    "${sudo_cmd[@]}" locale-gen >/dev/null
  fi
fi
