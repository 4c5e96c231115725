#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs every test on
# every back end: Linux native, Linux under ThreadSanitizer, Linux under
# AddressSanitizer with UBSan, 32-bit and 64-bit Windows under Wine, and the
# same Linux and Windows builds with Clang. Prints a line per back end and a
# total, and exits non-zero when anything failed.
#
# Then it runs each fuzz target for a short while (tools/fuzz.sh) and builds
# the reference documentation (tools/docs.sh), which counts as one test.
#
# Setup (tools/setup.sh) installs only what the chosen presets need.
#
# Environment: ZARVO_PRESETS (default: all eight), ZARVO_JOBS (default: the
# number of processors), ZARVO_BUILD_ROOT (default: build/ in the tree),
# ZARVO_FUZZ_SECONDS (per fuzz target, default 20; 0 leaves them out),
# ZARVO_WINEPREFIX (default: one prefix under the build root, shared by the
# Windows trees, which run one after another).
set -uo pipefail

cd "$(dirname "$0")/.."
tree=$(pwd)
read -r -a presets <<<"${ZARVO_PRESETS:-linux linux-tsan linux-asan win32 win64 linux-clang win32-clang win64-clang}"
# Setup installs what the chosen presets need, so that one preset runs
# without every other preset's tools: the Linux build and the benchmark
# library always, clang for the Clang presets and the fuzz targets, mingw-w64
# and Wine for the Windows presets, doxygen for the documentation.
parts=(linux bench docs)
for preset in "${presets[@]}"; do
  case "$preset" in
    *clang*) parts+=(clang) ;;&
    win*) parts+=(windows) ;;
  esac
done
[ "${ZARVO_FUZZ_SECONDS:-20}" -gt 0 ] && parts+=(clang)
[ -z "${ZARVO_PRESETS:-}" ] && parts=(all)
bash tools/setup.sh "${parts[@]}" || { echo "test-all: setup failed" >&2; exit 1; }

jobs=${ZARVO_JOBS:-$(nproc)}
root=${ZARVO_BUILD_ROOT:-$tree/build}
logs=$root/test-all-logs
mkdir -p "$logs"
# A Wine prefix holds over a gigabyte of Windows DLLs: one serves every
# Windows tree of this run rather than one per tree.
export ZARVO_WINEPREFIX=${ZARVO_WINEPREFIX:-$root/wineprefix}
# It is made before the first build, while this run does not yet load the
# machine; should that fail, each Windows tree tries again before its tests
# and, failing too, counts as a tree that did not build, with what Wine said.
case " ${presets[*]} " in
  *" win"*)
    echo "=== Wine prefix: $ZARVO_WINEPREFIX"
    bash cmake/wine-prefix.sh "$root" || echo "test-all: making the Wine prefix failed; the Windows trees try again" >&2 ;;
esac
# A full disk shows up as odd compiler errors deep in a log: say it first.
free_kib=$(df -Pk "$root" | awk 'NR == 2 { print $4 }')
if [ -n "$free_kib" ] && [ "$free_kib" -lt $((6 * 1024 * 1024)) ]; then
  echo "test-all: warning: $((free_kib / 1024)) MiB free under $root; a full run needs about 4 GiB" >&2
fi

summary=()
failures=()
total_passed=0
total_failed=0
total_skipped=0
start_all=$SECONDS

# A failed case's output, which ctest prints after its result line, up to
# the next test's line; repeated at the end, where a reader of only the
# last lines of the run still finds what failed and how.
failed_cases() {
  awk -v preset="$1" '
    /^ *[0-9]+\/[0-9]+ Test +#/ || /^ +Start +[0-9]+:/ { keep = 0 }
    /^ *[0-9]+\/[0-9]+ Test +#.*\*\*\*/ && !/\*\*\*Skipped/ {
      print "--- " preset ": " $0; keep = 1; lines = 0; next
    }
    keep && lines < 40 { print; lines++ }
  ' "$2"
}

