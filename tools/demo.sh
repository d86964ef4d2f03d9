#!/usr/bin/env bash
# The demo: installs deploy/ into a local Kubernetes control plane and runs
# quillon-workload a few times as its CronJob would, with the token of its own
# service account (not as an administrator). A sample extension is deployed,
# made healthy, updated, then given a broken version that the status machine
# rolls back. After each run it shows the objects, the extension's version,
# state, health and conditions, and the run's log lines; before the runs that
# change objects it shows the preview of the run (quillon-render --diff); at
# the end, kubectl describe with the events of the runs. Exits 0 only when
# every step did what it should.
#
#   tools/demo.sh            (BUILD_DIR=build by default)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$(pwd)
tools/setup.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target quillon-workload quillon-render >/dev/null
PROGRAM=$ROOT/$BUILD/src/cmd/quillon-workload/quillon-workload
STATE=$ROOT/$BUILD/demo-controlplane
NS=quillon-system
DOMAIN=quillon.dev

if [ -t 1 ]; then B=$'\e[1m' G=$'\e[32m' R=$'\e[31m' D=$'\e[2m' N=$'\e[0m'; else B= G= R= D= N=; fi
failures=0
step() { printf '\n%s=== %s%s\n' "$B" "$*" "$N"; }
note() { printf '%s    %s%s\n' "$D" "$*" "$N"; }
check() { # description, then a command that must succeed
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    printf '  %sok%s   %s\n' "$G" "$N" "$what"
  else
    printf '  %sFAIL%s %s\n' "$R" "$N" "$what"
    failures=$((failures + 1))
  fi
}

# No Deployment controller: the control plane has no nodes, so no pod ever
# runs, and the demo writes the Deployments' status itself (see below).
tools/controlplane/controlplane start "$STATE" --no-deployment-controller
trap 'tools/controlplane/controlplane stop "$STATE"' EXIT
export KUBECONFIG=$STATE/kubeconfig # the administrator, for the demo's own steps
k() { kubectl -n "$NS" "$@"; }
# The API directly, as the administrator, for what older kubectl clients
# cannot do (token requests, status writes).
API=$(cat "$STATE/server")
api() { curl -fsS --noproxy '*' --cacert "$STATE/pki/ca.crt" -H "Authorization: Bearer $(cat "$STATE/token")" "$@"; }

step "Install deploy/: resource definitions, namespace $NS, service account, RBAC, CronJob"
if kubectl get --raw /apis/batch/v1 | grep -q '"name":"cronjobs"'; then
  kubectl apply -k deploy/
else
  note "this control plane (Kubernetes $(kubectl version -o json 2>/dev/null | jq -r .serverVersion.gitVersion)) serves CronJob only as"
  note "batch/v1beta1: deploy/ is applied file by file, the CronJob with its apiVersion changed to it"
  kubectl apply -f deploy/namespace.yaml -f deploy/crds/ -f deploy/rbac.yaml
  sed 's#^apiVersion: batch/v1$#apiVersion: batch/v1beta1#' deploy/cronjob.yaml | kubectl apply -f -
fi
kubectl wait --for condition=established --timeout=60s crd --all >/dev/null
# The demo runs the program itself, so the CronJob's own schedule is paused.
k patch cronjob quillon-workload --type merge -p '{"spec":{"suspend":true}}' >/dev/null
note "CronJob quillon-workload suspended: the demo starts each run itself, as the CronJob's pod would"

# A token of the service account, from the TokenRequest API, and a
# kubeconfig that holds only it: every run below acts with deploy/'s RBAC.
SA_KUBECONFIG=$STATE/quillon-workload.kubeconfig
TOKEN=$(api -X POST -H 'Content-Type: application/json' \
  --data '{"apiVersion":"authentication.k8s.io/v1","kind":"TokenRequest","spec":{"expirationSeconds":3600}}' \
  "$API/api/v1/namespaces/$NS/serviceaccounts/quillon-workload/token" | jq -r .status.token)
kubectl config --kubeconfig="$SA_KUBECONFIG" set-cluster local --server="$API" \
  --certificate-authority="$STATE/pki/ca.crt" >/dev/null
