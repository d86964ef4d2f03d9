#!/usr/bin/env bash
# Whole passes in the pod on the real node, under the CronJob's own limits
# (deploy/cronjob.yaml: its CPU and memory limits, activeDeadlineSeconds and
# QUILLON_RUN_DEADLINE): how many objects a pass gets through in its minute.
#
#   bench/in_pod.sh BUILD_DIR NODE_DIR
#
# NODE_DIR is a node that tools/node/node started (needs root):
#   tools/node/node start /tmp/mynode && bench/in_pod.sh build /tmp/mynode
# Knobs (environment):
#   IN_POD_SIZES   extensions per namespace, one size after the other
#                  ("20 200 1000"); each has 10 objects (bench/lib/
#                  extensions.sh), its Deployment 0 replicas
#   IN_POD_KEEP=1  keep the work directory (each pass's log, the footprint)
#   IN_POD_RELEASE a Release build (deploy/image/build-release.sh) whose
#                  programs the image ships; unset: BUILD_DIR/image-release,
#                  built first as tools/node/images builds it
#
# deploy/ is installed as the README says (tests/node's install: only the
# pull policy, and on 1.20 the CronJob's apiVersion, changed) and the CronJob
# suspended; each pass is a Job made from the CronJob's template, so its pod
# runs exactly as the CronJob's would. Per size, with the objects of the
# size before deleted first: first (everything created), unchanged (status
# processing -> processed) and steady passes. Shown per pass: the pod's exit
# status and phase, its wall time (container start to end, whole seconds as
# the kubelet reports them), CPU time and peak memory from the pod's cgroup
# (tests/node/pod_footprint.py), and what the run's budget left: the
# extensions each stage left for the next run ("run deadline near" lines),
# and the objects the extension stage went through. A pod ended by
# activeDeadlineSeconds shows as DeadlineExceeded.
set -euo pipefail
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "${1:?usage: in_pod.sh BUILD_DIR NODE_DIR}" && pwd)
NODE=$(cd "${2:?usage: in_pod.sh BUILD_DIR NODE_DIR}" && pwd)
NODE_TOOL=$SRC/tools/node/node
[ "$(id -u)" = 0 ] || { echo "in_pod: the node needs root" >&2; exit 1; }
[ -f "$NODE/env" ] || { echo "in_pod: no node running in $NODE (tools/node/node start $NODE)" >&2; exit 1; }
if [ -z "${QUILLON_IN_NODE_NAMESPACE:-}" ]; then
  exec "$NODE_TOOL" exec "$NODE" env QUILLON_IN_NODE_NAMESPACE=1 "$SRC/bench/in_pod.sh" "$BUILD" "$NODE"
fi
# shellcheck disable=SC1091
. "$NODE/env"
read -r -a sizes <<<"${IN_POD_SIZES:-20 200 1000}"

NS=quillon-system
WORK=$(mktemp -d "${TMPDIR:-/tmp}/in-pod.XXXXXX")
FOOTPRINT_PID=
cleanup() {
  [ -z "$FOOTPRINT_PID" ] || kill "$FOOTPRINT_PID" 2>/dev/null || true
  if [ "${IN_POD_KEEP:-0}" = 1 ]; then echo "in_pod: work directory kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
fail() { echo "in_pod: $*" >&2; }
fatal() {
  echo "in_pod: $*" >&2
  exit 1
}
# shellcheck source=../tools/node/lib.sh
. "$SRC/tools/node/lib.sh"
# shellcheck source=lib/extensions.sh
. "$SRC/bench/lib/extensions.sh"

echo "in_pod: building the image and importing it into the node" >&2
if [ -n "${IN_POD_RELEASE:-}" ]; then
  "$SRC/deploy/image/make-oci.sh" "$IN_POD_RELEASE" "$WORK/quillon-workload.oci.tar" >&2
  "$NODE_TOOL" import "$NODE" "$WORK/quillon-workload.oci.tar" >&2
else
  import_images "$WORK" >&2
fi
install_deploy "$WORK" >&2
k patch cronjob "$CRON" --type merge -p '{"spec":{"suspend":true}}' >/dev/null
# The benchmark's extensions hold a Role and a RoleBinding, which
# deploy/rbac.yaml does not let the program write: here, and in this
# namespace only, its account may (cluster-admin bound in the namespace:
# a 1.20 control plane without the role aggregation controller leaves
# "admin" empty).
k create rolebinding in-pod-bench-admin --clusterrole=cluster-admin \
  --serviceaccount="$NS:quillon-workload" --dry-run=client -o yaml | k apply -f - >/dev/null
eventually 120 no_active_job || fatal "a scheduled run of the CronJob did not end within 120 s"
python3 "$SRC/tests/node/pod_footprint.py" "$QUILLON_NODE_CGROUP" "$WORK/footprint.json" $$ &
FOOTPRINT_PID=$!

# A pass: a Job from the CronJob's template; waits until it ended (at most
# the 50 s of its deadline and the pod's start and end).
pass() { # label
  run_from_template "$1" '.metadata.labels["in-pod-bench"] = "1"'
  local pod
  pod=$(pod_of_job "$1")
  if [ -z "$pod" ]; then # the Job's deadline may take its pod with it
    : >"$WORK/$1.log"
    jq -cn --arg l "$1" '{label: $l, uid: "", phase: "gone", reason: "", exit: "-"}' >>"$WORK/passes"
    k get job "$1" -o json | jq -c --arg l "$1" '{label: $l,
      job_failed: ([.status.conditions[]? | select(.type == "Failed") | .reason] | join(","))}' >>"$WORK/jobs"
    return
  fi
  k logs "$pod" >"$WORK/$1.log" 2>&1 || true
  k get pod "$pod" -o json | jq -c --arg l "$1" '{label: $l, uid: .metadata.uid, phase: .status.phase,
    reason: (.status.reason // ""),
    exit: (.status.containerStatuses[0].state.terminated.exitCode // "-"),
    started: .status.containerStatuses[0].state.terminated.startedAt,
    finished: .status.containerStatuses[0].state.terminated.finishedAt}' >>"$WORK/passes"
  k get job "$1" -o json | jq -c --arg l "$1" '{label: $l,
    job_failed: ([.status.conditions[]? | select(.type == "Failed") | .reason] | join(","))}' >>"$WORK/jobs"
}
# The names that the budget's warnings of a stage list, counted.
left() { # log stage
  jq -r -R --arg s "$2" 'fromjson? | select(.msg? // "" | startswith("run deadline near: the " + $s + " left"))
    | .msg | capture("left (?<n>[0-9]+) extension") | .n' "$1" | head -n1
}

