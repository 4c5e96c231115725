#!/usr/bin/env bash
# Makes the throwaway Wine prefix of a build tree (or the one that
# ZARVO_WINEPREFIX names), once: a prefix already marked ready costs a file
# test. The Windows trees run it before their first test program is built,
# since the build lists each program's cases through Wine, and
# tools/test-all.sh runs it once before the Windows presets; cmake/wine-run.sh
# runs it too, for a program started some other way.
#
# Usage: wine-prefix.sh BUILD_DIR
#
# On a loaded machine wineboot is slow and now and then fails. Each attempt
# is bounded (ZARVO_WINE_BOOT_BOUND seconds, default 600, which a boot of
# about 12 s on an idle machine stays far below even under a load of 40 on
# 15 processors); a failed one is stopped with whatever it started and its
# leftovers removed, so that the next attempt begins from nothing rather than
# from a prefix that a later boot may take as up to date. After the last
# attempt the script says how each one ended and shows what Wine printed.
set -euo pipefail
build=${1:?usage: wine-prefix.sh BUILD_DIR}
export WINEPREFIX=${ZARVO_WINEPREFIX:-$build/wineprefix}
export WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/.zarvo-ready" ] && exit 0

bound=${ZARVO_WINE_BOOT_BOUND:-600}
attempts=${ZARVO_WINE_BOOT_ATTEMPTS:-3}
mkdir -p "$(dirname "$WINEPREFIX")"
# Several test programs, or several trees sharing one prefix, may start at
# once: one of them makes the prefix, the others wait for it and find it
# ready.
exec 9>"$WINEPREFIX.lock"
flock 9
[ -f "$WINEPREFIX/.zarvo-ready" ] && exit 0

# Wine's errors are what tell a failed boot from a slow one; its fixme lines
# are noise.
export WINEDEBUG=fixme-all
log=$WINEPREFIX.boot.log
: >"$log"
prefix_complete() {
  [ -f "$WINEPREFIX/system.reg" ] && [ -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ]
}
for attempt in $(seq "$attempts"); do
  # Whatever a failed attempt left: its server, its processes and, in a
  # prefix that this script began (never one that someone else made), its
  # files.
  if [ -f "$WINEPREFIX/.zarvo-making" ] || [ -z "$(ls -A "$WINEPREFIX" 2>/dev/null)" ]; then
    timeout 60 wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    touch "$WINEPREFIX/.zarvo-making"
  fi
  began=$SECONDS
  echo "--- attempt $attempt of $attempts" >>"$log"
  status=0
  timeout -k 10 "$bound" wineboot -i >>"$log" 2>&1 || status=$?
  # wineboot returns before the services it started have settled; the
  # prefix is complete once its server has ended.
  if [ "$status" -eq 0 ]; then
    timeout -k 10 "$bound" wineserver -w >>"$log" 2>&1 || status=$?
  fi
  took=$((SECONDS - began))
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    outcome="still ran after ${bound} s and was stopped"
  elif [ "$status" -ne 0 ]; then
    outcome="ended with status $status after ${took} s"
  elif ! prefix_complete; then
    outcome="ended after ${took} s without making system.reg and system32"
  else
    rm -f "$WINEPREFIX/.zarvo-making"
    touch "$WINEPREFIX/.zarvo-ready"
    [ "$attempt" -gt 1 ] && echo "wine-prefix: made $WINEPREFIX at attempt $attempt of $attempts" >&2
    exit 0
  fi
  echo "--- wineboot $outcome" >>"$log"
  echo "wine-prefix: making the Wine prefix $WINEPREFIX: attempt $attempt of $attempts: wineboot $outcome" >&2
done
[ -f "$WINEPREFIX/.zarvo-making" ] && { timeout 60 wineserver -k >/dev/null 2>&1 || true; }
echo "wine-prefix: no Wine prefix after $attempts attempts; what Wine printed (last 60 lines of $log):" >&2
tail -n 60 "$log" >&2
exit 1
