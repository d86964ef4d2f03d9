# shellcheck shell=bash
# The host check of the node fixture (tests/node/fixture.sh): what a node,
# and the install of what it needs, may have left on the host. Sourced.
#
#   host_listing NODE_DIR >FILE     the host as it stands
#   host_changes NODE_DIR FILE      what differs from FILE (nothing: silent)
#
# The listing holds
#   - every file and directory, recursively, with its type, mode, size and
#     modification time, under the directories a node or its install could
#     write to by mistake (/etc, /opt, /run, /srv, /usr/local, /usr/sbin,
#     /var/lib, /var/log, /var/spool, /var/tmp, kubectl's ~/.kube): a file
#     written and put back still moves its directory's time;
#   - the names at the host's root and in the home directory and its cache
#     (other programs change what is in them all the time; a new entry is
#     what a node would leave there);
#   - the cgroups of every hierarchy at its root, and recursively under the
#     caller's own cgroup, where the node makes its own (the caller's
#     siblings are other processes' business), and this node's cgroups
#     wherever they are;
#   - the mounts of the host's mount namespace (mount point, type, source);
#   - the iptables and ip6tables rules and chains of the host's network
#     namespace, legacy and nft (counters left out; a table without rules
#     is the same as none, so a host without the iptables tools before the
#     install compares with one that has them after).
# Left out: the package manager's own state and the files of packages
# installed in between (the node's packages are installed on purpose; a
# package's files are its own), the node's binary cache
# (~/.cache/quillon-controlplane), the build's libcurl (~/.cache/quillon-curl,
# which the image the node runs links) and the state and build directories,
# which are not under the listed directories. /tmp is not listed: every
# process of the machine writes there, and the node keeps its own TMPDIR.

