#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UBSan, Linux back end) and runs each for a number of seconds on the corpus
# in fuzz/corpus/<target>/. New inputs go to a scratch folder, so the
# committed corpus changes only by hand (merge a longer run into it with
# -merge=1). Prints each target's executions; exits non-zero on any finding,
# keeping the input that caused it.
#
#   tools/fuzz.sh [seconds]        (default 20 per target)
#
# Environment: ZARVO_BUILD_ROOT (default: build/ in the tree), ZARVO_JOBS.
set -uo pipefail

cd "$(dirname "$0")/.."
tree=$(pwd)
seconds=${1:-20}
root=${ZARVO_BUILD_ROOT:-$tree/build}
dir=$root/fuzz
jobs=${ZARVO_JOBS:-$(nproc)}
mkdir -p "$dir"
log=$dir/build.log

echo "=== fuzz: configure and build (log: $log)"
if ! { cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$dir" -j "$jobs" --target date_time_fuzzer mutex_name_fuzzer; } >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "fuzz: build FAILED"
  exit 1
fi

failed=0
for target in date_time mutex_name; do
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-fuzz-$target.XXXXXX")
  findings=$dir/findings/$target
  mkdir -p "$findings"
  out=$dir/$target.log
  "$dir/${target}_fuzzer" -max_total_time="$seconds" -max_len=600 -timeout=25 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$scratch" "fuzz/corpus/$target" >"$out" 2>&1
  status=$?
  runs=$(sed -nE 's/^Done ([0-9]+) runs in ([0-9]+) second.*/\1 runs in \2 s/p' "$out" | tail -n 1)
  if [ $status -eq 0 ]; then
    echo "fuzz $target: ok, ${runs:-no count}"
  else
    grep -E 'ERROR|fuzzer:|SUMMARY|Test unit written' "$out" | head -n 20
    echo "fuzz $target: FAILED (log: $out; input kept in $findings)"
    failed=$((failed + 1))
  fi
  rm -rf "$scratch"
done
[ $failed -eq 0 ]