# The Jobs of an earlier benchmark on this node go first.
k delete jobs -l in-pod-bench --ignore-not-found --wait=true --timeout=300s >/dev/null
for n in "${sizes[@]}"; do
  echo "in_pod: $n extensions" >&2
  # What the size before deployed goes first (its objects carry the
  # extension labels; the program's own account and role stay). Not waited
  # for: kubectl's wait can outlast the objects on this server, and the
  # names of each size differ (ext-01, ext-001, ...).
  k delete extensions --all --wait=false >/dev/null
  k delete configmaps,deployments,serviceaccounts,roles,rolebindings -l corva-extension-name \
    --wait=false >/dev/null
  extensions "$n" | sed "s#registry.example.com#$APP_REGISTRY#" >"$WORK/extensions-$n.yaml"
  k create -f "$WORK/extensions-$n.yaml" >/dev/null
  for p in first unchanged steady; do
    pass "pod-$n-$p"
    if [ "$p" = first ]; then
      kubectl -n "$NS" wait --for condition=available --timeout=600s --request-timeout=610s \
        deployment -l corva-extension-name >/dev/null || fail "the Deployments of size $n did not become available"
    fi
    echo "$n $p $(left "$WORK/pod-$n-$p.log" "extension stage") $(left "$WORK/pod-$n-$p.log" "status stage")" \
      >>"$WORK/left"
  done
done

kill "$FOOTPRINT_PID"
wait "$FOOTPRINT_PID" || true
FOOTPRINT_PID=

limits=$(k get cronjob "$CRON" -o jsonpath='{.spec.jobTemplate.spec.template.spec.containers[0].resources.limits}')
deadline=$(k get cronjob "$CRON" -o jsonpath='{.spec.jobTemplate.spec.activeDeadlineSeconds}')
budget=$(k get cronjob "$CRON" -o json | jq -r '.spec.jobTemplate.spec.template.spec.containers[0].env[]
  | select(.name == "QUILLON_RUN_DEADLINE") | .value')
echo
echo "In the pod on the node, $(date -u +%Y-%m-%d), $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')),"
echo "server $(kubectl version -o json 2>/dev/null | jq -r .serverVersion.gitVersion); limits $limits,"
echo "activeDeadlineSeconds $deadline, QUILLON_RUN_DEADLINE ${budget:-unset}; load average $(cut -d' ' -f1-3 /proc/loadavg)."
echo
echo "| extensions (objects) | pass | exit (pod phase) | wall s | CPU s | peak MiB | resident MiB | left: extension stage / status stage | objects through the extension stage |"
echo "|---|---|---|---|---|---|---|---|---|"
jq -r -n --slurpfile seen "$WORK/footprint.json" --slurpfile jobs "$WORK/jobs" --rawfile left "$WORK/left" '
  ($left | split("\n") | map(select(. != "") | split(" ")) | map({key: "pod-\(.[0])-\(.[1])", value: .}) | from_entries) as $l
  | ($jobs | map({key: .label, value: .job_failed}) | from_entries) as $j
  | inputs | . as $p | ($seen[0][$p.uid] // {}) as $f | ($l[$p.label]) as $row
  | ($row[0] | tonumber) as $n
  | (($row[2] // "") | if . == "" then 0 else tonumber end) as $lx
  | (($row[3] // "") | if . == "" then 0 else tonumber end) as $ls
  | def secs: if . == null then null else (sub("Z$"; "Z") | fromdateiso8601) end;
    (if $p.started and $p.finished then (($p.finished | secs) - ($p.started | secs)) else "-" end) as $wall
  | "| \($n) (\($n * 10)) | \($row[1]) | \($p.exit) (\($p.phase)\(if $j[$p.label] != "" then ", " + $j[$p.label] else "" end)) | \($wall)"
    + " | \(if $f.cpu_ns then ($f.cpu_ns / 1e9 * 100 | round / 100) else "-" end)"
    + " | \(if $f.max_usage_bytes then ($f.max_usage_bytes / 1048576 * 10 | round / 10) else "-" end)"
    + " | \(if $f.max_rss_bytes then ($f.max_rss_bytes / 1048576 * 10 | round / 10) else "-" end)"
    + " | \($lx) / \($ls) | \(if ($p.exit | tostring) == "-" then "(ended by the deadline)" else (($n - $lx) * 10 | tostring) end) |"
' "$WORK/passes"
echo
echo "(peak: memory.max_usage_in_bytes of the pod cgroup, page cache included; resident: the"
echo "largest total_rss seen; wall: the kubelet's container start and end, whole seconds.)"
