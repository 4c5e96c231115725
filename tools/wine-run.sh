#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest: a throwaway prefix per build
# tree (made once, on first use), and no debug chatter.
set -euo pipefail
exe=$1; shift
build=$(cd "$(dirname "$exe")" && pwd)
while [ "$build" != / ] && [ ! -f "$build/CMakeCache.txt" ]; do build=$(dirname "$build"); done
[ "$build" = / ] && build=$(cd "$(dirname "$exe")" && pwd)
export WINEPREFIX=${ZARVO_WINEPREFIX:-$build/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/.zarvo-ready" ]; then
  mkdir -p "$WINEPREFIX"
  # Several tests may start at once: one of them makes the prefix.
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.zarvo-ready" ]; then
      # A prefix that wineboot left without its system folder makes every
      # later run hang or fail: mark it ready only once it holds one, and
      # try again on the next run otherwise.
      booted=0
      wineboot -i >/dev/null 2>&1 && booted=1
      wineserver -w 2>/dev/null || true
      if [ "$booted" = 1 ] && [ -n "$(ls -A "$WINEPREFIX/drive_c/windows/system32" 2>/dev/null)" ]; then
        touch "$WINEPREFIX/.zarvo-ready"
      else
        echo "wine-run: making the Wine prefix $WINEPREFIX failed" >&2
        exit 1
      fi
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# A case list goes to CMake's test discovery, which reads Unix lines: the
# program's console text ends its lines with CR LF.
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then
    wine "$exe" "$@" | tr -d '\r'
    exit "${PIPESTATUS[0]}"
  fi
done
exec wine "$exe" "$@"
