#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, the integration tests
# against a local control plane, and the end-to-end test of the install on a
# one-node cluster (label "node"); CTest starts and stops both.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
tools/setup.sh
if [ "$(id -u)" = 0 ]; then
  # The node's packages and binaries (the first time on a machine: about 25
  # minutes of build for all five Kubernetes binaries).
  tools/node/node ensure
else
  tools/controlplane/ensure >/dev/null
fi
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WERROR=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
ctest --test-dir "$BUILD" --output-on-failure -j2 "$@"

# The integration tests once more with TLS on OpenSSL's FIPS provider, when
# tools/fips/ensure has built it on this machine (it is not built here: a
# few minutes, once). TLS 1.3 for all of them, then TLS 1.2 for those that
# set up connections. QUILLON_FIPS_PASS=0 leaves it out. QUILLON_EXPECT_FIPS
# tells the tests that this pass is configured for FIPS, so that they do not
# take it from the module they test. A pass that does not run says so.
if [ "${QUILLON_FIPS_PASS:-1}" = 0 ]; then
  echo "test: FIPS pass NOT RUN: left out by QUILLON_FIPS_PASS=0" >&2
elif ! fips=$(tools/fips/ensure --if-cached 2>/dev/null); then
  echo "test: FIPS pass NOT RUN: no OpenSSL FIPS provider built on this machine" \
    "(tools/fips/ensure builds it, a few minutes once)" >&2
else
  echo "test: FIPS pass, OpenSSL FIPS provider from $fips" >&2
  export OPENSSL_MODULES=$fips/ossl-modules QUILLON_EXPECT_FIPS=1
  OPENSSL_CONF=$fips/openssl.cnf ctest --test-dir "$BUILD" --output-on-failure -j2 -L integration
  OPENSSL_CONF=$fips/openssl.cnf ctest --test-dir "$BUILD" --output-on-failure -j2 -L unit -R '^Fips'
  OPENSSL_CONF=$fips/openssl-tls12.cnf ctest --test-dir "$BUILD" --output-on-failure -j2 \
    -R '^(ConnectionTest|RunClusterTest|FipsCmdTest)\.'
fi
