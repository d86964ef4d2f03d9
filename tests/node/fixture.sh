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
# The host check (tests/node/host.sh): start lists the host into
# NODE_DIR.host-before before anything is installed, recursively over the
# directories a node or its install could write to, with sizes and times,
# and the host's mounts and iptables rules; stop lists it again once the
# node is gone, and everything new, changed or gone fails the test, but for
# the files of the packages the install added.
#
# A skip (77) is a skip only where the node tests are not required: with
# QUILLON_REQUIRE_NODE=1 a test on the node that ends with 77, for
# whatever reason, fails.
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

# shellcheck source=host.sh
. "$HERE/host.sh"

required() { [ "${QUILLON_REQUIRE_NODE:-0}" = 1 ]; }
# Runs CMD; its 77 is a failure when the node tests are required.
no_skip_if_required() {
  local rc=0
  "$@" || rc=$?
  if [ $rc = 77 ] && required; then
    echo "FAIL: $* ended with 77 (skipped), and QUILLON_REQUIRE_NODE=1 requires the node tests to run" >&2
    return 1
  fi
  return $rc
}

case "$cmd" in
  start)
    mkdir -p "$(dirname "$dir")"
    # The fixture owns NODE_DIR: a node left by an interrupted run ends
    # here, before the host is listed.
    [ ! -d "$dir" ] || no_skip_if_required "$NODE" stop "$dir"
    # tools/test.sh lists the host before its own install steps.
    if [ -n "${QUILLON_HOST_BEFORE:-}" ] && [ -f "$QUILLON_HOST_BEFORE" ]; then
      cp "$QUILLON_HOST_BEFORE" "$dir.host-before"
    else
      host_listing "$dir" >"$dir.host-before"
    fi
    no_skip_if_required "$NODE" ensure
    no_skip_if_required "$NODE" start "$dir" "$@"
    ;;
  stop)
    no_skip_if_required "$NODE" stop "$dir"
    [ -f "$dir.host-before" ] || { echo "FAIL: no listing of the host from the fixture's start ($dir.host-before)" >&2; exit 1; }
    changes=$(host_changes "$dir" "$dir.host-before")
    rm -f "$dir.host-before"
    if [ -n "$changes" ]; then
      echo "FAIL: the host is not as it was before the node's install and start:" >&2
      echo "$changes" | sed 's/^/  /' >&2
      exit 1
    fi
    echo "the host is as it was before the node's install and start"
    ;;
  run)
    no_skip_if_required "$@"
    ;;
  *)
    echo "usage: fixture.sh start|stop|run NODE_DIR [CMD...]" >&2
    exit 2
    ;;
esac
