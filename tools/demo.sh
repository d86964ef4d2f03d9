#!/usr/bin/env bash
# Starts a local control plane, runs quillon-workload against it once, shows
# what the run did, and stops the control plane.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
tools/setup.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target quillon-workload quillon-render
STATE=$(pwd)/$BUILD/demo-controlplane
tools/controlplane/controlplane start "$STATE"
trap 'tools/controlplane/controlplane stop "$STATE"' EXIT
export KUBECONFIG=$STATE/kubeconfig
NS=quillon-demo
kubectl create namespace "$NS" >/dev/null
echo "--- quillon-workload run in namespace $NS"
set +e
POD_NAMESPACE=$NS "$BUILD/quillon-workload" --log-format=text
status=$?
set -e
echo "--- exit status $status"
