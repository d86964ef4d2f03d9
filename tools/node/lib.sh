# shellcheck shell=bash
# Shell helpers for scripts that drive the program on the node of
# tools/node/node (tests/node/install_e2e.sh, tools/node/lifecycle): the
# install as users do it, runs started from the CronJob's template, bounded
# waits. Sourced, inside the node's network namespace, after SRC, BUILD,
# NODE (the node's state directory) and NS are set; the caller defines
# ok(), fail() and fatal(), and counts its failures in `failures`.

CRON=quillon-workload
APP_REGISTRY=localhost/quillon-node

# kubectl keeps its discovery cache with the node, not in ~/.kube, and no
# request waits longer than KUBECTL_TIMEOUT (a later --request-timeout
# overrides it: kubectl wait passes one as long as its own limit). The
# function and what it reads are exported for the bash -c checks of the
# callers.
KUBECTL_TIMEOUT=30s
export NODE KUBECTL_TIMEOUT
kubectl() { command kubectl --cache-dir "$NODE/kubectl-cache" --request-timeout="$KUBECTL_TIMEOUT" "$@"; }
export -f kubectl
k() { kubectl -n "$NS" "$@"; }

# Polls CMD until it succeeds, for at most LIMIT seconds.
eventually() { # limit cmd...
  local limit=$1 end
  shift
  end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.5
  done
}

# Builds the program's image and the sample's application image here and
# imports both into the node.
import_images() { # work dir
  "$SRC/tools/node/images" "$BUILD" "$1/images" 2>&1 | sed 's/^/  /'
  "$SRC/tools/node/node" import "$NODE" "$1/images/quillon-workload.oci.tar" "$1/images/hello.oci.tar"
}
# The program's image, as deploy/cronjob.yaml names it.
program_image() { sed -n 's/^ *image: *//p' "$SRC/deploy/cronjob.yaml" | head -n1; }

# deploy/ as the README installs it: kubectl kustomize, every image used as
# imported (imagePullPolicy Never), on Kubernetes 1.20 the CronJob as
# batch/v1beta1. Nothing else may change.
install_deploy() { # work dir
  local work=$1 changed
  kubectl kustomize "$SRC/deploy" >"$work/bundle.yaml"
  sed 's/^\( *\)imagePullPolicy: .*/\1imagePullPolicy: Never/' "$work/bundle.yaml" >"$work/install.yaml"
  if ! kubectl get --raw /apis/batch/v1 | grep '"name":"cronjobs"' >/dev/null; then
    sed -i 's#^apiVersion: batch/v1$#apiVersion: batch/v1beta1#' "$work/install.yaml"
  fi
  changed=$({ diff "$work/bundle.yaml" "$work/install.yaml" || true; } | grep '^>' | sed 's/^> *//' | sort | uniq -c | sed 's/^ *//')
  echo "  changed in the bundle: $(echo "$changed" | tr '\n' ';')"
  echo "$changed" | grep -vE '^1 (imagePullPolicy: Never|apiVersion: batch/v1beta1)$' >/dev/null &&
    fail "the install changed more than the pull policy and the CronJob's apiVersion"
  kubectl apply -f "$work/install.yaml" | sed 's/^/  /'
  kubectl wait --for condition=established --timeout=60s --request-timeout=70s crd --all >/dev/null ||
    fatal "the resource definitions were not established"
}

# A sample extension file with the application images of this machine: its
# templates take the registry from spec.imageRegistry; imagePullPolicy Never
# is added beside each image.
sample_copy() { # file out
  sed -e "s#^\(  imageRegistry:\).*#\1 $APP_REGISTRY#" \
    -e 's/^\( *\)image: \(.*\)$/\1image: \2\n\1imagePullPolicy: Never/' "$1" >"$2"
  [ "$(grep -c 'imagePullPolicy: Never' "$2")" = "$(grep -c ' image: ' "$2")" ] ||
    fatal "the copy of $1 lacks a pull policy"
}

# The Jobs the CronJob created, oldest first.
cron_jobs() {
  k get jobs -o json | jq -r --arg c "$CRON" '[.items[] |
    select(any(.metadata.ownerReferences[]?; .kind == "CronJob" and .name == $c and .controller))] |
    sort_by(.metadata.creationTimestamp) | .[].metadata.name'
}
has_cron_job() { [ -n "$(cron_jobs)" ]; }
has_cron_job_besides() { cron_jobs | grep -vx "$1" >/dev/null; }
# Gone only when the server says so: a kubectl call that fails (time-out,
# refused connection) proves nothing, and the poll goes on.
job_gone() {
  local err
  err=$(k get job "$1" -o name 2>&1 >/dev/null) && return 1
  case "$err" in *"(NotFound)"*) return 0 ;; *) return 1 ;; esac
}
no_pods_of_job() {
  local pods
  pods=$(k get pods -l "job-name=$1" -o name) || return 1
  [ -z "$pods" ]
}
no_active_job() { [ -z "$(k get cronjob "$CRON" -o jsonpath='{.status.active}')" ]; }
job_done() { # name: succeeded or failed
  local s
  s=$(k get job "$1" -o jsonpath='{.status.succeeded}/{.status.failed}' 2>/dev/null) || return 1
  [ "$s" != / ] && [ "$s" != 0/ ] && [ "$s" != /0 ]
}
pod_of_job() { k get pods -l "job-name=$1" -o jsonpath='{.items[0].metadata.name}'; }
wait_job() { # job limit
  eventually "$2" job_done "$1" || fatal "run $1 did not end within $2 s: $(k get job "$1" -o jsonpath='{.status}')"
}

