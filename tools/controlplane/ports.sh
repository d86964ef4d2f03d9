# shellcheck shell=bash
# Loopback ports for the daemons the tools start (tools/controlplane/
# controlplane, tools/pushgateway/pushgateway). Sourced; free_port records
# each port it hands out in $DIR/ports, so that one start never hands out a
# port twice.

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Ports come from below the kernel's ephemeral range where there is room:
# a port in that range can be taken at any moment as the local end of an
# outgoing connection (the API server's own connections to etcd among them)
# or by a socket bound to port 0, and neither shows up to a connect probe.
port_range() {
  local low=32768 high=60999
  if [ -r /proc/sys/net/ipv4/ip_local_port_range ]; then
    read -r low high </proc/sys/net/ipv4/ip_local_port_range
  fi
  if [ "$low" -gt 11024 ]; then
    echo "10000 $((low - 1))"
  elif [ "$high" -lt 64511 ]; then
    echo "$((high + 1)) 65535"
  else
    echo "20000 60000"
  fi
}

free_port() {
  local p from to
  read -r from to < <(port_range)
  for _ in $(seq 1 200); do
    p=$((from + (RANDOM * 32768 + RANDOM) % (to - from + 1)))
    if ! port_in_use "$p" && ! grep -qx "$p" "$DIR/ports" 2>/dev/null; then
      echo "$p" >>"$DIR/ports"
      echo "$p"
      return 0
    fi
  done
  log "no free loopback port found"
  return 1
}
