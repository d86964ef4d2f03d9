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

# The scripts the RUN steps call are in the repository and executable
# (comments and COPY lines name files that are only read or sourced).
for script in $(grep -vE '^[[:space:]]*(#|COPY )' "$DOCKERFILE" |
  grep -oE '(tools|deploy)/[A-Za-z0-9_./-]+\.sh' | sort -u); do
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
# ends with status 2 and the usage listing, --help with status 0 and the
# usage (no cluster needed). How they are started is decided before anything
# runs: as root, chroot as the unprivileged user; otherwise chroot inside a
# user namespace; with neither, they are not started (a note, not a failure).
# Once started, every status is the run's own: 125 is chroot failing, 126 and
# 127 a program that cannot be executed or found, each a failure.
if [ "$(id -u)" = 0 ]; then
  in_tree=(chroot --userspec=65532:65532 "$ROOTFS")
elif unshare -r true 2>/dev/null; then
  in_tree=(unshare -r chroot "$ROOTFS")
else
  in_tree=()
fi
if [ ${#in_tree[@]} = 0 ]; then
  echo "note: neither root nor user namespaces here; the programs were not started in the tree" >&2
else
  set +e
  "${in_tree[@]}" /usr/local/bin/quillon-workload --no-such-flag >"$WORK/out" 2>"$WORK/err"
  status=$?
  set -e
  [ $status = 2 ] || fail "quillon-workload in the tree ended with $status, not 2: $(head -c 400 "$WORK/err")"
  grep -q 'Usage of app-flags' "$WORK/err" || fail "quillon-workload in the tree printed no usage listing"
  set +e
  "${in_tree[@]}" /usr/local/bin/quillon-render --help </dev/null >"$WORK/out" 2>"$WORK/err"
  status=$?
  set -e
  grep -q 'error while loading shared libraries' "$WORK/err" && fail "quillon-render in the tree: $(cat "$WORK/err")"
  [ $status = 0 ] || fail "quillon-render --help in the tree ended with $status, not 0: $(head -c 400 "$WORK/err")"
  grep -q '^Usage: quillon-render' "$WORK/out" || fail "quillon-render --help in the tree printed no usage"
fi

# The image built without a container engine (deploy/image/make-oci.sh, what
# the node of the end-to-end tests runs) holds the tree that the Dockerfile's
# `COPY --from=build /rootfs/ /` puts into its image: the same paths, types,
# modes, link targets and contents, owned by root as COPY makes them; and its
# configuration has the last stage's user and entry point.
if "$SRC/deploy/image/make-oci.sh" "$BUILD" "$WORK/image.oci.tar" quillon-check/quillon-workload:check 2>"$WORK/oci.err"; then
  dockerfile_user=$(sed -n 's/^USER //p' "$DOCKERFILE" | tail -n1)
  dockerfile_entry=$(sed -n 's/^ENTRYPOINT //p' "$DOCKERFILE" | tail -n1)
  python3 - "$ROOTFS" "$WORK/image.oci.tar" "$dockerfile_user" "$dockerfile_entry" >"$WORK/tree.out" 2>&1 <<'PY' ||
import hashlib, io, json, os, stat, sys, tarfile

rootfs, archive, user, entry = sys.argv[1:5]

def tree_of_dir(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", oct(mode))
            else:
                with open(full, "rb") as f:
                    out[rel] = ("file", oct(mode), hashlib.sha256(f.read()).hexdigest())
    return out

def blob(outer, digest):
    return outer.extractfile("blobs/sha256/" + digest.split(":", 1)[1]).read()

problems = []
with tarfile.open(archive) as outer:
    index = json.loads(outer.extractfile("index.json").read())
    manifest = json.loads(blob(outer, index["manifests"][0]["digest"]))
    config = json.loads(blob(outer, manifest["config"]["digest"]))
    layers = manifest["layers"]
    if len(layers) != 1:
        problems.append("%d layers, not 1" % len(layers))
    layer = tarfile.open(fileobj=io.BytesIO(blob(outer, layers[0]["digest"])))
    image = {}
    for m in layer.getmembers():
        rel = os.path.normpath(m.name)
        if rel == ".":
            continue
        if m.uid != 0 or m.gid != 0:
            problems.append("%s owned by %d:%d, not root" % (rel, m.uid, m.gid))
        if m.issym():
            image[rel] = ("link", m.linkname)
        elif m.isdir():
            image[rel] = ("dir", oct(m.mode & 0o7777))
        elif m.isfile():
            image[rel] = ("file", oct(m.mode & 0o7777), hashlib.sha256(layer.extractfile(m).read()).hexdigest())
        else:
            problems.append("%s is neither file, directory nor link" % rel)

copied = tree_of_dir(rootfs)
for rel in sorted(set(copied) | set(image)):
    if copied.get(rel) != image.get(rel):
        problems.append("%s: COPY gives %s, the OCI image holds %s" % (rel, copied.get(rel), image.get(rel)))
c = config.get("config", {})
if c.get("User") != user:
    problems.append("image user %r, the Dockerfile's USER %r" % (c.get("User"), user))
if c.get("Entrypoint") != json.loads(entry):
    problems.append("image entry point %r, the Dockerfile's %s" % (c.get("Entrypoint"), entry))
for p in problems[:20]:
    print(p)
if problems:
    sys.exit(1)
print("%d entries" % len(image))
PY
    fail "the OCI image's tree differs from the Dockerfile's: $(cat "$WORK/tree.out")"
  oci_entries=$(cat "$WORK/tree.out")
else
  fail "deploy/image/make-oci.sh failed: $(cat "$WORK/oci.err")"
fi

# The quillon-render bundle that the release build leaves beside the image
# (deploy/image/make-render-bundle.sh): its bundled loader resolves every
# library inside the bundle (none from this machine's directories), and the
# launcher, reached through a symbolic link as on a PATH, runs --help with
# an empty environment.
if bundle=$("$SRC/deploy/image/make-render-bundle.sh" "$BUILD" "$WORK/bundle" 2>"$WORK/bundle.err"); then
  tar -C "$WORK/bundle" -xzf "$bundle"
  bdir=$WORK/bundle/$(basename "$bundle" .tar.gz)
  loader=$(find "$bdir/lib" -name 'ld-linux*' | head -n1)
  if [ -z "$loader" ]; then
    fail "the quillon-render bundle holds no dynamic loader"
  else
    "$loader" --inhibit-cache --library-path "$bdir/lib" --list "$bdir/lib/quillon-render" >"$WORK/bundle.libs" 2>&1 ||
      fail "the bundled loader cannot list quillon-render's libraries: $(cat "$WORK/bundle.libs")"
    outside=$(awk '$2 == "=>" && $3 !~ /^\// { print $1 " => " $3 } $2 == "=>" && $3 ~ /^\// { print $3 }' "$WORK/bundle.libs" |
      grep -v "^$bdir/lib/" || true)
    [ -z "$outside" ] || fail "the quillon-render bundle loads libraries from outside it: $outside"
  fi
  ln -s "$bdir/quillon-render" "$WORK/bundle/on-path"
  status=0
  env -i "$WORK/bundle/on-path" --help >"$WORK/bundle.out" 2>"$WORK/bundle.err" || status=$?
  [ $status = 0 ] || fail "the bundled quillon-render --help ended with $status: $(head -c 400 "$WORK/bundle.err")"
  grep -q '^Usage: quillon-render' "$WORK/bundle.out" || fail "the bundled quillon-render --help printed no usage"
else
  fail "deploy/image/make-render-bundle.sh failed: $(cat "$WORK/bundle.err")"
fi

size=$(du -sh "$ROOTFS" | cut -f1)
if [ $failures -gt 0 ]; then
  echo "image check: $failures failure(s)" >&2
  exit 1
fi
echo "image check: $copies COPY source(s) present; runtime tree $size with the two programs and $(find "$ROOTFS" -name '*.so*' -type f | wc -l) libraries; the OCI image holds the same tree (${oci_entries:-})"
