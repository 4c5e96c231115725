#!/usr/bin/env bash
# Builds the reference documentation from the public headers' comments and
# docs/guide.md with doxygen (installed when missing), into build/docs/html.
# Any doxygen warning (an undocumented class or operation, a broken command)
# fails the run, after all of them have been listed.
#
# Environment: ZARVO_BUILD_ROOT (default: build/ in the tree).
set -euo pipefail

cd "$(dirname "$0")/.."
command -v doxygen >/dev/null 2>&1 || bash tools/setup.sh docs
out=${ZARVO_BUILD_ROOT:-$(pwd)/build}/docs
rm -rf "$out"
mkdir -p "$out"
version=$(sed -n 's/^project(Zarvo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
ZARVO_VERSION=$version ZARVO_DOCS_OUTPUT=$out doxygen docs/Doxyfile
echo "docs: $out/html/index.html"
