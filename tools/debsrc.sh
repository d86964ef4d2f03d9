# Shell helpers shared by the tools that build from Debian source packages
# (tools/controlplane/ensure, tools/fips/ensure). Sourced; each caller
# defines log().

install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2
  apt-get install -y -q "${missing[@]}" >&2
}

add_deb_src() {
  # Same URI and keyring as the machine's Debian entry, for bookworm main.
  local list=/etc/apt/sources.list.d/quillon-deb-src.sources
  [ -f "$list" ] && return 0
  local uri keyring
  # The stanza of the machine's main Debian archive (not the security one):
  # its URI and keyring, taken together.
  read -r uri keyring < <(awk 'BEGIN { RS = "" }
    /(^|\n)Types:[^\n]*deb/ && /URIs:[^\n]*debian\/?(\n|$)/ && !/security/ {
      u = ""; k = ""
      n = split($0, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (lines[i] ~ /^URIs:/) { split(lines[i], f, /[ \t]+/); u = f[2] }
        if (lines[i] ~ /^Signed-By:/) { split(lines[i], f, /[ \t]+/); k = f[2] }
      }
      print u, k; exit
    }' /etc/apt/sources.list.d/*.sources 2>/dev/null) || true
  if [ -z "$uri" ]; then
    uri=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^(https?|file):/) {print $i; exit}}' /etc/apt/sources.list 2>/dev/null || true)
  fi
  uri=${uri:-http://deb.debian.org/debian}
  keyring=${keyring:-/usr/share/keyrings/debian-archive-keyring.gpg}
  log "adding deb-src $uri bookworm main"
  printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: %s\n' "$uri" "$keyring" >"$list"
  apt-get update -q >&2
}