# Starts a run as a Job made from the CronJob's template, as `kubectl create
# job --from` makes one but without the CronJob as its owner, so that no
# later run collects it (its pod is measured and read after the next runs).
# FILTER changes the Job (jq). Waits until the run ended.
run_from_template() { # name [filter]
  k get cronjob "$CRON" -o json | jq --arg n "$1" '{apiVersion: "batch/v1", kind: "Job",
      metadata: {name: $n, labels: .spec.jobTemplate.metadata.labels,
                 annotations: {"cronjob.kubernetes.io/instantiate": "manual"}},
      spec: .spec.jobTemplate.spec}' | jq "${2:-.}" | k create -f - >/dev/null
  wait_job "$1" 120
}

# Starts a run exactly as `kubectl create job --from=cronjob/quillon-workload
# NAME` does: the CronJob's Job template, the CronJob as the Job's controller
# and the annotation instantiate=manual; the CronJob never lists such a Job
# as active. (Written here rather than by kubectl: a kubectl newer than 1.24
# reads the CronJob as batch/v1 only, which a 1.20 server does not serve.)
run_by_hand() { # name
  k get cronjob "$CRON" -o json | jq --arg n "$1" '{apiVersion: "batch/v1", kind: "Job",
      metadata: {name: $n, labels: .spec.jobTemplate.metadata.labels,
                 annotations: {"cronjob.kubernetes.io/instantiate": "manual"},
                 ownerReferences: [{apiVersion: .apiVersion, kind: "CronJob", name: .metadata.name,
                                    uid: .metadata.uid, controller: true}]},
      spec: .spec.jobTemplate.spec}' | k create -f - >/dev/null
}

# A finished run, checked: its pod Succeeded with exit status 0 (EXPECT
# "succeed") or Failed with 1 ("fail"); its log, kept in LOG, could be read
# and holds the run's JSON lines; and none of them is an error but those
# whose message is one of ALLOWED. A log that cannot be read, or that holds
# no JSON line, proves nothing about errors: that fails too. Calls ok() and
# fail() of the caller; says whether every check held.
run_checked() { # job expect log allowed-error-message...
  # shellcheck disable=SC2154 # the caller's count
  local job=$1 expect=$2 log=$3 pod phase code want lines unexpected before=$failures
  shift 3
  pod=$(pod_of_job "$job") || true
  [ -n "$pod" ] || { fail "run $job: no pod"; return 1; }
  phase=$(k get pod "$pod" -o jsonpath='{.status.phase}') || true
  code=$(k get pod "$pod" -o jsonpath='{.status.containerStatuses[0].state.terminated.exitCode}') || true
  want=Succeeded/0
  [ "$expect" != fail ] || want=Failed/1
  if [ "$phase/$code" = "$want" ]; then
    ok "run $job: pod $pod $phase, exit status $code"
  else
    fail "run $job: pod $pod ${phase:-?}, exit status ${code:-?}, not $want"
  fi
  if ! k logs "$pod" >"$log" 2>"$log-error"; then
    fail "run $job: the log of pod $pod cannot be read: $(tr '\n' ' ' <"$log-error")"
    return 1
  fi
  if ! lines=$(jq -n -R '[inputs | fromjson? | objects | select(has("level") and has("msg"))] | length' "$log"); then
    fail "run $job: jq could not read the log of pod $pod"
    return 1
  fi
  if [ "$lines" -eq 0 ]; then
    fail "run $job: the log of pod $pod holds no JSON line ($(wc -c <"$log") bytes)"
    return 1
  fi
  unexpected=$(jq -r -R --args '$ARGS.positional as $allowed | fromjson? | objects |
      select(.level == "error" and (.msg as $m | $allowed | index($m) | not)) | "\(.msg) \(.error // "")"' \
    "$@" <"$log") || unexpected="(jq could not read the log)"
  if [ -n "$unexpected" ]; then
    fail "run $job logged errors$([ $# = 0 ] || echo " besides: $*"):"
    echo "$unexpected" | sed 's/^/       /' >&2
  fi
  [ "$failures" = "$before" ]
}
