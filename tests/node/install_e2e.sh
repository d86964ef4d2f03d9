#!/usr/bin/env bash
# The install on a real node, as users run it: the program's image built on
# this machine and imported into the node, deploy/ applied with kubectl
# (only the pull policy, and on 1.20 the CronJob's apiVersion, changed), and
# the CronJob starting the image on its schedule. The pods authenticate with
# their mounted service account token, take their namespace from the
# downward API or the token's namespace file, and run as user 65532 with a
# read-only root. The sample extension's Deployment becomes available through
# the real deployment controller with a real pod serving its greeting; the
# extension reaches processed and healthy; a later run collects the Jobs and
# pods of earlier runs while its own Job stays (the test's CronJob keeps a
# history of 5 Jobs, so that its controller never removes them itself). A
# run started by hand (the Job that kubectl create job --from=cronjob/...
# makes, which the CronJob never lists as active) completes without
# collecting its own Job, and the next run collects that Job.
# Then runs over the sample and
# a namespace of 20 more extensions record the pod's peak memory and CPU time
# from its cgroup (printed, and written to BUILD_DIR/node-footprint.json;
# reported, not asserted).
#
#   tests/node/install_e2e.sh SOURCE_DIR BUILD_DIR NODE_DIR
#
# NODE_DIR is a node that tools/node/node started (CTest's node fixture).
# Ends with 77 (skipped) only where no node can run (not root, no unshare),
# and then fails instead when QUILLON_REQUIRE_NODE=1 (CI).
set -euo pipefail

SRC=$(cd "${1:?usage: install_e2e.sh SOURCE_DIR BUILD_DIR NODE_DIR}" && pwd)
BUILD=$(cd "${2:?usage: install_e2e.sh SOURCE_DIR BUILD_DIR NODE_DIR}" && pwd)
NODE=$(cd "${3:?usage: install_e2e.sh SOURCE_DIR BUILD_DIR NODE_DIR}" && pwd)
NODE_TOOL=$SRC/tools/node/node

if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  if [ "${QUILLON_REQUIRE_NODE:-0}" = 1 ]; then
    echo "FAIL: a node needs root and unshare (util-linux), and QUILLON_REQUIRE_NODE=1 requires the node tests" >&2
    exit 1
  fi
  echo "skipped: a node needs root and unshare (util-linux) on this machine" >&2
  exit 77
fi
[ -f "$NODE/env" ] || { echo "FAIL: no node running in $NODE (tools/node/node start $NODE)" >&2; exit 1; }
# Everything below talks to the cluster inside its own network namespace.
if [ -z "${QUILLON_IN_NODE_NAMESPACE:-}" ]; then
  exec "$NODE_TOOL" exec "$NODE" env QUILLON_IN_NODE_NAMESPACE=1 "$SRC/tests/node/install_e2e.sh" "$SRC" "$BUILD" "$NODE"
fi
# shellcheck disable=SC1091
. "$NODE/env"

NS=quillon-system
WORK=$(mktemp -d "${TMPDIR:-/tmp}/node-e2e.XXXXXX")
FOOTPRINT_PID=
cleanup() {
  [ -z "$FOOTPRINT_PID" ] || kill "$FOOTPRINT_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
failures=0
T0=$SECONDS
say() { echo "[$((SECONDS - T0)) s] $*"; }
ok() { echo "  ok   $*"; }
fail() {
  echo "  FAIL $*" >&2
  failures=$((failures + 1))
}
# fatal: the steps after this one depend on it
fatal() {
  echo "  FAIL $*" >&2
  echo "install_e2e: stopped after a failure that the later steps depend on" >&2
  k get jobs,pods,deployments -o wide >&2 || true
  exit 1
}
# shellcheck source=../../tools/node/lib.sh
. "$SRC/tools/node/lib.sh"
ext() { k get extension "${2:-hello}" -o jsonpath="{$1}"; }
state_of() { echo "$(ext .status.state "$1")/$(ext .status.health "$1")/$(ext .status.version "$1")"; }

# A finished run: its pod succeeded with status 0, its log was read and holds
# the run's JSON lines, none of them an error (lib.sh).
check_run() { # job
  run_checked "$1" succeed "$WORK/$1.log" || true
}
# The pods' cgroups are read from the start (the first run on a node also
# brings the image's files into memory); each run's pod is noted with what
# the pass did, and the figures are printed at the end.
footprint_note() { # job label
  local pod
  pod=$(k get pods -l "job-name=$1" -o json | jq -c --arg l "$2" '.items[0] | {uid: .metadata.uid, pass: $l,
    started: .status.containerStatuses[0].state.terminated.startedAt,
    finished: .status.containerStatuses[0].state.terminated.finishedAt}')
  echo "$pod" >>"$WORK/footprint-passes"
}
footprint_report() {
  kill "$FOOTPRINT_PID"
  wait "$FOOTPRINT_PID" || true
  FOOTPRINT_PID=
  jq -n --slurpfile seen "$WORK/footprint.json" '[inputs | . + ($seen[0][.uid] // {})]' \
    "$WORK/footprint-passes" >"$BUILD/node-footprint.json"
  echo "  the runs' pods (peak memory: memory.max_usage_in_bytes of the pod cgroup, page cache included;"
  echo "  resident: the largest total_rss seen; CPU: cpuacct.usage):"
  jq -r '.[] | "    \(.pass): " + (if .max_usage_bytes then
      "peak memory \(.max_usage_bytes / 1048576 * 10 | round / 10) MiB, resident \(.max_rss_bytes / 1048576 * 10 | round / 10) MiB, CPU \(.cpu_ns / 1000000 | round) ms (cgroup limit \((.limit_bytes // 0) / 1048576 | round) MiB)"
    else "no cgroup seen" end)' "$BUILD/node-footprint.json"
}

