#!/usr/bin/env bash
# Builds the Debian package build/package/quippa_VERSION_ARCH.deb: the server from build/release
# (configured and built when missing or out of date), the site with the highlighter's files copied in
# (scripts/site.sh), so that a server needs neither a compiler nor Node.js. Install it with
# `apt install ./build/package/quippa_VERSION_ARCH.deb`; README.md, "Install on a server".
# QUIPPA_PACKAGE_VERSION=V gives the package another version than the project's, and
# QUIPPA_PACKAGE_OUT=DIR writes it to DIR instead (tests/package/run builds a next version so).
set -euo pipefail
cd "$(dirname "$0")/.."

out=${QUIPPA_PACKAGE_OUT:-build/package}
scripts/deps.sh package
# An existing build keeps its options (tests, benchmarks); a new one builds only the server.
if [ ! -f build/release/CMakeCache.txt ]; then
  cmake --preset release -DQUIPPA_TESTS=OFF -DQUIPPA_BENCH=OFF >/dev/null
fi
# Set for this package only: the build is left with the project's version.
version=${QUIPPA_PACKAGE_VERSION:-}
cmake build/release -DQUIPPA_PACKAGE_VERSION="$version" >/dev/null
[ -z "$version" ] || trap 'cmake build/release -DQUIPPA_PACKAGE_VERSION= >/dev/null' EXIT
cmake --build build/release -j "$(scripts/jobs.sh)" --target quippa quippa-takedown quippa_package_docs
scripts/site.sh

mkdir -p "$out"
rm -f "$out"/quippa_*.deb
cpack --config build/release/CPackConfig.cmake -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
deb=$(ls "$out"/quippa_*.deb)
echo "$deb"
