#!/usr/bin/env bash
# Whole-pass benchmark against the local control plane.
#
#   bench/whole_pass.sh [BUILD_DIR]        (BUILD_DIR defaults to ./build)
#
# Needs quillon-workload and quillon-render built in BUILD_DIR, the control
# plane binaries (tools/controlplane/ensure), kubectl, curl, python3 and GNU
# time (tools/setup.sh installs them). Starts its own control plane in a
# temporary directory and stops it on exit. Knobs (environment):
#   WHOLE_PASS_EXTENSIONS  extensions per namespace (20)
#   WHOLE_PASS_ROUNDS      timed rounds in fresh namespaces; medians shown (5)
#   WHOLE_PASS_KEEP=1      keep the work directory (logs, request records)
#   WHOLE_PASS_HEAPTRACK=1 also profile the heap of a steady pass and of a
#                          set-up-only run with heaptrack (summaries shown)
#
# Set-up per namespace: N Extensions owned by the program (deploymentStrategy
# extensionLifecycleOwner "quillon"), 10 objects each (6 ConfigMaps, a
# Deployment with 0 replicas, a ServiceAccount, a Role and a RoleBinding), and
# a suspended CronJob "quillon-workload". quillon-workload runs as the CronJob
# runs it: POD_NAMESPACE and KUBECONFIG set, standard output to a file, one
# whole process per pass:
#   first      everything is created; status unspecified -> processing
#   unchanged  nothing to deploy; status processing -> processed
#   steady     nothing to deploy; status processed, unchanged
#   drifted    (counted only) a steady pass after another writer added a
#              command to every Deployment's container: each is put back
# Measured: wall time (clock around the process), peak RSS and user + system
# CPU time (/usr/bin/time %M %U %S). Wall times follow the machine's load:
# compare within one run, where the sides are interleaved round by round.
# Requests by verb come from the same passes in one more namespace, run
# through bench/count_proxy.py (a recording TLS proxy on a loopback port that
# the OS picks); they are counted there and not timed.
# Side by side:
#   kubectl    `kubectl apply -f` of the same rendered objects (quillon-render),
#              first and unchanged, discovery cache warmed by an earlier get
#   floor      the recorded requests of the unchanged and steady passes,
#              replayed in order over one connection by one curl process
#              (HTTP/2, as the program speaks; the program itself sends the
#              group-version fetches of a discovery side by side on that
#              connection, the replay one after another); also without the
#              job-cleaning stage's requests
#   job clean  a run in a namespace with only the CronJob, minus a run without
#              POD_NAMESPACE (set-up only: every stage then fails at the
#              namespace lookup): the job-cleaning stage, which on a 1.20
#              server pays 3 s of discovery-reload pauses before falling back
#              from batch/v1 to batch/v1beta1 CronJob; passes are also shown
#              without it
#   memory     peak RSS of that set-up-only run and of a run that ends at flag
#              parsing (unknown flag: process start, shared libraries)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
prog=$build/src/cmd/quillon-workload/quillon-workload
render=$build/src/cmd/quillon-render/quillon-render
for b in "$prog" "$render"; do
  [[ -x $b ]] || { echo "whole_pass: build $(basename "$b") in $build first" >&2; exit 1; }
done
for t in kubectl curl python3 /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "whole_pass: $t missing (tools/setup.sh)" >&2; exit 1; }
done
n_ext=${WHOLE_PASS_EXTENSIONS:-20}
rounds=${WHOLE_PASS_ROUNDS:-5}

work=$(mktemp -d /tmp/whole-pass.XXXXXX)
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
kc=(kubectl --cache-dir "$work/kubectl-cache")
"${kc[@]}" apply -f "$root/deploy/crds/clusters.quillon.dev.yaml" >/dev/null
"${kc[@]}" wait --for condition=established --timeout=60s \
  -f "$root/deploy/crds/clusters.quillon.dev.yaml" >/dev/null
server=$(cat "$cp_dir/server")
token=$(cat "$cp_dir/token")

# The extensions: ten objects each (bench/lib/extensions.sh).
. "$root/bench/lib/extensions.sh"

extensions_file=$work/extensions.yaml
extensions "$n_ext" >"$extensions_file"

# record LABEL T0 T1 EXIT: writes "wall_s peak_kib cpu_s exit" to
# $work/LABEL.res from the clock readings and GNU time's "%M %U %S".
record() {
  tail -n1 "$work/$1.rss" | awk -v w="$(elapsed "$2" "$3")" -v rc="$4" \
    '{ printf "%s %s %.2f %s\n", w, $1, $2 + $3, rc }' >"$work/$1.res"
}

