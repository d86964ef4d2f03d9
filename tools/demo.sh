#!/usr/bin/env bash
# Starts a local control plane, installs the custom resource definitions and
# an example Extension, shows what the extension will deploy, runs
# quillon-workload once against the cluster, and stops the control plane.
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

step() { printf '\n=== %s\n' "$*"; }

step "namespace $NS, the custom resource definitions, an image pull secret, an Extension"
kubectl create namespace "$NS"
kubectl apply -f deploy/crds/
kubectl wait --for condition=established --timeout=60s -f deploy/crds/ >/dev/null
kubectl -n "$NS" create secret docker-registry corva-imagepull-secret \
  --docker-server=registry.example.com --docker-username=demo --docker-password=demo
kubectl -n "$NS" apply -f deploy/examples/hello-extension.yaml

step "what the extension will deploy (quillon-render, offline)"
kubectl -n "$NS" get extension hello -o json | "$BUILD/src/cmd/quillon-render/quillon-render"

step "quillon-workload, one run in namespace $NS"
set +e
POD_NAMESPACE=$NS "$BUILD/src/cmd/quillon-workload/quillon-workload" --log-format=text --log-level=debug
status=$?
set -e
echo "exit status $status"
