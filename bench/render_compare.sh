#!/usr/bin/env bash
# Manifest rendering and decoding: our throughput next to Go's text/template
# with sigs.k8s.io/yaml on the same 1,000-object input, and our peak memory.
# Needs golang-go and golang-k8s-sigs-yaml-dev. Usage: render_compare.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench=$build/bench/render_bench
[[ -x $bench ]] || { echo "build the render_bench target in $build first" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

QUILLON_RENDER_BENCH_DUMP=$tmp/input.yaml "$bench"
size=$(stat -c %s "$tmp/input.yaml")
(cd "$root/bench/go" && GO111MODULE=off GOPATH=/usr/share/gocode go build -o "$tmp/render_go" ./render)

go_mbs=$("$tmp/render_go" "$tmp/input.yaml")
ours_bps=$("$bench" --benchmark_filter='^BM_RenderAndDecode$' --benchmark_min_time=3 \
  --benchmark_format=json | jq '.benchmarks[0].bytes_per_second')
ours_mbs=$(awk -v b="$ours_bps" 'BEGIN { printf "%.2f", b / 1e6 }')
ratio=$(awk -v a="$ours_mbs" -v b="$go_mbs" 'BEGIN { printf "%.1f", a / b }')
rss=$(QUILLON_RENDER_BENCH_RSS=1 "$bench")
growth_kib=$(sed -n 's/.*peak_rss_growth_kib=\([0-9]*\).*/\1/p' <<<"$rss")

echo "input: $size bytes, 1000 objects (render + decode, CPU time)"
echo "go text/template + sigs.k8s.io/yaml: $go_mbs MB/s"
echo "quillon:                            $ours_mbs MB/s"
echo "ratio:                              ${ratio}x"
echo "peak RSS growth over baseline:      $growth_kib KiB ($(awk -v g="$growth_kib" -v s="$size" 'BEGIN { printf "%.1f", g * 1024 / s }')x input)"
