#!/usr/bin/env bash
# Builds everything and runs every test: unit, end-to-end and browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)
cmake --preset release -DQUIPPA_TESTS=ON -DQUIPPA_BENCH=ON >/dev/null
cmake --build --preset release -j "$jobs"
[ -x scripts/site.sh ] && scripts/site.sh
ctest --preset release -j "$jobs"
