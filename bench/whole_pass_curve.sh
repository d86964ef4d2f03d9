#!/usr/bin/env bash
# Whole passes at several namespace sizes against the local control plane,
# beside kubectl apply of the same rendered objects: how the cost grows.
#
#   bench/whole_pass_curve.sh [BUILD_DIR]   (BUILD_DIR defaults to ./build)
#
# Needs what bench/whole_pass.sh needs (quillon-workload and quillon-render in
# BUILD_DIR, the control plane binaries, kubectl, curl, python3, GNU time).
# Starts its own control plane in a temporary directory and stops it on exit.
# Knobs (environment):
#   WHOLE_PASS_SIZES   extensions per namespace, one size after the other
#                      ("20 200 1000"); each extension has 10 objects
#   WHOLE_PASS_ROUNDS  timed rounds per size, in fresh namespaces, medians
#                      shown: one number for every size, or one per size
#                      ("3 3 1": kubectl apply of 10,000 objects takes
#                      minutes)
#   WHOLE_PASS_COUNT=0 skip counting the requests (the proxy's passes take as
#                      long again as the timed ones)
#   WHOLE_PASS_KEEP=1  keep the work directory (logs, request records)
#   WHOLE_PASS_REPORT=DIR  only print the table of a kept work directory
#                      (with WHOLE_PASS_SIZES and WHOLE_PASS_ROUNDS as run;
#                      a size whose rounds did not all end is left out)
#
# Per size, in namespaces of their own (bench/lib/extensions.sh), as the
# CronJob runs the program (POD_NAMESPACE and KUBECONFIG set, one process per
# pass):
#   first      everything is created; status unspecified -> processing
#   unchanged  nothing to deploy; status processing -> processed
#   steady     nothing to deploy; status processed, unchanged
#   kubectl    `kubectl apply -f` of the same objects (rendered by
#              quillon-render) into an empty namespace, first and unchanged
#              (discovery cache warmed by an earlier get)
# Wall time is a clock around the process; peak RSS and user + system CPU
# time come from /usr/bin/time. Requests are counted on one more run of
# every pass, and of both kubectl applies, through bench/count_proxy.py (not
# timed). On a server older than 1.21 each pass of the program also pays the
# 3 s of discovery-reload pauses before its job collector falls back to
# batch/v1beta1 CronJob (none on 1.21 and later): the table shows the wall
# time less those pauses beside it.
#
# The report is a markdown table, ready for the README.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
prog=$build/src/cmd/quillon-workload/quillon-workload
render=$build/src/cmd/quillon-render/quillon-render
for b in "$prog" "$render"; do
  [[ -x $b ]] || { echo "whole_pass_curve: build $(basename "$b") in $build first" >&2; exit 1; }
