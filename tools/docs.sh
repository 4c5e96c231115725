#!/usr/bin/env bash
# Builds the reference documentation from the public headers' comments and
# docs/guide.md with doxygen (installed when missing), into build/docs/html.
# Any doxygen warning (an undocumented class or operation, a broken command)
# fails the run, after all of them have been listed, and so does a picture
# that a page shows but the output lacks, an index without links to the guide
# and the examples, or a concrete class whose page shows a pure member.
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

# doxygen takes a picture that it cannot find for one on the web and says
# nothing: every picture a page shows must be in the output.
missing=()
while IFS= read -r ref; do
  page=${ref%%:*}
  target=${ref#*:}
  target=${target#*\"}
  target=${target%\"}
  case "$target" in *://* | data:*) continue ;; esac
  [ -e "$(dirname "$page")/${target%%#*}" ] || missing+=("${page#"$out"/html/}: $target")
done < <(grep -oE '<(img|object)[^>]*(src|data)="[^"]*"' "$out"/html/*.html |
         sed -E 's/^([^:]*):.*(src|data)=("[^"]*")$/\1:\3/' | sort -u)
if [ ${#missing[@]} -gt 0 ]; then
  echo "docs: pictures missing from the output (add their folder to IMAGE_PATH in docs/Doxyfile):" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
# The index (the README) leads to the guide and to the examples.
for page in guide examples; do
  if ! grep -q "href=\"$page.html" "$out/html/index.html"; then
    echo "docs: the index does not link $page.html" >&2
    exit 1
  fi
done

# A class that defines every pure operation of its bases must not look
# abstract: only the two abstract classes show a pure member.
abstract=(classOrvSyncObject classOrvThread)
looks_abstract=()
for page in "$out"/html/class*.html; do
  name=$(basename "$page" .html)
  name=${name%-members}
  case " ${abstract[*]} " in *" $name "*) continue ;; esac
  if sed 's/<[^>]*>//g' "$page" | grep -q ')=0'; then looks_abstract+=("${page#"$out"/html/}"); fi
done
if [ ${#looks_abstract[@]} -gt 0 ]; then
  echo "docs: pages that show a pure member of a concrete class:" >&2
  printf '  %s\n' "${looks_abstract[@]}" >&2
  exit 1
fi
echo "docs: $out/html/index.html"
