#!/usr/bin/env bash
# CTest's node fixture: starts or stops the one-node cluster of
# tools/node/node, and runs the node tests. Where no node can run (not root,
# or no unshare) each ends with 77 (skipped), with the reason; with
# QUILLON_REQUIRE_NODE=1 (CI, tools/test.sh --require-node) it fails instead.
#
#   tests/node/fixture.sh start NODE_DIR          the node's packages and binaries,
#                                                 then the node (a node that an
#                                                 interrupted run left in NODE_DIR
#                                                 is stopped first)
#   tests/node/fixture.sh stop NODE_DIR           stops it, and fails when the host
#                                                 holds anything new since start
#   tests/node/fixture.sh run NODE_DIR CMD...     a test on the node
#
# The host check: start lists the entries of the host's root and of the
# directories a node could write to by mistake (/etc, /run, /var/lib,
# /var/log, the home directory, the cgroup hierarchies' roots...) into
# NODE_DIR.host-before, after the packages are installed; stop lists them
# again once the node is gone, and every entry that is new fails the test.
# (Other nodes' cgroups at a hierarchy's root, named after their own
# directories, are not this node's: nodes of an older version of these tools
# may run beside it.)
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
NODE=$HERE/../../tools/node/node
cmd=${1:?usage: fixture.sh start|stop|run NODE_DIR [CMD...]}
dir=${2:?usage: fixture.sh start|stop|run NODE_DIR [CMD...]}
shift 2
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  if [ "${QUILLON_REQUIRE_NODE:-0}" = 1 ]; then
    echo "FAIL: a node needs root and unshare (util-linux) on this machine, and QUILLON_REQUIRE_NODE=1 requires the node tests to run" >&2
    exit 1
  fi
  echo "skipped: a node needs root and unshare (util-linux) on this machine" >&2
  exit 77
fi

host_entries() {
  local d own
  own=quillon-node-$(echo "$(cd "$dir" 2>/dev/null && pwd || echo "$dir")" | sha256sum | cut -c1-10)
  {
    for d in / /etc /etc/apt/sources.list.d /etc/cni /opt /run /usr/local /usr/sbin /var /var/lib /var/log \
      "$HOME" "$HOME/.cache" /sys/fs/cgroup/*/; do
      [ ! -d "$d" ] || find "$d" -mindepth 1 -maxdepth 1 2>/dev/null || true
    done | grep -v -E "^/sys/fs/cgroup/[^/]+/quillon-node-[0-9a-f]{10}\$"
    for d in /sys/fs/cgroup/*/"$own"; do [ ! -e "$d" ] || echo "$d"; done
  } | sort -u
}

case "$cmd" in
  start)
    "$NODE" ensure
    mkdir -p "$(dirname "$dir")"
    host_entries >"$dir.host-before"
    # The fixture owns NODE_DIR: a node left by an interrupted run ends here.
    "$NODE" stop "$dir"
    exec "$NODE" start "$dir" "$@"
    ;;
  stop)
    "$NODE" stop "$dir"
    [ -f "$dir.host-before" ] || { echo "FAIL: no listing of the host from the fixture's start ($dir.host-before)" >&2; exit 1; }
    new=$(host_entries | comm -13 "$dir.host-before" -)
    rm -f "$dir.host-before"
    if [ -n "$new" ]; then
      echo "FAIL: the host holds entries it did not hold before the node started:" >&2
      echo "$new" | sed 's/^/  /' >&2
      exit 1
    fi
    echo "the host holds nothing new since the node started"
    ;;
  run)
    exec "$@"
    ;;
  *)
    echo "usage: fixture.sh start|stop|run NODE_DIR [CMD...]" >&2
    exit 2
    ;;
esac
