#!/usr/bin/env bash
# Installs what building, testing and the demo need on a Debian 12 machine.
# Idempotent and non-interactive: only missing packages are installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates curl openssl jq
  libcurl4-openssl-dev libnghttp2-dev zlib1g-dev dpkg-dev nlohmann-json3-dev libyaml-dev libssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  etcd-server clang time python3 lua5.1
  prometheus-cpp-dev prometheus-pushgateway prometheus
)
# The control plane build (tools/controlplane/ensure) installs its own
# packages (golang-go, rsync, reflect2 sources) when it has to build. The
# programs link the lean libcurl of tools/curl/ensure (built from Debian's
# source with dpkg-dev, against libssl, libnghttp2 and zlib); without it
# they fall back to Debian's libcurl4-openssl-dev.
command -v kubectl >/dev/null 2>&1 || packages+=(kubernetes-client)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# As every tool here installs them (tools/debsrc.sh): apt waits a bounded
# time for its lock, and no service of a package (etcd-server's) starts.
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO bash -c 'log() { echo "setup: $*" >&2; }; . "$1"; shift; install_packages "$@"' setup \
    "$(dirname "${BASH_SOURCE[0]}")/debsrc.sh" "${missing[@]}"
fi
