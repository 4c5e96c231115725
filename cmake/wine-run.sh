#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest: a throwaway prefix per build
# tree (made once, by cmake/wine-prefix.sh), and no debug chatter.
set -euo pipefail
exe=$1; shift
build=$(cd "$(dirname "$exe")" && pwd)
while [ "$build" != / ] && [ ! -f "$build/CMakeCache.txt" ]; do build=$(dirname "$build"); done
[ "$build" = / ] && build=$(cd "$(dirname "$exe")" && pwd)
export WINEPREFIX=${ZARVO_WINEPREFIX:-$build/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# The trees make the prefix before their first test (cmake/wine-prefix.sh);
# a program started some other way makes it here.
[ -f "$WINEPREFIX/.zarvo-ready" ] || "$(dirname "$0")/wine-prefix.sh" "$build"
# A case list goes to CMake's test discovery, which reads Unix lines: the
# program's console text ends its lines with CR LF. A test case that runs on
# past its bound is stopped here, under ctest's own time-out (120 s a case),
# which kills the program without a word: this way what it wrote up to then
# still shows.
listing=0
bound=0
for arg in "$@"; do
  case "$arg" in
    --gtest_list_tests) listing=1 ;;
    --gtest_filter=*) bound=${ZARVO_WINE_CASE_BOUND:-110} ;;
  esac
done
run=(wine)
[ "$bound" -gt 0 ] && run=(timeout -s KILL "$bound" wine)

# On a loaded machine Wine now and then fails to start a program at all
# ("ShellExecuteEx failed"), before any of the program's code has run, and
# 32-bit Wine now and then dies of a segmentation fault of its own on the way
# out, after the program has printed its verdict that every case passed. Such
# a run, and only such a run, is made again, up to three times in all: the
# verdict is that of a run that ended cleanly.
out=$(mktemp "${TMPDIR:-/tmp}/zarvo-wine-out.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/zarvo-wine-err.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
# Stopped from outside by a signal that can be caught (ctest's time-out kills
# outright): what the program wrote still shows.
trap 'cat "$out"; cat "$err" >&2; exit 143' TERM INT
for attempt in 1 2 3; do
  status=0
  began=$SECONDS
  "${run[@]}" "$exe" "$@" >"$out" 2>"$err" || status=$?
  again=
  if [ "$status" -ne 0 ] && [ "$attempt" -lt 3 ]; then
    if grep -qs 'ShellExecuteEx failed' "$out" "$err" && ! grep -qs '^\[==========\]' "$out"; then
      again="Wine did not start $(basename "$exe")"
    elif [ "$status" -eq 139 ] && grep -qs '^\[  PASSED  \]' "$out" && ! grep -qs '^\[  FAILED  \]' "$out"; then
      again="Wine died of a segmentation fault after $(basename "$exe") $* had passed"
    fi
  fi
  [ -z "$again" ] && break
  echo "wine-run: $again; running it again" >&2
done
if [ "$bound" -gt 0 ] && [ "$status" -eq 137 ] && [ $((SECONDS - began)) -ge "$bound" ]; then
  echo "wine-run: $(basename "$exe") $* still ran after ${bound} s and was stopped; what it wrote up to then follows" >&2
fi
if [ "$listing" = 1 ]; then tr -d '\r' <"$out"; else cat "$out"; fi
cat "$err" >&2
exit "$status"
