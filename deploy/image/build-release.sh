#!/usr/bin/env bash
# The build of the programs that the image ships: a Release build of the two
# programs alone, without tests or benchmarks; beside them it leaves
# BUILD_DIR/quillon-render-VERSION-linux-ARCH.tar.gz, quillon-render with the
# libraries it runs with, for operators' machines (make-render-bundle.sh). The Dockerfile's build stage
# runs it, and so do tools/node/images (the image the node tests and the
# demo run) and tools/test.sh, so that what is tested is what ships.
#
#   deploy/image/build-release.sh BUILD_DIR [CMAKE_OPTION...]
#
# CMAKE_OPTION: further -D settings (the Dockerfile passes
# -DQUILLON_FIPS_ONLY). A compiler launcher such as ccache comes from the
# environment (CMAKE_CXX_COMPILER_LAUNCHER), as CMake reads it.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
BUILD=${1:?usage: build-release.sh BUILD_DIR [CMAKE_OPTION...]}
shift
# The lean static libcurl, built once into the cache (tools/curl/ensure).
curl_prefix=$("$SRC/tools/curl/ensure")
cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCHMARKS=OFF \
  -DQUILLON_CURL_PREFIX="$curl_prefix" "$@" >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target quillon-workload quillon-render
"$HERE/make-render-bundle.sh" "$BUILD" "$BUILD" >/dev/null
