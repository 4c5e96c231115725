#!/usr/bin/env bash
# Installs what is missing for the Linux build, builds everything (library,
# examples, tests) and runs the programs of examples/: the demo first, then
# each example in turn. Stops at the first one that fails.
#
# Environment: ZARVO_JOBS (default: the number of processors),
# ZARVO_BUILD_ROOT (default: build/ in the tree).
set -euo pipefail

cd "$(dirname "$0")/.."
bash tools/setup.sh linux
dir=${ZARVO_BUILD_ROOT:-$(pwd)/build}/linux
cmake --preset linux -B "$dir"
cmake --build "$dir" -j "${ZARVO_JOBS:-$(nproc)}"
for example in demo worker_pool read_mostly_cache single_instance message_loop time_stamps; do
  echo "=== examples/$example.cpp"
  "$dir/bin/$example"
done
echo "=== all examples ran"
