#!/usr/bin/env bash
# Packs quillon-render from a CMake build so that it runs on any Linux machine
# of the build machine's architecture, whatever libraries that machine has:
# the program, every shared library it loads (as ldd resolves them here) and
# the dynamic loader, behind a small launcher that starts the program through
# that loader with only those libraries. A static build is not possible with
# Debian's packages (libcurl links Kerberos, which ships no static library).
#
#   deploy/image/make-render-bundle.sh BUILD_DIR OUT_DIR
#
# Writes OUT_DIR/quillon-render-VERSION-linux-ARCH.tar.gz, one directory
# quillon-render-VERSION-linux-ARCH/ holding quillon-render (the launcher) and
# lib/. The launcher follows symbolic links to find its directory, so a link
# to it on the PATH works.
set -euo pipefail

BUILD=${1:?usage: make-render-bundle.sh BUILD_DIR OUT_DIR}
OUT=${2:?usage: make-render-bundle.sh BUILD_DIR OUT_DIR}
prog=$BUILD/src/cmd/quillon-render/quillon-render
[ -x "$prog" ] || { echo "make-render-bundle: $prog is not built" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
case "$(uname -m)" in
  x86_64) arch=amd64 ;;
  aarch64) arch=arm64 ;;
  *) arch=$(uname -m) ;;
esac
name=quillon-render-${version:?no project version in $BUILD/CMakeCache.txt}-linux-$arch

WORK=$(mktemp -d "${TMPDIR:-/tmp}/render-bundle.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
dir=$WORK/$name
mkdir -p "$dir/lib"
install -m 0755 "$prog" "$dir/lib/quillon-render"
strip --strip-unneeded "$dir/lib/quillon-render"
ldd "$prog" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
  while read -r lib; do cp -L "$lib" "$dir/lib/"; done
interp=$(readelf -l "$prog" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
loader=$(basename "$interp")
[ -e "$dir/lib/$loader" ] || cp -L "$interp" "$dir/lib/"

# The launcher: the bundled loader, told to search the bundle's lib/ only
# (--inhibit-cache: not the machine's ld.so.cache), runs the program with
# the caller's arguments. argv[0] stays quillon-render for its messages.
cat >"$dir/quillon-render" <<LAUNCHER
#!/bin/sh
here=\$(dirname "\$(readlink -f "\$0")")
exec "\$here/lib/$loader" --inhibit-cache --library-path "\$here/lib" --argv0 quillon-render "\$here/lib/quillon-render" "\$@"
LAUNCHER
chmod 0755 "$dir/quillon-render"

mkdir -p "$OUT"
tar -C "$WORK" --owner=0 --group=0 --numeric-owner -czf "$OUT/$name.tar.gz" "$name"
echo "$OUT/$name.tar.gz"
