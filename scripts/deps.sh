#!/usr/bin/env bash
# Installs the Debian packages that are missing: "deps.sh run" for building and running the server,
# "deps.sh package" for building the Debian package, "deps.sh test" for the tests as well, "deps.sh bench" and "deps.sh cluster" for the load tests and
# the cluster, "deps.sh fuzz" for the fuzz targets (clang and its runtime). The one list of packages;
# safe to run again.
set -euo pipefail

packages=(
  g++ cmake ninja-build
  libboost1.81-dev libboost-json1.81-dev libssl-dev libfmt-dev
  zlib1g-dev libbrotli-dev libzstd-dev pkg-config
)
# scripts/site.sh makes the site's precompressed files with these.
packages+=(gzip brotli zstd)
# Node.js may come from elsewhere with its own npm; Debian's npm is only wanted when there is none.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
# The package's build needs dpkg-shlibdeps (dpkg-dev) and file.
case "${1:-test}" in package | test) packages+=(dpkg-dev file) ;; esac
if [ "${1:-test}" = test ]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev chromium fonts-dejavu-core curl tzdata)
  # What the language guesser's corpus is cut from (tests/site/corpus.mjs) beyond the packages above.
  packages+=(bash-completion libluajit-5.1-common systemd fontconfig-config perl-modules-5.36 libpython3.11-stdlib
             googletest zlib1g-dev)
  # tests/package/run: a fresh Debian root booted with systemd-nspawn, lintian; promtool for the
  # metrics' format; the nginx recipe's test (openssl for its certificate).
  packages+=(mmdebstrap systemd-container lintian prometheus nginx openssl)
  # scripts/check-functions.sh measures the functions with Universal Ctags, scripts/check-format.sh
  # holds the C++ to clang-format; the access log's readers in tests/e2e/accesslog_test.cpp.
  packages+=(universal-ctags clang-format goaccess fail2ban)
fi
# "deps.sh bench": the load tests drive the server with wrk next to Debian's nginx as the anchor.
if [ "${1:-}" = bench ]; then
  packages+=(libbenchmark-dev curl wrk nginx linux-perf python3)
fi
# "deps.sh fuzz": libFuzzer and the sanitizers come with clang's runtime package, which apt would
# otherwise leave out as a mere recommendation; llvm brings the symbolizer that names the frames of
# a crash report.
if [ "${1:-}" = fuzz ]; then
  packages+=(clang libclang-rt-14-dev llvm)
fi

# "deps.sh cluster": the three-node deployment of cluster/up and its tests.
if [ "${1:-}" = cluster ]; then
  packages+=(glusterfs-server glusterfs-client nftables nginx wrk curl util-linux iproute2)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
