#!/usr/bin/env bash
# Checks the container build file where no container engine runs: every path
# the Dockerfile copies exists (sources from the repository, and in the build
# stage what its own steps produce, produced here by the same script from this
# machine's build), the runtime tree holds the two programs, their libraries
# and nothing to run besides them, and the programs start inside that tree as
# the unprivileged user.
#
#   tests/deploy/image_check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

SRC=$(cd "${1:?usage: image_check.sh SOURCE_DIR BUILD_DIR}" && pwd)
BUILD=$(cd "${2:?usage: image_check.sh SOURCE_DIR BUILD_DIR}" && pwd)
DOCKERFILE=$SRC/Dockerfile
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

[ -f "$DOCKERFILE" ] || { echo "FAIL: no Dockerfile at $DOCKERFILE" >&2; exit 1; }

# The build stage's paths, as this check reproduces them: its work directory
# is the repository, /build the CMake build, /rootfs the runtime tree.
ROOTFS=$WORK/rootfs
"$SRC/deploy/image/make-rootfs.sh" "$BUILD" "$ROOTFS"
stage_path() {
  case "$1" in
    /build | /build/*) echo "$BUILD${1#/build}" ;;
    /rootfs | /rootfs/*) echo "$ROOTFS${1#/rootfs}" ;;
    /src | /src/*) echo "$SRC${1#/src}" ;;
    /*) echo "$1" ;;
    *) echo "$SRC/$1" ;;
  esac
}

# Every COPY source; the last word is the destination.
copies=0
while read -r line; do
  read -ra words <<<"$line"
  from=
  args=()
  for w in "${words[@]:1}"; do
    case "$w" in
      --from=*) from=${w#--from=} ;;
      --*) ;;
      *) args+=("$w") ;;
    esac
  done
  for ((i = 0; i < ${#args[@]} - 1; i++)); do
    s=${args[$i]}
    copies=$((copies + 1))
    if [ -z "$from" ]; then
      [ -e "$SRC/$s" ] || fail "COPY source $s is not in the repository"
    elif [ "$from" = build ]; then
      [ -e "$(stage_path "$s")" ] || fail "COPY --from=build source $s does not exist after the build"
    else
      fail "COPY from an unknown stage: $line"
    fi
  done
done < <(grep -E '^COPY ' "$DOCKERFILE")
[ "$copies" -gt 0 ] || fail "no COPY line found"

# The scripts the RUN steps call are in the repository and executable.
for script in $(grep -oE '(tools|deploy)/[A-Za-z0-9_./-]+\.sh' "$DOCKERFILE" | sort -u); do
  [ -x "$SRC/$script" ] || fail "RUN uses $script, which is missing or not executable"
done

# The entry point and the user.
entry=$(sed -n 's/^ENTRYPOINT \["\([^"]*\)".*/\1/p' "$DOCKERFILE")
[ -n "$entry" ] && [ -x "$ROOTFS$entry" ] || fail "ENTRYPOINT ${entry:-(none)} is not an executable in the runtime tree"
grep -qE '^USER 65532(:65532)?$' "$DOCKERFILE" || fail "the runtime stage does not run as user 65532"
grep -q '^nonroot:x:65532:65532:' "$ROOTFS/etc/passwd" || fail "no user 65532 in the runtime tree"

# Only the two programs are executables of their own; no shell.
for f in bin/sh usr/bin/sh bin/bash usr/bin/bash; do
  [ ! -e "$ROOTFS/$f" ] || fail "the runtime tree holds /$f"
done
others=$(find "$ROOTFS" -type f -perm -u+x ! -name '*.so*' ! -path '*/usr/local/bin/quillon-*' | sed "s|^$ROOTFS||")
[ -z "$others" ] || fail "unexpected executables in the runtime tree: $others"

# The programs start inside the tree with only its libraries: a bad flag
# ends with status 2 and the usage listing (no cluster needed).
run_in_tree() {
  if [ "$(id -u)" = 0 ]; then
    chroot --userspec=65532:65532 "$ROOTFS" "$@"
  elif unshare -r true 2>/dev/null; then
    unshare -r chroot "$ROOTFS" "$@"
  else
    return 125
  fi
}
set +e
run_in_tree /usr/local/bin/quillon-workload --no-such-flag >"$WORK/out" 2>"$WORK/err"
status=$?
set -e
if [ $status = 125 ]; then
  echo "note: neither root nor user namespaces here; the programs were not started in the tree" >&2
else
  [ $status = 2 ] || fail "quillon-workload in the tree ended with $status, not 2: $(head -c 400 "$WORK/err")"
  grep -q 'Usage of app-flags' "$WORK/err" || fail "quillon-workload in the tree printed no usage listing"
  set +e
  echo '{}' | run_in_tree /usr/local/bin/quillon-render --help >"$WORK/out" 2>"$WORK/err"
  status=$?
  set -e
  grep -q 'error while loading shared libraries' "$WORK/err" && fail "quillon-render in the tree: $(cat "$WORK/err")"
  [ $status -lt 126 ] || fail "quillon-render in the tree could not start (status $status)"
fi

size=$(du -sh "$ROOTFS" | cut -f1)
if [ $failures -gt 0 ]; then
  echo "image check: $failures failure(s)" >&2
  exit 1
fi
echo "image check: $copies COPY source(s) present; runtime tree $size with the two programs and $(find "$ROOTFS" -name '*.so*' -type f | wc -l) libraries"
