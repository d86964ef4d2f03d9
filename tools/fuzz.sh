#!/usr/bin/env bash
# Builds the libFuzzer targets (template engine, YAML reader, manifest
# decoding) with clang 16 and runs each for SECONDS (default 60).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
SECONDS_EACH=${1:-60}
tools/setup.sh
missing=()
for p in clang-16 libclang-rt-16-dev; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q && apt-get install -y -q "${missing[@]}"
fi
BUILD=build-fuzz
cmake -S . -B "$BUILD" -DQUILLON_FUZZ=ON -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCHMARKS=OFF \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(gotmpl_fuzz yaml_fuzz fromstring_fuzz)
cmake --build "$BUILD" -j"$(nproc)" --target "${targets[@]}"
for t in "${targets[@]}"; do
  corpus="fuzz/corpus-${t%_fuzz}"
  mkdir -p "$corpus"
  echo "--- $t for ${SECONDS_EACH}s"
  "$BUILD/fuzz/$t" -max_total_time="$SECONDS_EACH" -rss_limit_mb=4096 "$corpus" 2>&1 | tail -n 3
done
