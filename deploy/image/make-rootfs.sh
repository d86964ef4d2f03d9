#!/usr/bin/env bash
# Assembles the root file system of the runtime image from a CMake build:
# the two programs, the shared libraries they load (as ldd resolves them on
# the build machine) with the dynamic loader, the CA bundle, and a passwd and
# group file naming the unprivileged user 65532. Nothing else: no shell, no
# package manager.
#
#   deploy/image/make-rootfs.sh BUILD_DIR OUT_DIR
#
# The Dockerfile runs this in its build stage; tests/deploy/image_check.sh
# runs it on the build of this machine and checks the result.
set -euo pipefail

BUILD=${1:?usage: make-rootfs.sh BUILD_DIR OUT_DIR}
OUT=${2:?usage: make-rootfs.sh BUILD_DIR OUT_DIR}
programs=(
  "$BUILD/src/cmd/quillon-workload/quillon-workload"
  "$BUILD/src/cmd/quillon-render/quillon-render"
)

rm -rf "$OUT"
mkdir -p "$OUT/usr/local/bin" "$OUT/etc/ssl/certs" "$OUT/tmp"
chmod 1777 "$OUT/tmp"

for p in "${programs[@]}"; do
  [ -x "$p" ] || { echo "make-rootfs: $p is not built" >&2; exit 1; }
  install -m 0755 "$p" "$OUT/usr/local/bin/"
  strip --strip-unneeded "$OUT/usr/local/bin/$(basename "$p")"
done

# Every library a program needs, and the loader, at the path it has here.
# (ldd prints "name => /path (addr)" for libraries and "/path (addr)" for the
# loader; linux-vdso has no file.)
copy_lib() {
  local lib=$1
  [ -e "$OUT$lib" ] && return 0
  mkdir -p "$OUT$(dirname "$lib")"
  cp -L "$lib" "$OUT$lib"
}
for p in "${programs[@]}"; do
  ldd "$p" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
    while read -r lib; do copy_lib "$lib"; done
done
# The loader is also reached through /lib64 on x86-64 (the path in the ELF
# header); /lib on Debian 12 is a link to /usr/lib.
interp=$(readelf -l "${programs[0]}" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
copy_lib "$(readlink -f "$interp")"
if [ ! -e "$OUT$interp" ]; then
  mkdir -p "$OUT$(dirname "$interp")"
  ln -s "$(readlink -f "$interp")" "$OUT$interp"
fi
[ -e "$OUT/lib" ] || ln -s usr/lib "$OUT/lib"

# Public CAs, for a kubeconfig whose server has a certificate from one; in a
# pod the service account's own CA file is used.
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  cp /etc/ssl/certs/ca-certificates.crt "$OUT/etc/ssl/certs/"
fi

printf 'root:x:0:0:root:/root:/sbin/nologin\nnonroot:x:65532:65532:nonroot:/nonexistent:/sbin/nologin\n' >"$OUT/etc/passwd"
printf 'root:x:0:\nnonroot:x:65532:\n' >"$OUT/etc/group"