# run_workload LABEL NAMESPACE KUBECONFIG [ARGS...]: one whole process, with
# POD_NAMESPACE unset when NAMESPACE is "-".
run_workload() {
  local label=$1 ns=$2 kcfg=$3
  shift 3
  local t0 t1 rc=0 envs=(env -u POD_NAMESPACE KUBECONFIG="$kcfg")
  [[ $ns == - ]] || envs+=(POD_NAMESPACE="$ns")
  t0=$(now)
  "${envs[@]}" /usr/bin/time -f '%M %U %S' -o "$work/$label.rss" \
    "$prog" "$@" >"$work/$label.log" 2>"$work/$label.err" || rc=$?
  t1=$(now)
  record "$label" "$t0" "$t1" "$rc"
}

# Waits until every Deployment of NS has its Available condition, so that the
# unchanged pass judges a settled extension (the controller is asynchronous).
wait_deployments() {
  "${kc[@]}" -n "$1" wait --for condition=available --timeout=60s deployment --all >/dev/null
}

passes=(first unchanged steady)

# Requests by verb: the passes run once through the recording proxy (not
# timed); the records are what the floor replays.
rec=$work/record
mkdir -p "$rec"
python3 "$root/bench/count_proxy.py" "$server" "$cp_dir/pki/server.crt" "$cp_dir/pki/server.key" \
  "$cp_dir/pki/ca.crt" "$rec" 2>"$work/proxy.err" &
proxy_pid=$!
for _ in $(seq 1 100); do [[ -s $rec/port ]] && break; sleep 0.05; done
[[ -s $rec/port ]] || { cat "$work/proxy.err" >&2; exit 1; }
sed "s#server: .*#server: https://127.0.0.1:$(cat "$rec/port")#" "$KUBECONFIG" >"$work/kubeconfig-proxy"
setup_namespace bench-count "$extensions_file"
for p in "${passes[@]}"; do
  run_workload "count-$p" bench-count "$work/kubeconfig-proxy"
  mv "$rec/requests.tsv" "$rec/$p.tsv"
  [[ $p == first ]] && wait_deployments bench-count
done
# Drift: another writer adds a command to the container of every Deployment
# (as kubectl edit would); the next pass puts each one back.
for i in $(seq -w 1 "$n_ext"); do
  "${kc[@]}" -n bench-count patch deployment "ext-$i" --type strategic \
    -p '{"spec":{"template":{"spec":{"containers":[{"name":"main","command":["sleep","1"]}]}}}}' >/dev/null
done
run_workload count-drifted bench-count "$work/kubeconfig-proxy"
mv "$rec/requests.tsv" "$rec/drifted.tsv"
undone=$("${kc[@]}" -n bench-count get deployments -o json |
  python3 -c 'import json,sys; print(sum("command" not in d["spec"]["template"]["spec"]["containers"][0] for d in json.load(sys.stdin)["items"]))')
kill "$proxy_pid" 2>/dev/null
wait "$proxy_pid" 2>/dev/null || true
proxy_pid=