# ---- the images, built here and imported into the node ----

say "building the images (deploy/image/make-oci.sh, tools/node/images) and importing them into the node"
import_images "$WORK"
IMAGE=$(program_image)
"$NODE_TOOL" ctr "$NODE" images ls -q | grep -x "$IMAGE" >/dev/null && ok "image $IMAGE is in the node" ||
  fatal "image $IMAGE is not in the node"

# ---- the install, as the README tells users ----

python3 "$SRC/tests/node/pod_footprint.py" "$QUILLON_NODE_CGROUP" "$WORK/footprint.json" $$ &
FOOTPRINT_PID=$!

say "installing deploy/ with kubectl"
install_deploy "$WORK"
# deploy/'s CronJob keeps one successful Job (successfulJobsHistoryLimit: 1):
# its controller would delete the first run's Job itself as soon as the
# second run succeeded, and the check that the program collected it would
# pass without the program. The test's CronJob keeps 5 of each kind, so that
# only the program removes the first Job.
k patch cronjob "$CRON" --type merge -p '{"spec":{"successfulJobsHistoryLimit":5,"failedJobsHistoryLimit":5}}' >/dev/null
[ "$(k get cronjob "$CRON" -o jsonpath='{.spec.successfulJobsHistoryLimit}/{.spec.failedJobsHistoryLimit}')" = 5/5 ] ||
  fatal "the test's CronJob does not keep a history of 5 Jobs"

# The sample, with the application image of this machine: its templates take
# the registry from spec.imageRegistry; the pull policy Never is added.
sample_copy "$SRC/deploy/examples/hello-extension.yaml" "$WORK/hello.yaml"
k create -f "$WORK/hello.yaml" >/dev/null

# ---- the CronJob's own runs ----

say "waiting for the CronJob to start the image on its schedule (at the next minute)"
eventually 150 has_cron_job || fatal "the CronJob started no Job within 150 s"
FIRST=$(cron_jobs | head -n1)
say "run $FIRST started by the CronJob"
wait_job "$FIRST" 120
footprint_note "$FIRST" "the CronJob's first run on the node (the sample: 3 objects created)"
check_run "$FIRST"
POD=$(pod_of_job "$FIRST")
k get pod "$POD" -o json >"$WORK/pod.json"
# What runc was told: the user and the root file system of the container.
cid=$(jq -r '.status.containerStatuses[0].containerID | sub("^containerd://"; "")' "$WORK/pod.json")
if "$NODE_TOOL" ctr "$NODE" containers info "$cid" >"$WORK/container.json" 2>/dev/null; then
  [ "$(jq -r .Spec.process.user.uid "$WORK/container.json")" = 65532 ] && ok "the container ran as user 65532" ||
    fail "the container ran as user $(jq -r .Spec.process.user.uid "$WORK/container.json")"
  [ "$(jq -r .Spec.root.readonly "$WORK/container.json")" = true ] && ok "its root file system was read-only" ||
    fail "its root file system was writable"
  jq -e '.Spec.mounts[] | select(.destination == "/var/run/secrets/kubernetes.io/serviceaccount")' \
    "$WORK/container.json" >/dev/null && ok "the service account token was mounted" ||
    fail "no service account token mounted"
  jq -e '.Spec.process.env[] | select(. == "POD_NAMESPACE='"$NS"'")' "$WORK/container.json" >/dev/null &&
    ok "POD_NAMESPACE=$NS came from the downward API" || fail "no POD_NAMESPACE in the container"
  jq -e '.Spec.process.env[] | select(startswith("KUBECONFIG="))' "$WORK/container.json" >/dev/null &&
    fail "the container was given a kubeconfig"
