#!/usr/bin/env bash
# Packs a root file system as a one-layer OCI image archive (an OCI image
# layout in a tar), with nothing but tar and sha256sum: what
# `ctr images import` (containerd), `podman load` and `skopeo copy
# oci-archive:...` read. The layer is reproducible: entries sorted by name,
# owned by root, time stamps zero, as a container build's COPY owns them.
#
#   deploy/image/pack-oci.sh ROOTFS OUT.tar CONFIG_JSON NAME...
#
# CONFIG_JSON is the "config" object of the image configuration, such as
# '{"User":"65532:65532","Entrypoint":["/usr/local/bin/quillon-workload"]}'.
# Every NAME (registry/repository:tag) names the same image. The image's
# architecture is this machine's (the files packed were built here), in the
# names OCI uses.
set -euo pipefail

usage="usage: pack-oci.sh ROOTFS OUT.tar CONFIG_JSON NAME..."
ROOT=${1:?$usage}
OUT=${2:?$usage}
CONFIG=${3:?$usage}
shift 3
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
[ -d "$ROOT" ] || { echo "pack-oci: $ROOT is not a directory" >&2; exit 1; }
command -v jq >/dev/null || { echo "pack-oci: needs jq" >&2; exit 1; }

# The machine's architecture, as OCI (Go) names it.
architecture() {
  local arch
  arch=$(dpkg --print-architecture 2>/dev/null || uname -m)
  case "$arch" in
    amd64 | x86_64) echo "amd64 " ;;
    arm64 | aarch64) echo "arm64 v8" ;;
    armhf | armv7l) echo "arm v7" ;;
    armel) echo "arm v5" ;;
    i386 | i686) echo "386 " ;;
    ppc64el | ppc64le) echo "ppc64le " ;;
    mips64el) echo "mips64le " ;;
    s390x | riscv64) echo "$arch " ;;
    *)
      echo "pack-oci: no OCI name for the architecture $arch" >&2
      return 1
      ;;
  esac
}
read -r ARCH VARIANT < <(architecture) || exit 1
PLATFORM=$(jq -cn --arg a "$ARCH" --arg v "${VARIANT:-}" '{architecture: $a, os: "linux"} + (if $v == "" then {} else {variant: $v} end)')

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pack-oci.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/blobs/sha256"

# Stores FILE as a blob under its digest and prints "digest size".
put_blob() {
  local digest size
  digest=$(sha256sum "$1" | cut -d' ' -f1)
  size=$(stat -c %s "$1")
  mv "$1" "$WORK/blobs/sha256/$digest"
  echo "$digest $size"
}

tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 \
  -C "$ROOT" -cf "$WORK/layer.tar" .
read -r layer layer_size < <(put_blob "$WORK/layer.tar")

jq -cn --argjson config "$CONFIG" --argjson platform "$PLATFORM" --arg layer "sha256:$layer" '$platform + {
  config: $config,
  rootfs: {type: "layers", diff_ids: [$layer]},
  history: [{created_by: "deploy/image/pack-oci.sh"}]}' >"$WORK/config.json"
read -r config config_size < <(put_blob "$WORK/config.json")

jq -cn --arg c "sha256:$config" --argjson cs "$config_size" --arg l "sha256:$layer" --argjson ls "$layer_size" '{
  schemaVersion: 2, mediaType: "application/vnd.oci.image.manifest.v1+json",
  config: {mediaType: "application/vnd.oci.image.config.v1+json", digest: $c, size: $cs},
  layers: [{mediaType: "application/vnd.oci.image.layer.v1.tar", digest: $l, size: $ls}]}' >"$WORK/manifest.json"
read -r manifest manifest_size < <(put_blob "$WORK/manifest.json")

# One index entry per name, all for the same manifest.
printf '%s\n' "$@" | jq -cR --arg m "sha256:$manifest" --argjson ms "$manifest_size" --argjson platform "$PLATFORM" '{
  mediaType: "application/vnd.oci.image.manifest.v1+json", digest: $m, size: $ms,
  platform: $platform,
  annotations: {"io.containerd.image.name": ., "org.opencontainers.image.ref.name": (. | sub(".*:"; ""))}}' |
  jq -cs '{schemaVersion: 2, manifests: .}' >"$WORK/index.json"
echo '{"imageLayoutVersion":"1.0.0"}' >"$WORK/oci-layout"

mkdir -p "$(dirname "$OUT")"
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$WORK" -cf "$OUT.tmp" oci-layout index.json blobs
mv "$OUT.tmp" "$OUT"
echo "pack-oci: $OUT: $* (manifest sha256:$manifest, layer $((layer_size / 1024)) KiB)" >&2