# Where the memory goes (WHOLE_PASS_HEAPTRACK=1, needs heaptrack): heap
# profiles of one more steady pass and of a set-up-only run.
if [[ ${WHOLE_PASS_HEAPTRACK:-0} == 1 ]]; then
  for h in steady:bench-count setup:-; do
    ns=${h#*:}
    envs=(env -u POD_NAMESPACE KUBECONFIG="$KUBECONFIG")
    [[ $ns == - ]] || envs+=(POD_NAMESPACE="$ns")
    "${envs[@]}" heaptrack -o "$work/heaptrack-${h%%:*}" "$prog" >/dev/null 2>&1 || true
    heaptrack_print -f "$work"/heaptrack-"${h%%:*}".*zst* -p 0 -a 0 -T 0 -l 0 -n 0 -s 0 \
      >"$work/heaptrack-${h%%:*}.txt" 2>&1 || true
  done
fi

# The floor: a recorded pass replayed in order by one curl process over one
# connection (HTTP/2 over TLS, as the program speaks), bodies of writes as
# recorded. The status writes of the unchanged pass carry a resource version
# that has moved on since, so they come back 409; those of the steady pass
# replay exactly (a no-op update).
replay() {
  awk -F'\t' -v server="$server" -v token="$token" -v ca="$cp_dir/pki/ca.crt" -v rec="$rec" '
    NR > 1 { print "next" }
    {
      printf "url = \"%s%s\"\nrequest = \"%s\"\noutput = \"/dev/null\"\n", server, $3, $2
      printf "cacert = \"%s\"\nheader = \"Authorization: Bearer %s\"\nheader = \"Accept: application/json\"\n", ca, token
      printf "write-out = \"%%{http_code}\\n\"\nhttp2\nsilent\nshow-error\n"
      if ($4 != "-") printf "header = \"Content-Type: %s\"\n", $4
      if ($5 != "-") printf "data-binary = \"@%s/%s\"\n", rec, $5
    }' "$1"
}
# The floor without the job-cleaning stage leaves out that stage's requests:
# those between the image pull secret's read and the first Extension listing.
without_jobgc() {
  python3 - "$1" <<'PY'
import sys
lines = open(sys.argv[1]).read().splitlines(keepends=True)
path = lambda l: l.split("\t")[2].split("?")[0]
start = next(i for i, l in enumerate(lines) if "/secrets/" in path(l))
end = next(i for i, l in enumerate(lines) if i > start and path(l).endswith("/extensions"))
sys.stdout.write("".join(lines[: start + 1] + lines[end:]))
PY
}
for p in unchanged steady; do
  without_jobgc "$rec/$p.tsv" >"$rec/$p-nojobgc.tsv"
  for v in "$p" "$p-nojobgc"; do
    replay "$rec/$v.tsv" >"$work/replay-$v.cfg"
    curl -K "$work/replay-$v.cfg" >"$work/replay-$v.codes" # warms the server alike
  done
done

# kubectl apply of the same objects, rendered by quillon-render as one List.
render_all() {
  python3 - "$extensions_file" "$render" "$1" <<'PY'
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
run_kubectl() {
  local label=$1 file=$2 t0 t1 rc=0
  t0=$(now)
  /usr/bin/time -f '%M %U %S' -o "$work/$label.rss" "${kc[@]}" apply -f "$file" >"$work/$label.log" 2>&1 || rc=$?
  t1=$(now)
  record "$label" "$t0" "$t1" "$rc"
}
"${kc[@]}" get configmaps -n default >/dev/null # warms kubectl's discovery cache

# The timed rounds, each in fresh namespaces, everything interleaved so that
# a change in the machine's load falls on all sides alike.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for r in $(seq 1 "$rounds"); do
  ns=bench-$r
  setup_namespace "$ns" "$extensions_file"
  for p in "${passes[@]}"; do
    run_workload "$p-$r" "$ns" "$KUBECONFIG"
    [[ $p == first ]] && wait_deployments "$ns"
  done
  setup_namespace "bench-empty-$r" empty
  run_workload "empty-$r" "bench-empty-$r" "$KUBECONFIG"
  run_workload "setup-$r" - "$KUBECONFIG"
  run_workload "start-$r" - "$KUBECONFIG" --whole-pass-unknown-flag
  for p in unchanged steady unchanged-nojobgc steady-nojobgc; do
    t0=$(now)
    /usr/bin/time -f '%M %U %S' -o "$work/floor-$p-$r.rss" \
      curl -K "$work/replay-$p.cfg" >"$work/replay-$p-$r.codes"
    t1=$(now)
    record "floor-$p-$r" "$t0" "$t1" 0
  done
  "${kc[@]}" create namespace "bench-kubectl-$r" >/dev/null
  render_all "bench-kubectl-$r" >"$work/rendered-$r.json"
  run_kubectl "kubectl-first-$r" "$work/rendered-$r.json"
  run_kubectl "kubectl-unchanged-$r" "$work/rendered-$r.json"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
objects=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["items"]))' "$work/rendered-1.json")

