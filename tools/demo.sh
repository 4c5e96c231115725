#!/usr/bin/env bash
# Installs what is missing for the Linux build, builds the libraries, the
# tools and the programs of examples/ (not the tests or the benchmarks), so
# that `cmake --install` of the tree works next, and runs those
# programs: the demo first, then each example in turn. Stops at the first one
# that fails, and ends with where to go next.
#
# Environment: ZARVO_JOBS (default: the number of processors),
# ZARVO_BUILD_ROOT (default: build/ in the tree).
set -euo pipefail

cd "$(dirname "$0")/.."
bash tools/setup.sh linux
dir=${ZARVO_BUILD_ROOT:-$(pwd)/build}/linux
cmake --preset linux -B "$dir"
# The examples, and what `cmake --install` installs, so that the tree can be
# installed next.
cmake --build "$dir" -j "${ZARVO_JOBS:-$(nproc)}" --target zarvo_examples zarvo_install_set
for example in demo worker_pool read_mostly_cache single_instance message_loop time_stamps; do
  echo "=== examples/$example.cpp"
  "$dir/bin/$example"
done
shown=${dir#"$(pwd)"/}
cat <<NEXT
=== all examples ran

Where to go next:
  examples/*.cpp                   the programs that just ran, to copy from
  README.md                        the classes; "Using zarvo in your project"
                                   for CMake, pkg-config and Windows clients
  bash tools/docs.sh               the reference documentation and the guide
  cmake --build $shown && ctest --test-dir $shown
                                   the tests of this Linux build
  bash tools/test-all.sh           every test on every back end (installs
                                   mingw-w64, Wine and clang when missing)
NEXT