for preset in "${presets[@]}"; do
  dir=$root/$preset
  log=$logs/$preset.log
  start=$SECONDS
  echo "=== $preset: configure and build (log: $log)"
  # Each preset names its compilers; a CC or CXX of the developer's shell
  # (a native g++, say) would otherwise become the cross compiler of the
  # Windows trees, which keep a compiler the user names.
  configure=(cmake --preset "$preset" -B "$dir")
  case "$preset" in
    win*) configure=(env -u CC -u CXX -u RC "${configure[@]}") ;;
  esac
  if ! { "${configure[@]}" && cmake --build "$dir" -j "$jobs"; } >"$log" 2>&1; then
    tail -n 60 "$log"
    summary+=("$(printf '%-11s build FAILED (%ds)' "$preset" $((SECONDS - start)))")
    total_failed=$((total_failed + 1))
    continue
  fi
  echo "=== $preset: test"
  # The sanitizer options of the test presets; ctest --preset would fix the
  # build directory to the preset's own.
  (
    case "$preset" in
      *-tsan) export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1} ;;
      *-asan) export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
              export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} ;;
    esac
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
  ) 2>&1 | tee "$logs/$preset.ctest.log"
  status=${PIPESTATUS[0]}
  # ctest's closing line: "NN% tests passed, F tests failed out of T".
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/$preset.ctest.log" | tail -n 1)
  if [ -n "$line" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
    count=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  else
    failed=1
    count=1
  fi
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  # Every test case is a ctest test; ctest counts the skipped ones as passed
  # and lists them as "NN - name (Skipped)".
  skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$logs/$preset.ctest.log")
  passed=$((count - failed - skipped))
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
  verdict=ok
  if [ "$failed" -ne 0 ]; then
    verdict=FAILED
    failures+=("$(failed_cases "$preset" "$logs/$preset.ctest.log")")
  fi
  summary+=("$(printf '%-11s %-6s %d passed, %d failed, %d skipped (%ds)' "$preset" "$verdict" "$passed" "$failed" \
    "$skipped" $((SECONDS - start)))")
done

# The fuzz targets (clang, the Linux back end), a short run of each on its
# corpus; every target counts as one test.
fuzz_seconds=${ZARVO_FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" -gt 0 ]; then
  start=$SECONDS
  ZARVO_BUILD_ROOT=$root ZARVO_JOBS=$jobs bash tools/fuzz.sh "$fuzz_seconds" 2>&1 | tee "$logs/fuzz.log"
  status=${PIPESTATUS[0]}
  passed=$(grep -cE '^fuzz [a-z_]+: ok' "$logs/fuzz.log")
  failed=$(grep -cE '^fuzz.*FAILED' "$logs/fuzz.log")
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  if [ "$failed" -eq 0 ]; then verdict=ok; else verdict=FAILED; fi
  summary+=("$(printf '%-11s %-6s %d passed, %d failed (%ds)' fuzz "$verdict" "$passed" "$failed" $((SECONDS - start)))")
fi

# The reference documentation: any doxygen warning fails it.
start=$SECONDS
echo "=== docs (log: $logs/docs.log)"
if ZARVO_BUILD_ROOT=$root bash tools/docs.sh >"$logs/docs.log" 2>&1; then
  total_passed=$((total_passed + 1))
  summary+=("$(printf '%-11s %-6s %d passed, %d failed (%ds)' docs ok 1 0 $((SECONDS - start)))")
else
  cat "$logs/docs.log"
  total_failed=$((total_failed + 1))
  summary+=("$(printf '%-11s %-6s %d passed, %d failed (%ds)' docs FAILED 0 1 $((SECONDS - start)))")
fi

if [ "${#failures[@]}" -gt 0 ]; then
  echo
  echo "=== what failed"
  printf '%s\n' "${failures[@]}"
fi
echo
echo "=== summary ($((SECONDS - start_all))s in all; a back end that did not build counts as one failure)"
printf '%s\n' "${summary[@]}"
echo "test-all: $total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$total_failed" -eq 0 ]