# ---- report ----
# median LABEL FIELD: the median over rounds of field 1 (wall), 2 (RSS) or 3
# (CPU time).
median() {
  for r in $(seq 1 "$rounds"); do awk -v f="$2" '{ print $f }' "$work/$1-$r.res"; done |
    sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
exits() { for r in $(seq 1 "$rounds"); do awk '{ printf "%s ", $4 }' "$work/$1-$r.res"; done; }
verbs() {
  python3 - "$1" <<'EOF'
import collections, sys
counts = collections.Counter()
for line in open(sys.argv[1]):
    _, method, path, _, _ = line.rstrip("\n").split("\t")
    parts = [p for p in path.split("?")[0].split("/") if p]
    rest = parts[2:] if parts[:1] == ["api"] else parts[3:]
    if not rest:
        counts["discovery"] += 1
        continue
    if rest[0] == "namespaces" and len(rest) >= 3:
        rest = rest[2:]
    named = len(rest) >= 2
    sub = "/" + rest[2] if len(rest) >= 3 else ""
    verb = {("GET", False): "list", ("GET", True): "get", ("POST", False): "create",
            ("PUT", True): "update", ("PATCH", True): "patch", ("DELETE", True): "delete",
            ("DELETE", False): "deletecollection"}.get((method, named), method.lower())
    counts[verb + sub] += 1
total = sum(counts.values())
writes = sum(v for k, v in counts.items() if not k.startswith(("get", "list", "discovery")))
print(f"{total} ({', '.join(f'{k} {v}' for k, v in sorted(counts.items()))}); writes {writes}")
EOF
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# The job-cleaning stage: a run in a namespace with only the CronJob, minus a
# run without POD_NAMESPACE (the same set-up, then every stage fails at the
# namespace lookup before any request); what remains besides the stage is
# the two listings of no extensions.
jobclean=$(elapsed "$(median setup 1)" "$(median empty 1)")
row() { printf '%-30s %8s %12s %7s %9s  %s\n' "$@"; }
echo
echo "whole pass: $n_ext extensions x 10 objects ($objects rendered objects), median of $rounds rounds"
echo "server $(curl -sS --cacert "$cp_dir/pki/ca.crt" -H "Authorization: Bearer $token" "$server/version" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["gitVersion"])'); kubectl $(kubectl version --client 2>/dev/null | sed -n 's/^Client Version: //p')"
echo "load average before $load_before, after $load_after ($(nproc) cores)"
echo "job-cleaning stage (empty-namespace run minus set-up run): $jobclean s"
echo
row run "wall s" "w/o jobgc s" "CPU s" "peak MiB" "exit statuses"
for p in "${passes[@]}"; do
  w=$(median "$p" 1)
  row "quillon $p" "$w" "$(elapsed "$jobclean" "$w")" "$(median "$p" 3)" "$(mib "$(median "$p" 2)")" "$(exits "$p")"
done
row "quillon empty namespace" "$(median empty 1)" "" "$(median empty 3)" "$(mib "$(median empty 2)")" "$(exits empty)"
row "quillon set-up only" "$(median setup 1)" "" "$(median setup 3)" "$(mib "$(median setup 2)")" "$(exits setup)"
row "quillon start, parse" "$(median start 1)" "" "$(median start 3)" "$(mib "$(median start 2)")" "$(exits start)"
for p in first unchanged; do
  row "kubectl apply $p" "$(median "kubectl-$p" 1)" "" "$(median "kubectl-$p" 3)" "$(mib "$(median "kubectl-$p" 2)")" "$(exits "kubectl-$p")"
done
for p in unchanged steady unchanged-nojobgc steady-nojobgc; do
  row "floor $p (curl)" "$(median "floor-$p" 1)" "" "$(median "floor-$p" 3)" "$(mib "$(median "floor-$p" 2)")" \
    "HTTP $(sort "$work/replay-$p-1.codes" | uniq -c | awk '{ printf "%s x%s ", $2, $1 }')"
done
echo
echo "requests by verb (one run of each pass through the recording proxy):"
for p in "${passes[@]}" drifted; do printf '  %-10s %s\n' "$p" "$(verbs "$rec/$p.tsv")"; done
echo "  (drifted: a steady pass after a command was added to each Deployment's container; undone in $undone of $n_ext)"
echo
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
pauses=3.0 # the discovery-reload pauses of the job collector's CronJob fallback
for p in unchanged steady; do
  w=$(median "$p" 1)
  f=$(median "floor-$p" 1)
  echo "$p pass / floor (goal <= 1.15): $(ratio "$w" "$f") as run;" \
    "$(ratio "$(elapsed "$pauses" "$w")" "$f") less the ${pauses} s of pauses;" \
    "$(ratio "$(elapsed "$jobclean" "$w")" "$(median "floor-$p-nojobgc" 1)") both without the job-cleaning stage"
done
echo "peak RSS, unchanged pass / kubectl unchanged apply: $(ratio "$(median unchanged 2)" "$(median kubectl-unchanged 2)") (goal < 0.10)"
if [[ ${WHOLE_PASS_HEAPTRACK:-0} == 1 ]]; then
  for h in steady setup; do
    echo "heaptrack, $h: $(grep -E '^(peak heap memory consumption|peak RSS)' "$work/heaptrack-$h.txt" | tr '\n' ';')"
  done
fi
echo "wall, unchanged pass without job cleaning / kubectl unchanged apply: $(ratio "$(elapsed "$jobclean" "$(median unchanged 1)")" "$(median kubectl-unchanged 1)")"
