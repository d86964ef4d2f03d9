# The extensions of the whole-pass benchmarks (bench/whole_pass.sh,
# bench/whole_pass_curve.sh, bench/in_pod.sh): sourced, defines
#   extension NAME   prints one Extension of ten objects whose names carry
#                    NAME (6 ConfigMaps, a ServiceAccount, a Role, a
#                    RoleBinding and a Deployment with 0 replicas), owned by
#                    the program (extensionLifecycleOwner "quillon")
#   extensions N     prints N of them, ext-001 ... (names padded to N's width)
#   setup_namespace NS FILE
#                    creates namespace NS with a suspended CronJob
#                    "quillon-workload" and, unless FILE is "empty", the
#                    extensions of FILE (kubectl as the caller's array kc)
#   now, elapsed T0 T1
#                    a clock reading; the seconds between two of them

# One Extension: ten objects whose names carry the extension's name.
extension() {
  local e=$1
  cat <<EOF
---
apiVersion: clusters.quillon.dev/v1alpha1
kind: Extension
metadata:
  name: $e
spec:
  name: $e
  version: "1.0.0"
  description: Whole-pass benchmark extension $e.
  imageRegistry: registry.example.com
  deploymentStrategy:
    type: rolling
    extensionLifecycleOwner: quillon
  objects: |
EOF
  local i
  for i in 1 2 3 4 5 6; do
    cat <<EOF
    apiVersion: v1
    kind: ConfigMap
    metadata:
      name: $e-config-$i
    data:
      settings.yaml: |
        name: $e
        part: $i
        registry: {{ .ImageRegistry }}
      level: info
    ---
EOF
  done
  cat <<EOF
    apiVersion: v1
    kind: ServiceAccount
    metadata:
      name: $e
    ---
    apiVersion: rbac.authorization.k8s.io/v1
    kind: Role
    metadata:
      name: $e
    rules:
    - apiGroups: [""]
      resources: [configmaps]
      verbs: [get, list, watch]
    ---
    apiVersion: rbac.authorization.k8s.io/v1
    kind: RoleBinding
    metadata:
      name: $e
    roleRef:
      apiGroup: rbac.authorization.k8s.io
      kind: Role
      name: $e
    subjects:
    - kind: ServiceAccount
      name: $e
      namespace: {{ .Namespace }}
    ---
    apiVersion: apps/v1
    kind: Deployment
    metadata:
      name: $e
    spec:
      replicas: 0
      selector:
        matchLabels: {app: $e}
      template:
        metadata:
          labels: {app: $e}
        spec:
          serviceAccountName: $e
          containers:
          - name: main
            image: {{ .ImageRegistry }}/$e:1.0.0
            envFrom:
            - configMapRef: {name: $e-config-1}
EOF
}

extensions() {
  local i
  for i in $(seq -w 1 "$1"); do extension "ext-$i"; done
}

setup_namespace() {
  local ns=$1 file=$2
  "${kc[@]}" create namespace "$ns" >/dev/null
  "${kc[@]}" -n "$ns" create -f - >/dev/null <<EOF
apiVersion: batch/v1beta1
kind: CronJob
metadata:
  name: quillon-workload
spec:
  schedule: "*/1 * * * *"
  suspend: true
  jobTemplate:
    spec:
      template:
        spec:
          restartPolicy: Never
          containers:
          - name: quillon-workload
            image: registry.example.com/quillon-workload:bench
EOF
  [[ $file == empty ]] || "${kc[@]}" -n "$ns" create -f "$file" >/dev/null
}

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
