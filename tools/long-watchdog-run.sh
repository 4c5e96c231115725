#!/usr/bin/env bash
# The long watchdog run (by hand, not in CI): a real unbounded lock on an
# event that stays unset for 25 minutes, on Linux and on 32-bit Windows under
# Wine at once. The public path waits in ten-minute slices, so the log is
# written at about 10 and 20 minutes; when the event is finally set the lock
# returns 0 and the log must hold the second report alone ("Count: 1").
#
#   tools/long-watchdog-run.sh [minutes]     (default 25)
#
# Each back end gets a private log place (its own XDG_STATE_HOME, its own
# Wine prefix), so other runs cannot touch the file under test. Environment:
# ZARVO_BUILD_ROOT (default: build/ in the tree).
set -uo pipefail

cd "$(dirname "$0")/.."
minutes=${1:-25}
root=${ZARVO_BUILD_ROOT:-$(pwd)/build}
work=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-long-watchdog.XXXXXX")
trap 'rm -rf "$work"' EXIT

build() {
  local preset=$1 dir=$2
  cmake --preset "$preset" -B "$dir" >"$work/$preset.configure.log" 2>&1 &&
    cmake --build "$dir" --target zarvo_watchdog_stall >"$work/$preset.build.log" 2>&1 ||
    { cat "$work/$preset.configure.log" "$work/$preset.build.log" >&2; return 1; }
}

linux_dir=$root/long-watchdog-linux
win_dir=$root/long-watchdog-win32
build linux "$linux_dir" || exit 1
build win32 "$win_dir" || exit 1

echo "long watchdog run: $minutes minutes on each back end, started $(date '+%Y-%m-%d %H:%M:%S')"

# The Linux log is written only on a path that no one but root and the user
# may write, which the temporary folder is not: its state lies in the build root.
mkdir -p "$root"
state=$(mktemp -d "$root/long-watchdog-state.XXXXXX")
trap 'rm -rf "$work" "$state"' EXIT
(
  export XDG_STATE_HOME=$state
  "$linux_dir/bin/zarvo_watchdog_stall" "$minutes" "$XDG_STATE_HOME/zarvo/deadlock.out"
) >"$work/linux.out" 2>&1 &
linux_pid=$!

(
  export ZARVO_WINEPREFIX=$work/wineprefix
  bash cmake/wine-run.sh "$win_dir/bin/zarvo_watchdog_stall.exe" "$minutes" "c:/deadlock.out"
  status=$?
  WINEPREFIX=$work/wineprefix wineserver -k 2>/dev/null || true
  exit $status
) >"$work/win32.out" 2>&1 &
win_pid=$!

wait $linux_pid; linux_status=$?
wait $win_pid; win_status=$?

for backend in linux win32; do
  echo "=== $backend"
  sed 's/\r$//' "$work/$backend.out"
done
verdict() { [ "$1" -eq 0 ] && echo ok || echo "FAILED ($1)"; }
echo "=== linux: $(verdict $linux_status), win32 under Wine: $(verdict $win_status)"
[ $linux_status -eq 0 ] && [ $win_status -eq 0 ]