else
  fail "containerd knows no container $cid of pod $POD"
fi
[ "$(jq -r '.status.containerStatuses[0].image' "$WORK/pod.json")" = "$IMAGE" ] &&
  ok "the pod ran $IMAGE" || fail "the pod ran $(jq -r '.status.containerStatuses[0].image' "$WORK/pod.json")"
[ "$(ext .status.state)" = 3 ] && ok "extension hello processing after the first run" ||
  fail "extension hello after the first run: state/health/version $(state_of hello)"
for o in deployment/hello configmap/hello-config serviceaccount/hello; do
  k get "$o" >/dev/null 2>&1 && ok "$o created" || fail "$o not created"
done

# The CronJob's second run may start while the Deployment comes up: the
# CronJob is suspended the moment it is seen (a third run would collect the
# second's Job), and whether the first run's Job was still there then is
# noted (the CronJob controller had passed over it, keeping it), unless the
# second run's program had already started then ("started": not observed).
SECOND=
FIRST_AT_SECOND=
watch_second_run() {
  local second
  [ -z "$SECOND" ] || return 0
  second=$(cron_jobs | grep -vx "$FIRST" | head -n1) || true
  [ -n "$second" ] || return 0
  if k get job "$FIRST" >/dev/null 2>&1; then
    FIRST_AT_SECOND=yes
  elif [ -n "$(k get pods -l "job-name=$second" -o jsonpath='{.items[*].status.containerStatuses[*].state.*.startedAt}')" ]; then
    FIRST_AT_SECOND=started
  else
    FIRST_AT_SECOND=no
  fi
  k patch cronjob "$CRON" --type merge -p '{"spec":{"suspend":true}}' >/dev/null
  SECOND=$second
}
second_run_seen() {
  watch_second_run
  [ -n "$SECOND" ]
}
deployment_available() {
  watch_second_run
  [ "$(k get deployment hello -o jsonpath='{.status.conditions[?(@.type=="Available")].status}')" = True ]
}

say "waiting for Deployment hello to become available (real deployment controller, real pod)"
if eventually 120 deployment_available; then
  app_pod=$(k get pods -l app=hello -o jsonpath='{.items[0].metadata.name}')
  ok "Deployment hello available; pod $app_pod runs $(k get pod "$app_pod" -o jsonpath='{.status.containerStatuses[0].image}')"
  ip=$(k get pod "$app_pod" -o jsonpath='{.status.podIP}')
  answer=$(curl -sS --max-time 5 --noproxy '*' "http://$ip:8080/" || true)
  [ "$answer" = "Hello from $app_pod" ] && ok "the pod serves: $answer" || fail "the pod at $ip:8080 answered '$answer'"
else
  fail "Deployment hello not available: $(k get deployment hello -o jsonpath='{.status.conditions}')"
  k describe pods -l app=hello >&2 || true
fi

say "waiting for the CronJob's next run"
eventually 100 second_run_seen || fatal "the CronJob started no second Job within 100 s"
say "run $SECOND started by the CronJob; the CronJob is suspended (from here on the test starts the runs)"
[ "$(k get cronjob "$CRON" -o jsonpath='{.spec.suspend}')" = true ] || fatal "the CronJob is not suspended"
wait_job "$SECOND" 120
footprint_note "$SECOND" "the CronJob's second run (the sample judged healthy, the earlier Job collected)"
check_run "$SECOND"
[ "$(state_of hello)" = 4/1/1.0.0 ] && ok "extension hello processed and healthy at 1.0.0" ||
  fail "extension hello: state/health/version $(state_of hello), not 4/1/1.0.0"
case "$FIRST_AT_SECOND" in
  yes) ok "the earlier run's Job $FIRST outlived the CronJob controller until run $SECOND started" ;;
  started) echo "  (run $SECOND was already running when the test saw it: Job $FIRST not observed then)" ;;
  *) fail "Job $FIRST was already gone when the CronJob started $SECOND: not the program removed it" ;;
