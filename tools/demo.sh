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
#   tools/demo.sh            (as root; BUILD_DIR=build by default)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$(pwd)
if [ "$(id -u)" != 0 ]; then
  echo "demo: the node needs root (network and mount namespaces, cgroups, containers); run it as root or with sudo" >&2
  exit 1
fi
tools/setup.sh
# containerd, runc, the CNI plugins, and the five Kubernetes binaries (the
# first time on a machine: about 15 minutes of build, once).
tools/node/node ensure
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target quillon-workload quillon-render >/dev/null
STATE=$ROOT/$BUILD/demo-node

tools/node/node start "$STATE"
trap 'tools/node/node stop "$STATE"' EXIT
tools/node/lifecycle "$ROOT" "$ROOT/$BUILD" "$STATE"
