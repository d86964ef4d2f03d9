#!/usr/bin/env bash
# CTest's node fixture: starts or stops the one-node cluster of
# tools/node/node. Skipped (77) where no node can run: not root, or no
# unshare.
#
#   tests/node/fixture.sh start|stop NODE_DIR
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cmd=${1:?usage: fixture.sh start|stop NODE_DIR}
dir=${2:?usage: fixture.sh start|stop NODE_DIR}
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  echo "skipped: a node needs root and unshare (util-linux) on this machine" >&2
  exit 77
fi
exec "$HERE/../../tools/node/node" "$cmd" "$dir"
