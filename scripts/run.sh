#!/usr/bin/env bash
# Builds everything and starts the server on the bundled site at http://localhost:8000/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
cmake --preset release -DQUIPPA_TESTS=OFF -DQUIPPA_BENCH=OFF >/dev/null
cmake --build --preset release --target quippa -j "$(scripts/jobs.sh)"
[ -x scripts/site.sh ] && scripts/site.sh
cd site
exec ../build/release/quippa -c quippa.cfg
