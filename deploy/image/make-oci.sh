#!/usr/bin/env bash
# Builds the runtime image without a container engine: the root file system
# of deploy/image/make-rootfs.sh, packed as a one-layer OCI image archive with
# the user and entry point of the Dockerfile's last stage (read from it, so
# the two cannot drift). The archive loads with `ctr images import`,
# `podman load` or `skopeo copy oci-archive:...`.
#
#   deploy/image/make-oci.sh BUILD_DIR OUT.tar [NAME]
#
# NAME defaults to the image deploy/cronjob.yaml names.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
BUILD=${1:?usage: make-oci.sh BUILD_DIR OUT.tar [NAME]}
OUT=${2:?usage: make-oci.sh BUILD_DIR OUT.tar [NAME]}
NAME=${3:-$(sed -n 's/^ *image: *//p' "$SRC/deploy/cronjob.yaml" | head -n1)}

# The configuration of the Dockerfile's last stage: USER, ENV (KEY=VALUE),
# ENTRYPOINT and CMD in their exec (JSON) form, and the PATH that container
# builds give an image from scratch.
image_config() {
  local config line
  config='{"Env":["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]}'
  while IFS= read -r line; do
    case "$line" in
      "USER "*) config=$(jq -c --arg u "${line#USER }" '.User = $u' <<<"$config") ;;
      "ENV "*=*) config=$(jq -c --arg e "${line#ENV }" '.Env += [$e]' <<<"$config") ;;
      "ENTRYPOINT ["*) config=$(jq -c --argjson e "${line#ENTRYPOINT }" '.Entrypoint = $e' <<<"$config") ;;
      "CMD ["*) config=$(jq -c --argjson c "${line#CMD }" '.Cmd = $c' <<<"$config") ;;
    esac
  done < <(awk '/^FROM /{n = 0} {last[++n] = $0} END{for (i = 1; i <= n; i++) print last[i]}' "$1")
  echo "$config"
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/make-oci.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
"$HERE/make-rootfs.sh" "$BUILD" "$WORK/rootfs"
"$HERE/pack-oci.sh" "$WORK/rootfs" "$OUT" "$(image_config "$SRC/Dockerfile")" "$NAME"
