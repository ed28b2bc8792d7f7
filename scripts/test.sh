#!/usr/bin/env bash
# Builds everything and runs every test: unit, end-to-end and browser tests. Arguments go to the
# configure step (CI passes -DQUIPPA_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
cmake --preset release -DQUIPPA_TESTS=ON -DQUIPPA_BENCH=ON "$@" >/dev/null
# Compilers by processors and memory; the tests are light, one per processor.
cmake --build --preset release -j "$(scripts/jobs.sh)"
[ -x scripts/site.sh ] && scripts/site.sh
ctest --preset release -j "$(nproc)"
