#!/usr/bin/env bash
# The demo: a one-node Kubernetes cluster on this machine (tools/node/node),
# deploy/ installed into it as users install it, and the CronJob running the
# program's image, built here. The sample extension goes through its life
# cycle with real pods and real controllers (tools/node/lifecycle): deployed
# and rolled out, updated, put back after an edit by hand, given a version
# whose rollout really fails and rolled back, and a run that fails. After
# each run it shows the pods, the extension and the run's log lines. Exits 0
# only when every step did what it should.
#
#   tools/demo.sh            (as root; BUILD_DIR=build-demo by default)
#
# Its build directory is its own (the tests use build/): the program's image
# is packed from a Release build in BUILD_DIR/image-release, as the
# Dockerfile builds it; the node's state is BUILD_DIR/demo-node. A node of
# an earlier demo still running there is refused, not torn down (tools/node/
# node stop BUILD_DIR/demo-node ends it).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$(pwd)
if [ "$(id -u)" != 0 ]; then
  echo "demo: the node needs root (network and mount namespaces, cgroups, containers); run it as root or with sudo" >&2
  exit 1
fi
tools/setup.sh
# containerd, runc, the CNI plugins, and the five Kubernetes binaries (the
# first time on a machine: about 25 minutes of build, once).
tools/node/node ensure
BUILD=${BUILD_DIR:-build-demo}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
# quillon-render previews each run; the image is built by tools/node/images.
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target quillon-render >/dev/null
STATE=$BUILD/demo-node

tools/node/node start "$STATE"
trap 'tools/node/node stop "$STATE"' EXIT
tools/node/lifecycle "$ROOT" "$BUILD" "$STATE"
