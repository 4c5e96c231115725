#!/usr/bin/env bash
# Runs the whole benchmark suite and writes bench/results/ratios.md (the
# table of ratios) with bench/results/ratios.svg (its chart) and, for the
# 32-bit Windows build under Wine, bench/results/ratios-win32.svg.
#
# Installs what is missing (tools/setup.sh), builds Release trees in
# build/bench-linux and build/bench-win32, runs every benchmark program with
# repetitions (medians are taken in the report) and writes the report.
#
#   tools/bench.sh [--repetitions N] [--min-time SECONDS] [--no-win32] [--quick]
#                  [--cpus LIST]
#
# --quick: 3 repetitions of 0.05 s, for a first look; the README's figures
# come from the defaults: 9 repetitions of 0.3 s on Linux; under Wine, whose
# figures drift with the machine's load, 30 short ones of 0.05 s.
# --cpus: run the programs on these CPUs only (taskset list, e.g. 12-14), away
# from other work on the machine; the report gives the load average.
# The README's table of ratios is rewritten too.
# Environment: ZARVO_BUILD_ROOT (default: build/ in the tree) holds the two
# build trees and the raw JSON of each run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
repetitions=9
win32_repetitions=30
min_time=0.3
win32_min_time=0.05
win32=1
cpus=""
while [ $# -gt 0 ]; do
  case $1 in
    --repetitions) repetitions=$2; win32_repetitions=$2; shift 2 ;;
    --min-time) min_time=$2; win32_min_time=$2; shift 2 ;;
    --no-win32) win32=0; shift ;;
    --quick) repetitions=3; win32_repetitions=3; min_time=0.05; win32_min_time=0.05; shift ;;
    --cpus) cpus=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed -E 's/^# ?//'; exit 0 ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

"$root/tools/setup.sh" linux windows bench
command -v python3 >/dev/null || { echo "bench.sh: python3 is needed for the report" >&2; exit 1; }

common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DZARVO_BUILD_BENCH=ON
        -DZARVO_BUILD_TESTS=OFF -DZARVO_BUILD_EXAMPLES=OFF)
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))

run_suite() {  # build-dir output-dir repetitions min-time runner...
  local build=$1 out=$2 reps=$3 time=$4; shift 4
  rm -rf "$out"; mkdir -p "$out"
  local program name
  for program in "$build"/bin/zarvo_bench_*; do
    name=$(basename "$program"); name=${name%.exe}; name=${name#zarvo_bench_}
    echo "== $name"
    "${pin[@]}" "$@" "$program" --benchmark_repetitions="$reps" --benchmark_min_time="$time" \
      --benchmark_enable_random_interleaving=true \
      --benchmark_out="$out/$name.json" --benchmark_out_format=json
  done
}

machine() {
  local cpu virt=""
  cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
  if grep -qw hypervisor /proc/cpuinfo; then virt=", virtual machine"; fi
  echo "$(uname -s) $(uname -m), $(nproc) CPUs ($cpu$virt), kernel $(uname -r)"
}

pin=()
if [ -n "$cpus" ]; then pin=(taskset -c "$cpus"); fi
load_start=$(cut -d' ' -f1 /proc/loadavg)

build_root=${ZARVO_BUILD_ROOT:-$root/build}
linux_build=$build_root/bench-linux
cmake -S "$root" -B "$linux_build" "${common[@]}" >/dev/null
cmake --build "$linux_build" -j "$jobs"
run_suite "$linux_build" "$linux_build/results" "$repetitions" "$min_time" env

report=(--out "$root/bench/results" --linux "$linux_build/results" --machine "$(machine)")

if [ "$win32" = 1 ]; then
  win32_build=$build_root/bench-win32
  cmake -S "$root" -B "$win32_build" "${common[@]}" \
    --toolchain "$root/cmake/toolchains/mingw-w64-i686.cmake" >/dev/null
  cmake --build "$win32_build" -j "$jobs"
  run_suite "$win32_build" "$win32_build/results" "$win32_repetitions" "$win32_min_time" "$root/cmake/wine-run.sh"
  report+=(--win32 "$win32_build/results" --win32-machine "$(machine), $(wine --version)")
fi

load="load average $load_start at the start, $(cut -d' ' -f1 /proc/loadavg) at the end"
if [ -n "$cpus" ]; then load+=", programs on CPUs $cpus"; fi
python3 "$root/tools/bench_report.py" "${report[@]}" --load "$load" --readme "$root/README.md"
