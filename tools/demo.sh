#!/usr/bin/env bash
# Installs what is missing for the Linux build, builds everything (library,
# examples, tests) and runs the demo program from examples/.
#
# Environment: ZARVO_JOBS (default: the number of processors),
# ZARVO_BUILD_ROOT (default: build/ in the tree).
set -euo pipefail

cd "$(dirname "$0")/.."
bash tools/setup.sh linux
dir=${ZARVO_BUILD_ROOT:-$(pwd)/build}/linux
cmake --preset linux -B "$dir"
cmake --build "$dir" -j "${ZARVO_JOBS:-$(nproc)}"
echo "=== running examples/demo.cpp"
"$dir/bin/demo"
