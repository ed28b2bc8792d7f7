#!/usr/bin/env bash
# Holds the C++ of src/, tests/, bench/ and fuzz/ to .clang-format; prints what differs and fails.
# To mend: clang-format -i on the files it names.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files 'src/*.[ch]pp' 'tests/*.[ch]pp' 'bench/*.[ch]pp' 'fuzz/*.[ch]pp' 'fuzz/*.h')
clang-format --dry-run --Werror "${files[@]}"
echo "check-format: ${#files[@]} files as .clang-format writes them"
