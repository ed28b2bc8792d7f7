#!/usr/bin/env bash
# The layer rules over the #include lines of src/: base/ includes only base/, http/ only http/
# and base/, and the app includes nothing of the tests (every quoted include names a file of
# src/ or the generated version.hpp, and no test framework). Prints each include that breaks one.
set -euo pipefail
cd "$(dirname "$0")/../src"

bad=0
# "file:line:include" for every quoted include, then the rule of the file's folder.
while IFS=: read -r file line inc; do
  case $file in
    base/*) case $inc in base/*) ;; *) why="base/ includes only base/" ;; esac ;;
    http/*) case $inc in base/* | http/*) ;; *) why="http/ includes only http/ and base/" ;; esac ;;
    *) [ -f "$inc" ] || [ "$inc" = version.hpp ] || why="not a file of src/" ;;
  esac
  case $inc in *..*) why="reaches out of its folder" ;; esac
  if [ -n "${why:-}" ]; then
    echo "src/$file:$line: \"$inc\": $why"
    bad=1
    why=
  fi
done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.in' '^#include "' . |
  sed -E 's|^\./||; s|^([^:]*):([0-9]*):#include "([^"]*)".*|\1:\2:\3|')

if grep -rnE --include='*.cpp' --include='*.hpp' '^#include <(gtest|gmock|benchmark)/' .; then
  echo "src/: the lines above include a test framework"
  bad=1
fi
((bad == 0)) || { echo "check-layers: FAILED" >&2; exit 1; }
echo "check-layers: the includes of src/ keep to their layers"
