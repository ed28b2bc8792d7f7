#!/usr/bin/env bash
# Builds the Debian package build/package/quippa_VERSION_ARCH.deb: the server from build/release
# (configured and built when missing or out of date), the site with the highlighter's files copied in
# (scripts/site.sh), so that a server needs neither a compiler nor Node.js. Install it with
# `apt install ./build/package/quippa_VERSION_ARCH.deb`; README.md, "Install on a server".
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh package
# An existing build keeps its options (tests, benchmarks); a new one builds only the server.
if [ ! -f build/release/CMakeCache.txt ]; then
  cmake --preset release -DQUIPPA_TESTS=OFF -DQUIPPA_BENCH=OFF >/dev/null
fi
cmake --build build/release -j "$(scripts/jobs.sh)" --target quippa quippa_package_docs
scripts/site.sh

mkdir -p build/package
rm -f build/package/quippa_*.deb
cpack --config build/release/CPackConfig.cmake -B build/package >build/package/cpack.log 2>&1 ||
  { cat build/package/cpack.log >&2; exit 1; }
rm -rf build/package/_CPack_Packages
deb=$(ls build/package/quippa_*.deb)
echo "$deb"