# The caller's own cgroup of each hierarchy, "MOUNTPOINT/PATH" per line.
host_own_cgroups() {
  local line ids path mp
  while IFS= read -r line; do
    ids=${line#*:}
    path=${ids#*:}
    ids=${ids%%:*}
    if [ -z "$ids" ]; then
      mp=$(awk '$9 == "cgroup2" { print $5; exit }' /proc/self/mountinfo)
    else
      mp=$(awk -v ids="$ids" '$9 == "cgroup" {
          n = split($NF, opts, ","); split(ids, want, ",")
          for (w in want) { found = 0; for (o = 1; o <= n; o++) if (opts[o] == want[w] || opts[o] == "name=" substr(want[w], 6)) found = 1; if (!found) next }
          print $5; exit }' /proc/self/mountinfo)
    fi
    [ -z "$mp" ] || echo "${mp%/}${path%/}"
  done </proc/self/cgroup
}

host_cgroups() { # own node cgroup name
  local own_node=$1 own root
  own=$(host_own_cgroups)
  for root in /sys/fs/cgroup/*/; do
    root=${root%/}
    find "$root" -mindepth 1 -type d 2>/dev/null | awk -v root="$root" -v own="$own" -v node="$own_node" '
      BEGIN { n = split(own, mine, "\n") }
      {
        if (index($0 "/", "/" node "/")) { print "cgroup " $0; next }   # this node, and under it
        if ($0 ~ /\/quillon-node-[0-9a-f]+(\/|$)/) next                # other nodes
        if (substr($0, length(root) + 2) !~ /\//) { print "cgroup " $0; next }  # at the root
        for (i = 1; i <= n; i++) {
          m = mine[i]
          # on the way to the caller own cgroup, or under it
          if (index(m "/", $0 "/") == 1 || index($0 "/", m "/") == 1) { print "cgroup " $0; next }
        }
      }'
  done
}

# The rules of one iptables tool, per table, without counters; built-in
# chains that accept by default and tables without rules are left out.
host_rules() { # tool
  command -v "$1" >/dev/null || return 0
  "$1" 2>/dev/null | awk -v tool="$1" '
    /^\*/ { table = substr($0, 2); next }
    /^:/ { split(substr($0, 2), f, " "); if (f[2] == "ACCEPT" && (f[1] ~ /^(INPUT|OUTPUT|FORWARD|PREROUTING|POSTROUTING)$/)) next
           print "iptables " tool " " table " chain " f[1] " " f[2]; next }
    /^-/ { print "iptables " tool " " table " " $0 }'
}

host_listing() { # node dir
  local dir own_node d
  dir=$(cd "$1" 2>/dev/null && pwd || echo "$1")
  own_node=quillon-node-$(echo "$dir" | sha256sum | cut -c1-10)
  {
    for d in / "$HOME" "$HOME/.cache" "${XDG_CACHE_HOME:-$HOME/.cache}" /var /usr; do
      [ ! -d "$d" ] || find "$d" -mindepth 1 -maxdepth 1 -printf 'entry %p\n' 2>/dev/null
    done | grep -v -x -e "entry ${XDG_CACHE_HOME:-$HOME/.cache}/quillon-controlplane" \
      -e "entry ${XDG_CACHE_HOME:-$HOME/.cache}/quillon-curl"
    for d in /etc /opt /run /srv /usr/local /usr/sbin /var/lib /var/log /var/spool /var/tmp "$HOME/.kube"; do
      [ ! -d "$d" ] || find "$d" \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/log/apt \
        -o -path /run/systemd/journal -o -path /var/log/journal -o -path "$HOME/.kube/cache" \) -prune \
        -o -printf 'file %p %y %m %s %T@\n' 2>/dev/null
    done
    host_cgroups "$own_node"
    # A second mount on the same point is a mount of its own.
    awk '{ for (i = 7; $i != "-"; i++); print "mount " $5 "#" (++seen[$5]) " " $(i + 1) " " $(i + 2) }' \
      /proc/self/mountinfo
    for d in iptables-legacy-save iptables-nft-save ip6tables-legacy-save ip6tables-nft-save; do
      host_rules "$d"
    done
    dpkg-query -W -f 'package ${Package}:${Architecture} ${Version}\n' 2>/dev/null
  } | LC_ALL=C sort -u
}

# What a package install writes besides the files it lists: the package
# manager's logs, the links of alternatives, the linker's cache.
HOST_PACKAGE_NOISE='^(/var/log/dpkg\.log|/var/log/alternatives\.log|/etc/alternatives(/.*)?|/etc/ld\.so\.cache|/var/lib/ucf(/.*)?|/etc/ssl/certs(/.*)?|/var/cache(/.*)?)$'

host_changes() { # node dir, listing before
  local before=$2 after allowed
  after=$(mktemp)
  allowed=$(mktemp)
  host_listing "$1" >"$after"
  # The files of packages installed or upgraded in between, and what any
  # install writes besides them, are the install's, not the node's.
  LC_ALL=C comm -13 "$before" "$after" | sed -n 's/^package \([^ ]*\) .*/\1/p' |
    xargs -r dpkg-query -L 2>/dev/null >"$allowed" || true
  # Per kind and path: new, changed (another type, mode, size or time), or
  # gone; of the names in busy directories only the new ones count.
  awk -v noise="$HOST_PACKAGE_NOISE" '
    FILENAME == ARGV[1] { own[$0] = 1; installed = 1; next }
    $1 == "package" { next }
    { key = $1 " " $2; rest = substr($0, length(key) + 2) }
    FILENAME == ARGV[2] { was[key] = rest; next }
    {
      now[key] = 1
      if (!(key in was)) { if (!skip($1, $2)) print "new     " $0 }
      else if (was[key] != rest && !skip($1, $2)) print "changed " $0 " (was " was[key] ")"
    }
    END { for (key in was) if (!(key in now)) { split(key, k, " ");
            if (k[1] != "entry" && !skip(k[1], k[2])) print "gone    " key " " was[key] } }
    function skip(kind, path) {
      return installed && (kind == "file" || kind == "entry") && ((path in own) || path ~ noise)
    }' "$allowed" "$before" "$after" | LC_ALL=C sort -k2
  rm -f "$after" "$allowed"
}
