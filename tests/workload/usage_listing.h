// The program's usage listing as the flag parser writes it, shared by the
// in-process flag tests and the tests of the built program.
#ifndef QUILLON_TESTS_WORKLOAD_USAGE_LISTING_H_
#define QUILLON_TESTS_WORKLOAD_USAGE_LISTING_H_

namespace workload_testing {

// The whole listing: every flag but the deprecated cluster-id, sorted.
inline constexpr char kUsage[] =
    "Usage of app-flags:\n"
    "      --access-secret-namespace string      Namespace where Access Token Secret would be "
    "created.\n"
    "      --cluster-type string                 The type of cluster (workload) (default "
    "\"workload\")\n"
    "      --connect-timeout duration            Connection timeout. (default 10s)\n"
    "      --corva-access-secret string          Name of the secret containing access-token that "
    "needs to be created by Gunwale. (default \"corva-access-secret\")\n"
    "      --corva-ca string                     Path to the CORVA CA bundle used to verify the "
    "server TLS connection.\n"
    "      --feature-flag-configmap string       The name of corva feature flags configmap. "
    "(default \"corva-feature-flags\")\n"
    "      --feature-flag-namespace string       The namespace for corva feature flags configmap. "
    "(default \"altara-system-kestrel\")\n"
    "      --imagepull-secret-name string        Name of the imagepull secret (default "
    "\"corva-imagepull-secret\")\n"
    "      --imagepull-secret-namespace string   Namespace in which imagepull secret resides "
    "(default \"altara-system-kestrel\")\n"
    "      --log-format format                   Log format (\"json\", \"text\", or \"auto\"). "
    "(default auto)\n"
    "      --log-level level                     Log level (\"debug\", \"info\", \"warn\", or "
    "\"error\"). (default info)\n"
    "      --metrics-bind-port string            Specify which port to bind to for serving "
    "prometheus metrics. (default \":8080\")\n"
    "      --metrics-push-url string             Address of a Prometheus Pushgateway to push each "
    "run's metrics to (http:// or https://); empty: no push. Default from "
    "$QUILLON_METRICS_PUSH_URL.\n"
    "      --poll-interval duration              Poll interval to CORVA. (default 5s)\n"
    "      --poll-jitter float                   Jitter for poll to CORVA. (default 1.1)\n"
    "      --proxy-secret-name string            Name of secret in which proxy configuration "
    "resides (default \"corva-proxy-secret\")\n"
    "      --proxy-secret-namespace string       Namespace in which proxy configuration secret "
    "resides (default \"altara-system-kestrel\")\n"
    "      --server string                       The endpoint of the service. (default "
    "\"127.0.0.1:7710\")\n"
    "      --server-name string                  The expected x509 name of the service (default: "
    "same as the --server).\n"
    "      --unsafe-log-payloads                 Log full request/response payloads (unsafe, may "
    "contain secrets).\n";

}  // namespace workload_testing

#endif  // QUILLON_TESTS_WORKLOAD_USAGE_LISTING_H_
