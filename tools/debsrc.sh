# shellcheck shell=bash
# Shell helpers shared by the tools that install Debian packages or build
# from Debian source packages (tools/controlplane/ensure, tools/node/node,
# tools/fips/ensure). Sourced; each caller defines log().

# Installs the packages of the list that are missing. apt waits at most
# APT_LOCK_SECONDS for another apt or dpkg to finish. No service of a
# package starts: a policy-rc.d that refuses every start is in place during
# the install (unless the machine has its own), and where systemd runs, the
# services of the packages installed here are stopped and disabled at once
# (the package enabled them for the next boot).
APT_LOCK_SECONDS=${APT_LOCK_SECONDS:-600}
install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  local lock=(-o "DPkg::Lock::Timeout=$APT_LOCK_SECONDS")
  apt-get "${lock[@]}" update -q >&2
  (
    guard=/usr/sbin/policy-rc.d
    if [ ! -e "$guard" ]; then
      trap 'rm -f "$guard"' EXIT
      printf '#!/bin/sh\n# tools/debsrc.sh: no service starts while it installs packages\nexit 101\n' >"$guard"
      chmod 755 "$guard"
    fi
    apt-get "${lock[@]}" install -y -q "${missing[@]}" >&2
  )
  if [ -d /run/systemd/system ]; then
    local units
    units=$(for p in "${missing[@]}"; do dpkg -L "$p" 2>/dev/null; done |
      sed -n 's#^/\(usr/\)\?lib/systemd/system/\([^/@]*\.service\)$#\2#p' | sort -u)
    if [ -n "$units" ]; then
      log "stopping and disabling the services these packages started: $(echo "$units" | tr '\n' ' ')"
      # shellcheck disable=SC2086
      systemctl disable --now $units >&2 || true
    fi
  fi
}

# The Debian source archive (deb-src, bookworm main) in an apt
# configuration of its own under DIR: its source list and package lists stay
# there, nothing is added to /etc/apt. With "security", bookworm-security's
# sources too (the security fixes of a package). Sets APT_SOURCE, the
# options that make apt-get use it (apt-get "${APT_SOURCE[@]}" source ...).
source_archive() { # dir [security]
  local dir=$1 uri keyring
  read -r uri keyring < <(debian_archive)
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
  printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: %s\n' "$uri" "$keyring" \
    >"$dir/sources.list.d/deb-src.sources"
  if [ "${2:-}" = security ]; then
    read -r uri keyring < <(debian_archive security)
    printf 'Types: deb-src\nURIs: %s\nSuites: bookworm-security\nComponents: main\nSigned-By: %s\n' \
      "$uri" "$keyring" >"$dir/sources.list.d/deb-src-security.sources"
  fi
  APT_SOURCE=(-o "Dir::Etc::SourceList=$dir/sources.list.d/none.list" -o "Dir::Etc::SourceParts=$dir/sources.list.d"
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache")
  log "deb-src bookworm main${2:+ and bookworm-security} (apt configuration in $dir)"
  apt-get "${APT_SOURCE[@]}" update -q >&2
}

# "URI KEYRING" of the machine's main Debian archive, or with "security"
# of its security archive.
debian_archive() {
  local uri keyring want=${1:-main}
  # The stanza of that archive: its URI and keyring, taken together.
  read -r uri keyring < <(awk -v want="$want" 'BEGIN { RS = "" }
    /(^|\n)Types:[^\n]*deb/ && ((want == "security" && /Suites:[^\n]*-security/) ||
      (want == "main" && /URIs:[^\n]*debian\/?(\n|$)/ && !/security/)) {
      u = ""; k = ""
      n = split($0, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (lines[i] ~ /^URIs:/) { split(lines[i], f, /[ \t]+/); u = f[2] }
        if (lines[i] ~ /^Signed-By:/) { split(lines[i], f, /[ \t]+/); k = f[2] }
      }
      print u, k; exit
    }' /etc/apt/sources.list.d/*.sources 2>/dev/null) || true
  if [ "$want" = security ]; then
    echo "${uri:-http://deb.debian.org/debian-security} ${keyring:-/usr/share/keyrings/debian-archive-keyring.gpg}"
    return
  fi
  if [ -z "$uri" ]; then
    uri=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^(https?|file):/) {print $i; exit}}' /etc/apt/sources.list 2>/dev/null || true)
  fi
  echo "${uri:-http://deb.debian.org/debian} ${keyring:-/usr/share/keyrings/debian-archive-keyring.gpg}"
}

# The deb-src entry in the machine's own apt configuration
# (/etc/apt/sources.list.d/quillon-deb-src.sources), for tools/fips/ensure,
# which reads sources through the machine's apt; source_archive keeps its
# list under the cache instead.
add_deb_src() {
  local list=/etc/apt/sources.list.d/quillon-deb-src.sources
  [ -f "$list" ] && return 0
  local uri keyring
  read -r uri keyring < <(debian_archive)
  log "adding deb-src $uri bookworm main"
  printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: %s\n' "$uri" "$keyring" >"$list"
  apt-get -o "DPkg::Lock::Timeout=$APT_LOCK_SECONDS" update -q >&2
}
