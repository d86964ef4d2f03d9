#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, the integration tests
# against a local control plane, and the end-to-end tests of the install on
# one-node clusters (label "node"); CTest starts and stops both.
#
#   tools/test.sh [--require-node] [CTEST_ARGUMENT...]
#
# The node tests need root and unshare; elsewhere they are skipped with the
# reason. --require-node (or QUILLON_REQUIRE_NODE=1 in the environment, as
# .ci/run sets it) makes a machine where they cannot run fail instead: at
# once here, and in each node test. At the end (also after a failure) the
# time of each phase is printed: packages, Kubernetes build, libcurl build,
# C++ build, tests.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [ "${1:-}" = --require-node ]; then
  export QUILLON_REQUIRE_NODE=1
  shift
fi
NODE_TESTS=0
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  NODE_TESTS=1
elif [ "${QUILLON_REQUIRE_NODE:-0}" = 1 ]; then
  echo "test: FAIL: the node tests are required (QUILLON_REQUIRE_NODE=1) and cannot run here: they need root and unshare (util-linux)" >&2
  exit 1
fi
BUILD=${BUILD_DIR:-build}

PHASES=()
# Runs a phase (a command), noting its time and outcome.
phase() { # name command...
  local name=$1 t=$SECONDS rc=0
  shift
  echo "test: --- $name" >&2
  "$@" || rc=$?
  PHASES+=("$(printf '%-18s %6d s' "$name" $((SECONDS - t)))$([ $rc = 0 ] || echo "  failed (status $rc)")")
  return $rc
}
report() {
  echo "test: time per phase:" >&2
  local p
  for p in "${PHASES[@]}"; do echo "test:   $p" >&2; done
  echo "test:   $(printf '%-18s %6d s' total $SECONDS)" >&2
}
trap report EXIT

packages() {
  tools/setup.sh || return
  [ $NODE_TESTS = 0 ] || tools/node/node packages
}
kubernetes() {
  if [ $NODE_TESTS = 1 ]; then
    # The node's binaries too (the first time on a machine: about 25 minutes
    # of build for all five Kubernetes binaries).
    tools/node/node ensure
  else
    tools/controlplane/ensure >/dev/null
  fi
}
# The lean static libcurl the programs link (the first time on a machine: a
# few minutes of build, then cached).
CURL_PREFIX=
libcurl() {
  CURL_PREFIX=$(tools/curl/ensure)
}
cxx() {
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WERROR=ON \
    -DQUILLON_REQUIRE_NODE="${QUILLON_REQUIRE_NODE:-0}" -DQUILLON_CURL_PREFIX="$CURL_PREFIX" >/dev/null || return
  cmake --build "$BUILD" -j"$(nproc)" || return
  # The image the node tests run: a Release build as the Dockerfile makes
  # it (tools/node/images finds it up to date).
  [ $NODE_TESTS = 0 ] || deploy/image/build-release.sh "$BUILD/image-release"
}
fips() {
  # The integration tests once more with TLS on OpenSSL's FIPS provider,
  # when tools/fips/ensure has built it on this machine (it is not built
  # here: a few minutes, once). TLS 1.3 for all of them, then TLS 1.2 for
  # those that set up connections. QUILLON_EXPECT_FIPS tells the tests that
  # this pass is configured for FIPS, so that they do not take it from the
  # module they test.
  local dir=$1
  echo "test: FIPS pass, OpenSSL FIPS provider from $dir" >&2
  export OPENSSL_MODULES=$dir/ossl-modules QUILLON_EXPECT_FIPS=1
  OPENSSL_CONF=$dir/openssl.cnf ctest --test-dir "$BUILD" --output-on-failure -j2 -L integration || return
  OPENSSL_CONF=$dir/openssl.cnf ctest --test-dir "$BUILD" --output-on-failure -j2 -L unit -R '^Fips' || return
  OPENSSL_CONF=$dir/openssl-tls12.cnf ctest --test-dir "$BUILD" --output-on-failure -j2 \
    -R '^(ConnectionTest|RunClusterTest|FipsCmdTest)\.'
}

# The host as it was before anything was installed: the node fixture
# compares the host after the node's stop with this listing
# (tests/node/host.sh), so that what the installs left counts too.
if [ $NODE_TESTS = 1 ]; then
  mkdir -p "$BUILD"
  (. tests/node/host.sh && host_listing "$BUILD/node") >"$BUILD/host-before-install"
  QUILLON_HOST_BEFORE=$(cd "$BUILD" && pwd)/host-before-install
  export QUILLON_HOST_BEFORE
fi
phase packages packages
phase "Kubernetes build" kubernetes
phase "libcurl build" libcurl
phase "C++ build" cxx
phase tests ctest --test-dir "$BUILD" --output-on-failure -j2 "$@"
# QUILLON_FIPS_PASS=0 leaves the FIPS pass out; a pass that does not run
# says so.
if [ "${QUILLON_FIPS_PASS:-1}" = 0 ]; then
  echo "test: FIPS pass NOT RUN: left out by QUILLON_FIPS_PASS=0" >&2
elif ! dir=$(tools/fips/ensure --if-cached 2>/dev/null); then
  echo "test: FIPS pass NOT RUN: no OpenSSL FIPS provider built on this machine" \
    "(tools/fips/ensure builds it, a few minutes once)" >&2
else
  phase "tests (FIPS)" fips "$dir"
fi