esac
eventually 30 job_gone "$FIRST" && ok "the earlier run's Job $FIRST was collected by run $SECOND" ||
  fail "Job $FIRST of the earlier run is still there"
eventually 30 no_pods_of_job "$FIRST" && ok "and its pod $POD" ||
  fail "the earlier run's pod is still there: $(k get pods -l "job-name=$FIRST" -o name)"
k get job "$SECOND" >/dev/null 2>&1 && [ -n "$(pod_of_job "$SECOND")" ] &&
  ok "the run's own Job $SECOND and its pod stay" || fail "the run's own Job $SECOND or its pod is gone"
eventually 60 no_active_job ||
  fatal "the suspended CronJob still has an active Job after 60 s"

# ---- a run started by hand ----

# The CronJob controls the Job but never lists it as active: the run must
# not collect its own Job (nor kill its own pod), and the next run collects
# it once it has finished.
say "a run started by hand, as kubectl create job --from=cronjob/$CRON makes it"
run_by_hand manual-now
wait_job manual-now 120
check_run manual-now
[ "$(k get job manual-now -o jsonpath='{.status.conditions[?(@.type=="Complete")].status}')" = True ] &&
  ok "the run by hand completed and its Job is still there" ||
  fail "the run by hand did not complete: $(k get job manual-now -o jsonpath='{.status}' 2>&1)"
NOW_POD=$(pod_of_job manual-now)
killed=$(k get events --field-selector "involvedObject.name=$NOW_POD,reason=Killing" -o name)
[ -n "$NOW_POD" ] && [ -z "$killed" ] && ok "its pod $NOW_POD was never killed" ||
  fail "the run by hand's pod ${NOW_POD:-(gone)} was killed or is gone: $killed"

# ---- the program's footprint: more passes ----

say "a pass over the sample, the pod exactly as the CronJob makes it"
run_from_template manual-sample
footprint_note manual-sample "a pass over the sample (1 extension, steady)"
check_run manual-sample
eventually 30 job_gone manual-now && ok "the next run collected the finished Job of the run by hand" ||
  fail "the finished Job manual-now is still there after the next run"

# 20 more extensions (the sample renamed, no replicas), and a run without
# POD_NAMESPACE: the namespace comes from the token's namespace file. (The
# image pull secret's namespace defaults to POD_NAMESPACE alone, else to a
# fixed name: the run names it.)
for i in $(seq -w 1 20); do
  sed -e "s/name: hello/name: hello-$i/g" -e "s/serviceAccountName: hello/serviceAccountName: hello-$i/" \
    -e "s/{app: hello}/{app: hello-$i}/g" -e 's/replicas: 1/replicas: 0/' "$WORK/hello.yaml"
  echo ---
done >"$WORK/twenty.yaml"
k create -f "$WORK/twenty.yaml" >/dev/null
say "a pass over 21 extensions (20 new), without POD_NAMESPACE"
run_from_template manual-twenty-new '.spec.template.spec.containers[0] |= (
  .env |= map(select(.name != "POD_NAMESPACE")) | .args += ["--imagepull-secret-namespace='"$NS"'"])'
footprint_note manual-twenty-new "a pass over 21 extensions (20 new: 60 objects created)"
check_run manual-twenty-new
created=$(k get deployments -o name | grep -c '^deployment.apps/hello-[0-9][0-9]$' || true)
[ "$created" = 20 ] && ok "the run found its namespace in the token's namespace file and deployed all 20" ||
  fail "$created of the 20 new extensions deployed without POD_NAMESPACE"
say "a pass over the 21 extensions, steady"
run_from_template manual-twenty
footprint_note manual-twenty "a pass over 21 extensions (20 judged healthy)"
check_run manual-twenty
processed=$(k get extensions -o json | jq '[.items[] | select(.status.state == 4 and .status.health == 1)] | length')
[ "$processed" = 21 ] && ok "all 21 extensions processed and healthy" ||
  fail "$processed of 21 extensions processed and healthy"
run_from_template manual-twenty-steady
footprint_note manual-twenty-steady "a pass over 21 extensions (steady)"
check_run manual-twenty-steady

footprint_report
limits=$(k get cronjob "$CRON" -o jsonpath='{.spec.jobTemplate.spec.template.spec.containers[0].resources}')
echo "  the CronJob's resources: $limits (figures in $BUILD/node-footprint.json)"

say "done"
if [ "$failures" -gt 0 ]; then
  echo "install_e2e: $failures check(s) failed" >&2
  exit 1
fi
echo "install_e2e: every check passed"