kubectl config --kubeconfig="$SA_KUBECONFIG" set-credentials quillon-workload --token="$TOKEN" >/dev/null
kubectl config --kubeconfig="$SA_KUBECONFIG" set-context run --cluster=local --user=quillon-workload >/dev/null
kubectl config --kubeconfig="$SA_KUBECONFIG" use-context run >/dev/null
chmod 600 "$SA_KUBECONFIG"
note "runs use $SA_KUBECONFIG: user system:serviceaccount:$NS:quillon-workload"

step "An image pull secret, a Job left by an earlier run, and the extension hello 1.0.0"
k create secret docker-registry corva-imagepull-secret \
  --docker-server=registry.example.com --docker-username=demo --docker-password=demo >/dev/null
CRON_UID=$(k get cronjob quillon-workload -o jsonpath='{.metadata.uid}')
CRON_API=$(k get cronjob quillon-workload -o jsonpath='{.apiVersion}')
k create -f - >/dev/null <<EOF
apiVersion: batch/v1
kind: Job
metadata:
  name: quillon-workload-earlier
  ownerReferences:
  - {apiVersion: $CRON_API, kind: CronJob, name: quillon-workload, uid: $CRON_UID, controller: true}
spec:
  template:
    spec:
      restartPolicy: Never
      containers: [{name: run, image: registry.quillon.dev/quillon-workload:0.1.0}]
EOF
k create -f deploy/examples/hello-extension.yaml
note "what it will deploy, rendered offline by quillon-render:"
k get extension hello -o json | "$BUILD/src/cmd/quillon-render/quillon-render" |
  jq -r '"      \(.kind) \(.metadata.name) \(.metadata.namespace // "") \(.spec.template.spec.containers[0].image // "")"'

# ---- helpers for what a run shows ----