done
for t in kubectl curl python3 /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "whole_pass_curve: $t missing (tools/setup.sh)" >&2; exit 1; }
done
read -r -a sizes <<<"${WHOLE_PASS_SIZES:-20 200 1000}"
read -r -a rounds_list <<<"${WHOLE_PASS_ROUNDS:-3 3 1}"
rounds_for() { # rounds_for INDEX
  if ((${#rounds_list[@]} == 1)); then echo "${rounds_list[0]}"; else echo "${rounds_list[$1]:-1}"; fi
}

if [[ -n ${WHOLE_PASS_REPORT:-} ]]; then
  work=$(cd "$WHOLE_PASS_REPORT" && pwd)
  rec=$work/record
else
work=$(mktemp -d /tmp/whole-pass-curve.XXXXXX)
cp_dir=$work/cp
proxy_pid=
cleanup() {
  [[ -n $proxy_pid ]] && kill "$proxy_pid" 2>/dev/null
  "$root/tools/controlplane/controlplane" stop "$cp_dir" >/dev/null 2>&1 || true
  if [[ ${WHOLE_PASS_KEEP:-0} == 1 ]]; then echo "work directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

"$root/tools/controlplane/controlplane" start "$cp_dir" >"$work/controlplane.log" 2>&1 ||
  { cat "$work/controlplane.log" >&2; exit 1; }
export KUBECONFIG=$cp_dir/kubeconfig
kc=(kubectl --request-timeout=120s --cache-dir "$work/kubectl-cache")
"${kc[@]}" apply -f "$root/deploy/crds/clusters.quillon.dev.yaml" >/dev/null
"${kc[@]}" wait --for condition=established --timeout=60s \
  -f "$root/deploy/crds/clusters.quillon.dev.yaml" >/dev/null
server=$(cat "$cp_dir/server")
token=$(cat "$cp_dir/token")
version_json=$(curl -sS --cacert "$cp_dir/pki/ca.crt" -H "Authorization: Bearer $token" "$server/version")
server_version=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["gitVersion"])' "$version_json")
server_minor=$(python3 -c 'import json,sys; print(int(json.loads(sys.argv[1])["minor"].rstrip("+")))' "$version_json")
pauses=0
((server_minor >= 21)) || pauses=3.0
echo "$server_version $pauses" >"$work/server"

. "$root/bench/lib/extensions.sh"

# timed LABEL CMD...: runs CMD under GNU time and writes
# "wall_s peak_kib cpu_s exit" to $work/LABEL.res.
timed() {
  local label=$1 t0 t1 rc=0
  shift
  t0=$(now)
  /usr/bin/time -f '%M %U %S' -o "$work/$label.rss" "$@" >"$work/$label.log" 2>"$work/$label.err" || rc=$?
  t1=$(now)
  tail -n1 "$work/$label.rss" | awk -v w="$(elapsed "$t0" "$t1")" -v rc="$rc" \
    '{ printf "%s %s %.2f %s\n", w, $1, $2 + $3, rc }' >"$work/$label.res"
}
workload() { # workload LABEL NAMESPACE KUBECONFIG
  timed "$1" env POD_NAMESPACE="$2" KUBECONFIG="$3" "$prog"
}
kubectl_apply() { # kubectl_apply LABEL FILE KUBECONFIG
  timed "$1" env KUBECONFIG="$3" "${kc[@]}" apply -f "$2"
}

wait_deployments() {
  "${kc[@]}" -n "$1" wait --for condition=available --timeout=600s deployment --all >/dev/null
}

# The same objects as one List, rendered by quillon-render for namespace NS.
render_all() { # render_all FILE NS
  python3 - "$1" "$render" "$2" <<'PY'
import json, subprocess, sys
path, render, ns = sys.argv[1:4]
items = []
for doc in open(path).read().split("\n---\n"):
    if doc.strip():
        out = subprocess.run([render, "--namespace", ns, "-"], input=doc.encode(), check=True,
                             capture_output=True).stdout.decode()
        items.extend(json.loads(line) for line in out.splitlines() if line.strip())
json.dump({"apiVersion": "v1", "kind": "List", "items": items}, sys.stdout)
PY
}

# Requests through the recording proxy: count LABEL CMD... moves the record
# of CMD's requests to $rec/LABEL.tsv.
rec=$work/record
mkdir -p "$rec"
python3 "$root/bench/count_proxy.py" "$server" "$cp_dir/pki/server.crt" "$cp_dir/pki/server.key" \
  "$cp_dir/pki/ca.crt" "$rec" 2>"$work/proxy.err" &
proxy_pid=$!
for _ in $(seq 1 100); do [[ -s $rec/port ]] && break; sleep 0.05; done
[[ -s $rec/port ]] || { cat "$work/proxy.err" >&2; exit 1; }
sed "s#server: .*#server: https://127.0.0.1:$(cat "$rec/port")#" "$KUBECONFIG" >"$work/kubeconfig-proxy"
counting=${WHOLE_PASS_COUNT:-1}
counted() {
  [[ $counting == 1 ]] || return 0
  local label=$1
  shift
  : >"$rec/requests.tsv"
  "$@" >"$work/$label.log" 2>&1 || true
  mv "$rec/requests.tsv" "$rec/$label.tsv"
}

# Warms kubectl's discovery cache, for both server addresses.
"${kc[@]}" get configmaps -n default >/dev/null
"${kc[@]}" --kubeconfig "$work/kubeconfig-proxy" get configmaps -n default >/dev/null

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for si in "${!sizes[@]}"; do
  n=${sizes[$si]}
  rounds=$(rounds_for "$si")
  file=$work/extensions-$n.yaml
  extensions "$n" >"$file"
  echo "whole_pass_curve: $n extensions, $rounds round(s)" >&2

  # Requests, counted once (not timed).
  [[ $counting == 1 ]] && setup_namespace "count-$n" "$file"
  for p in first unchanged steady; do
    counted "count-$n-$p" env POD_NAMESPACE="count-$n" KUBECONFIG="$work/kubeconfig-proxy" "$prog"
    [[ $counting == 1 && $p == first ]] && wait_deployments "count-$n"
  done
  if [[ $counting == 1 ]]; then
    "${kc[@]}" create namespace "kcount-$n" >/dev/null
    render_all "$file" "kcount-$n" >"$work/rendered-kcount-$n.json"
  fi
  for p in first unchanged; do
    counted "count-$n-kubectl-$p" "${kc[@]}" --kubeconfig "$work/kubeconfig-proxy" \
      apply -f "$work/rendered-kcount-$n.json"
  done

  # The timed rounds, the two sides interleaved round by round.
  for r in $(seq 1 "$rounds"); do
    ns=curve-$n-$r
    setup_namespace "$ns" "$file"
    for p in first unchanged steady; do
      workload "$n-$p-$r" "$ns" "$KUBECONFIG"
      [[ $p == first ]] && wait_deployments "$ns"
    done
    "${kc[@]}" create namespace "kubectl-$n-$r" >/dev/null
    render_all "$file" "kubectl-$n-$r" >"$work/rendered-$n-$r.json"
    kubectl_apply "$n-kubectl-first-$r" "$work/rendered-$n-$r.json" "$KUBECONFIG"
    kubectl_apply "$n-kubectl-unchanged-$r" "$work/rendered-$n-$r.json" "$KUBECONFIG"
  done
  # The namespaces of this size go, so that the next size's server is not
  # slowed by them (deletion runs in the background).
  "${kc[@]}" delete namespace --wait=false --ignore-not-found "count-$n" "kcount-$n" \
    $(for r in $(seq 1 "$rounds"); do echo "curve-$n-$r kubectl-$n-$r"; done) >/dev/null
done
echo "$load_before" >"$work/load-before"
cut -d' ' -f1-3 /proc/loadavg >"$work/load-after"
fi

read -r server_version pauses <"$work/server"
requests() { if [[ -s $rec/$1.tsv ]]; then wc -l <"$rec/$1.tsv" | tr -d ' '; else echo -; fi; }
writes() { if [[ -s $rec/$1.tsv ]]; then awk -F'\t' '$2 != "GET"' "$rec/$1.tsv" | wc -l | tr -d ' '; else echo -; fi; }

# ---- report ----
# median LABEL ROUNDS FIELD: the median over rounds of field 1 (wall), 2
# (peak KiB) or 3 (CPU s).
median() {
  for r in $(seq 1 "$2"); do awk -v f="$3" '{ print $f }' "$work/$1-$r.res"; done |
    sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
exits() { for r in $(seq 1 "$2"); do awk '{ printf "%s", $4 }' "$work/$1-$r.res"; done; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
less() { awk -v a="$1" -v b="$2" 'BEGIN { v = a - b; if (v < 0) v = 0; printf "%.2f", v }'; }

echo
echo "Whole passes, $(date -u +%Y-%m-%d), $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')),"
echo "server $server_version, kubectl $(kubectl version --client 2>/dev/null | sed -n 's/^Client Version: //p'),"
echo "load average before $(cat "$work/load-before" 2>/dev/null || echo -), after $(cat "$work/load-after" 2>/dev/null || cut -d' ' -f1-3 /proc/loadavg); medians of the rounds shown per size."
[[ $pauses == 0 ]] || echo "\"less pauses\": the wall time less the ${pauses} s of the 1.20-only CronJob fallback."
echo
echo "| extensions (objects) | pass | requests (writes) | wall s | less pauses s | CPU s | peak MiB | kubectl apply: requests (writes) | wall s | CPU s | peak MiB | wall vs kubectl | exit |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for si in "${!sizes[@]}"; do
  n=${sizes[$si]}
  rounds=$(rounds_for "$si")
  [[ -s $work/$n-kubectl-unchanged-$rounds.res ]] || continue
  for p in first unchanged steady; do
    k=$p
    [[ $p == steady ]] && k=unchanged
    w=$(median "$n-$p" "$rounds" 1)
    wl=$(less "$w" "$pauses")
    kw=$(median "$n-kubectl-$k" "$rounds" 1)
    echo "| $n ($((n * 10))) x$rounds | $p | $(requests "count-$n-$p") ($(writes "count-$n-$p")) | $w | $wl" \
      "| $(median "$n-$p" "$rounds" 3) | $(mib "$(median "$n-$p" "$rounds" 2)")" \
      "| $(requests "count-$n-kubectl-$k") ($(writes "count-$n-kubectl-$k")) | $kw" \
      "| $(median "$n-kubectl-$k" "$rounds" 3) | $(mib "$(median "$n-kubectl-$k" "$rounds" 2)")" \
      "| $(ratio "$wl" "$kw") | $(exits "$n-$p" "$rounds")/$(exits "$n-kubectl-$k" "$rounds") |"
  done
done
echo
echo "(kubectl has no steady pass: its row repeats the unchanged apply. exit: the program's exit"
echo "statuses per round / kubectl's.)"