# The run's log lines (JSON, one entry per line), shortened for the screen:
# level, message, then the fields.
show_log() {
  jq -R -r 'fromjson? // . |
    if type == "object" then
      "\(.level // "?" | ascii_upcase | .[0:4]) \(.msg | gsub("\n"; " "))" +
      ([to_entries[] | select(.key != "level" and .key != "msg" and .key != "time") |
        " \(.key)=\(.value | if type == "object" and has("type") and has("status")
                              then "\(.type)=\(.status)(\(.reason // ""))" else tostring end)"] | join(""))
    else . end' "$1" | cut -c1-180 | sed 's/^/      /'
}
show_objects() {
  note "objects of the extension (label corva-extension-name=hello):"
  k get deployments,configmaps,serviceaccounts -l corva-extension-name=hello \
    -o custom-columns='KIND:.kind,NAME:.metadata.name,VERSION:.metadata.annotations.quillon\.dev/extension-version,OWNER:.metadata.ownerReferences[0].kind' |
    sed 's/^/      /'
  note "the extension (kubectl get extensions, and the codes in words):"
  k get extensions | sed 's/^/      /'
  k get extensions -o go-template-file=deploy/extensions.gotmpl | sed 's/^/      /'
}
RENDER=$ROOT/$BUILD/src/cmd/quillon-render/quillon-render
# The preview of the next run, as the administrator (the server's dry run
# needs the same rights as the writes it previews); stores nothing.
versions() { k get extensions,deployments,configmaps,serviceaccounts -o jsonpath='{range .items[*]}{.kind}/{.metadata.name}={.metadata.resourceVersion} {end}'; }
preview() {
  note "the next run, previewed (quillon-render --diff --namespace $NS --extension hello):"
  local before
  before=$(versions)
  "$RENDER" --diff --namespace "$NS" --extension hello >"$STATE/preview.json"
  jq -r '"      \(.action | (. + "         ")[0:9]) \(.kind) \(.name)" +
    (if .changes == false then "  (sent; the server would change nothing)" else "" end) +
    (if .patch and .changes != false then "  " + (.patch | del(.metadata.annotations["kubectl.kubernetes.io/last-applied-configuration"]) | tojson | .[0:110]) else "" end)' \
    "$STATE/preview.json"
  check "the preview stored nothing (no resourceVersion moved)" test "$before" = "$(versions)"
}
previewed() { # action, kind, name: the preview has that line
  jq -s -e --arg a "$1" --arg k "$2" --arg n "$3" 'any(.action == $a and .kind == $k and .name == $n)' "$STATE/preview.json"
}
field() { k get extension hello -o jsonpath="{$1}"; }
state() { local s; s=$(field .status.state); echo "${s:-0}"; }
health() { local h; h=$(field .status.health); echo "${h:-0}"; }

run=0
run_program() {
  run=$((run + 1))
  step "Run $run: quillon-workload, as the CronJob's pod (POD_NAMESPACE=$NS, the service account's token)"
  local log=$STATE/run-$run.log status=0
  KUBECONFIG=$SA_KUBECONFIG POD_NAMESPACE=$NS "$PROGRAM" --log-format=json >"$log" 2>&1 || status=$?
  note "exit status $status; log:"
  show_log "$log"
  if grep -q 'no run stages' "$log"; then
    printf '%sThis build of quillon-workload stops after its set-up steps; the demo needs the whole program.%s\n' "$R" "$N"
    exit 1
  fi
  show_objects
  check "run $run ended with exit status 0" test "$status" = 0
}

# The local control plane has no nodes, so no Deployment ever gets a running
# pod. Where a real cluster's deployment controller would report a rollout as
# complete, or as stuck past its progress deadline, the demo writes that
# status itself.
deployment_status() { # name, healthy|stuck
  local name=$1 kind=$2 gen now
  gen=$(k get deployment "$name" -o jsonpath='{.metadata.generation}')
  now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  if [ "$kind" = healthy ]; then
    note "writing the status of Deployment $name as a real cluster reports a finished rollout:"
    note "  Available=True (MinimumReplicasAvailable), Progressing=True (NewReplicaSetAvailable)"
    status=$(jq -n --argjson g "$gen" --arg t "$now" --arg n "$name" '{status: {
      observedGeneration: $g, replicas: 1, updatedReplicas: 1, readyReplicas: 1, availableReplicas: 1,
      conditions: [
        {type: "Available", status: "True", reason: "MinimumReplicasAvailable",
         message: "Deployment has minimum availability.", lastUpdateTime: $t, lastTransitionTime: $t},
        {type: "Progressing", status: "True", reason: "NewReplicaSetAvailable",
         message: "ReplicaSet \"\($n)\" has successfully progressed.", lastUpdateTime: $t, lastTransitionTime: $t}]}}')
  else
    note "writing the status of Deployment $name as a real cluster reports a rollout whose image"
    note "  cannot be pulled, past its progress deadline: Available=False, Progressing=False (ProgressDeadlineExceeded)"
    status=$(jq -n --argjson g "$gen" --arg t "$now" --arg n "$name" '{status: {
      observedGeneration: $g, replicas: 1, updatedReplicas: 1, unavailableReplicas: 1,
      conditions: [
        {type: "Available", status: "False", reason: "MinimumReplicasUnavailable",
         message: "Deployment does not have minimum availability.", lastUpdateTime: $t, lastTransitionTime: $t},
        {type: "Progressing", status: "False", reason: "ProgressDeadlineExceeded",
         message: "ReplicaSet \"\($n)\" has timed out progressing.", lastUpdateTime: $t, lastTransitionTime: $t}]}}')
  fi
  api -X PATCH -H 'Content-Type: application/merge-patch+json' --data "$status" \
    "$API/apis/apps/v1/namespaces/$NS/deployments/$name/status" >/dev/null
}

# A new version, as an installer writes it: the version and objects of the file, and the
# previous and the new configuration (JSON) in the two annotations that the
# status machine swaps when it rolls back.
update_extension() { # file
  local previous next
  previous=$(k get extension hello -o json | jq -c '{apiVersion, kind, metadata: {name: .metadata.name, namespace: .metadata.namespace}, spec}')
  next=$(k create --dry-run=client -o json -f "$1" | jq -c --arg ns "$NS" '{apiVersion, kind, metadata: {name: .metadata.name, namespace: $ns}, spec}')
  k patch extension hello --type merge -p "$(jq -n --argjson p "$previous" --argjson n "$next" --arg d "$DOMAIN" \
    '{spec: $n.spec, metadata: {annotations: {($d + "/previous-configuration"): ($p | tojson),
                                              ($d + "/last-applied-configuration"): ($n | tojson)}}}')" >/dev/null
}

# ---- the course of the extension ----

run_program
check "the Job of the earlier run is deleted, with its pod" \
  bash -c "! kubectl -n $NS get job quillon-workload-earlier"
check "Deployment, ConfigMap and ServiceAccount hello created at 1.0.0" \
  bash -c "kubectl -n $NS get deployment hello -o jsonpath='{.metadata.annotations.quillon\.dev/extension-version}' | grep -qx 1.0.0 && kubectl -n $NS get configmap hello-config && kubectl -n $NS get serviceaccount hello"
check "the ServiceAccount pulls images with the pull secret" \
  bash -c "kubectl -n $NS get serviceaccount hello -o jsonpath='{.imagePullSecrets[*].name}' | grep -qw corva-imagepull-secret"
check "state processing" test "$(state)" = 3

step "The cluster finishes the rollout of hello 1.0.0"
deployment_status hello healthy
run_program
check "state processed, health healthy, version 1.0.0" \
  test "$(state)/$(health)/$(field .status.version)" = "4/1/1.0.0"
check "kubectl wait --for=condition=Ready extension/hello" \
  k wait --for=condition=Ready extension/hello --timeout=10s

step "Update to hello 1.1.0 (new image, new greeting)"
update_extension deploy/examples/hello-extension-1.1.0.yaml
preview
check "the preview patches ConfigMap hello-config" previewed patch ConfigMap hello-config
check "the preview patches Deployment hello" previewed patch Deployment hello
run_program
check "Deployment hello runs image hello:1.1.0" \
  bash -c "kubectl -n $NS get deployment hello -o jsonpath='{.spec.template.spec.containers[0].image}' | grep -qx registry.example.com/hello:1.1.0"
check "ConfigMap hello-config holds the new greeting" \
  bash -c "kubectl -n $NS get configmap hello-config -o jsonpath='{.data.greeting}' | grep -qx Bonjour"
check "state processing, version 1.1.0, previous version 1.0.0" \
  test "$(state)/$(field .status.version)/$(field .status.previousVersion)" = "3/1.1.0/1.0.0"

step "The cluster finishes the rollout of hello 1.1.0"
deployment_status hello healthy
run_program
check "state processed, health healthy, version 1.1.0" \
  test "$(state)/$(health)/$(field .status.version)" = "4/1/1.1.0"

step "Update to hello 1.2.0, whose new worker's image does not exist"
update_extension deploy/examples/hello-extension-1.2.0.yaml
preview
check "the preview creates Deployment hello-worker" previewed create Deployment hello-worker
run_program
check "Deployment hello-worker created" k get deployment hello-worker
check "state processing, version 1.2.0" test "$(state)/$(field .status.version)" = "3/1.2.0"

step "The worker never becomes available"
deployment_status hello-worker stuck
run_program
check "the extension is rolled back to 1.1.0" test "$(field .spec.version)" = 1.1.0
check "state rolling back, health unhealthy" test "$(state)/$(health)" = "1/2"
check "condition Ready False (RollingBack), Stalled True" \
  test "$(field '.status.conditions[?(@.type=="Ready")].reason')/$(field '.status.conditions[?(@.type=="Stalled")].status')" = "RollingBack/True"

preview
check "the preview deletes Deployment hello-worker, dropped by 1.1.0" \
  previewed delete Deployment hello-worker
run_program
check "Deployment hello-worker of 1.2.0 is deleted" bash -c "! kubectl -n $NS get deployment hello-worker"
# Deployment hello got the annotations of 1.1.0 again, which gives it a new generation: until
# its controller has observed that generation, its conditions decide nothing.
check "state rolling back, health unknown, version 1.1.0, previous version 1.2.0" \
  test "$(state)/$(health)/$(field .status.version)/$(field .status.previousVersion)" = "1/0/1.1.0/1.2.0"

step "The cluster observes the restored hello 1.1.0, whose pods never stopped"
deployment_status hello healthy
run_program
check "state rolled back, health healthy, version 1.1.0" \
  test "$(state)/$(health)/$(field .status.version)" = "2/1/1.1.0"
check "kubectl wait --for=condition=Ready extension/hello" \
  k wait --for=condition=Ready extension/hello --timeout=10s

step "What kubectl describe shows: the conditions and the events of the runs"
k describe extension hello | sed -n '/^Status:/,$p' | sed 's/^/      /'
check "a Warning event RollingBack on the extension" \
  bash -c "kubectl -n $NS get events --field-selector involvedObject.kind=Extension,involvedObject.name=hello,type=Warning,reason=RollingBack -o name | grep -q ."

step "Done"
if [ "$failures" -gt 0 ]; then
  printf '%s%d check(s) failed%s\n' "$R" "$failures" "$N"
  exit 1
fi
printf '%severy step did what it should: deployed, updated, rolled back%s\n' "$G" "$N"
