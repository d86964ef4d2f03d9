/*
 * Builds the program's flag sets and the defaults behind them. Each group has a Default function,
 * which gathers constants and environment values into a record, and a Flags method, which takes a
 * fresh copy of those defaults and binds one flag to each field of its own record. Config::Flags
 * creates the group records, merges their flag sets into one and adds the flags that belong to no
 * group. The environment is read during these calls, so it must be set up before Config::Flags
 * runs.
 */
#include "workload/config.h"

#include <cstdlib>

#include "workload/metrics_push.h"
#include "workload/namespace.h"

namespace workload {
namespace {

using std::chrono::seconds;

// An environment variable; set to the empty string counts as unset.
std::string Env(const char* name) {
  // The text is copied into a string at once because the pointer from getenv may stop being valid
  // when the environment is changed later. The null check has to come first, since building a
  // std::string from a null pointer is undefined.
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Falls back both when the variable is missing and when it is empty: with POD_NAMESPACE="" the
// caller gets the fallback, not an empty namespace.
std::string EnvOr(const char* name, const char* fallback) {
  std::string value = Env(name);
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

// ServerName and CABundle are not set here, so they stay empty, and Flags passes that empty text
// on as the default of their flags.
MeridianConfig DefaultMeridianConfig() {
  MeridianConfig c;
  c.ServerConfig.ServerURL = "127.0.0.1:7710";
  c.ConnConfig.UnsafeLogPayloads = false;
  c.ConnConfig.ConnectTimeout = seconds(10);
  c.ConnConfig.PollInterval = seconds(5);
  c.ConnConfig.PollJitter = 1.1;
  c.FeatureFlagConfig.FeatureFlagCM = "corva-feature-flags";
  auto ns = GetPodNamespace();
  // The namespace comes from GetPodNamespace here, whereas the secret groups below read
  // POD_NAMESPACE directly.
  c.FeatureFlagConfig.FeatureFlagNS = ns ? *ns : kDefaultSystemNamespace;
  return c;
}

flags::FlagSet MeridianConfig::Flags() {
  // The defaults are computed anew and not taken from the record, so values already held in the
  // record play no part in them.
  const MeridianConfig d = DefaultMeridianConfig();
  flags::FlagSet set("corva", flags::ErrorHandling::kExitOnError);
  set.StringVar(&ServerConfig.ServerURL, "server", d.ServerConfig.ServerURL,
                "The endpoint of the service.");
  set.StringVar(&ServerConfig.ServerName, "server-name", d.ServerConfig.ServerName,
                "The expected x509 name of the service (default: same as the --server).");
  set.StringVar(&ServerConfig.CABundle, "corva-ca", d.ServerConfig.CABundle,
                "Path to the CORVA CA bundle used to verify the server TLS connection.");
  set.DurationVar(&ConnConfig.ConnectTimeout, "connect-timeout", d.ConnConfig.ConnectTimeout,
                  "Connection timeout.");
  set.DurationVar(&ConnConfig.PollInterval, "poll-interval", d.ConnConfig.PollInterval,
                  "Poll interval to CORVA.");
  set.Float64Var(&ConnConfig.PollJitter, "poll-jitter", d.ConnConfig.PollJitter,
                 "Jitter for poll to CORVA.");
  set.BoolVar(&ConnConfig.UnsafeLogPayloads, "unsafe-log-payloads", d.ConnConfig.UnsafeLogPayloads,
              "Log full request/response payloads (unsafe, may contain secrets).");
  set.StringVar(&FeatureFlagConfig.FeatureFlagCM, "feature-flag-configmap",
                d.FeatureFlagConfig.FeatureFlagCM, "The name of corva feature flags configmap.");
  set.StringVar(&FeatureFlagConfig.FeatureFlagNS, "feature-flag-namespace",
                d.FeatureFlagConfig.FeatureFlagNS,
                "The namespace for corva feature flags configmap.");
  return set;
}

AuthConfig DefaultAuthConfig() {
  AuthConfig c;
  c.AuthAccessSecretName = "corva-access-secret";
  // Env rather than EnvOr: without POD_NAMESPACE this default stays empty, while the proxy and
  // image pull secret groups fall back to kDefaultSystemNamespace.
  c.AuthAccessSecretNamespace = Env("POD_NAMESPACE");
  c.ClusterRid = Env("CLUSTER_RESOURCE_ID");
  return c;
}

flags::FlagSet AuthConfig::Flags() {
  const AuthConfig d = DefaultAuthConfig();
  flags::FlagSet set("auth-flags", flags::ErrorHandling::kExitOnError);
  // Stays registered although deprecated, so that command lines which still pass it keep parsing;
  // the value is stored in ClusterRid.
  set.StringVar(&ClusterRid, "cluster-id", d.ClusterRid, "Resource-RID of the cluster.");
  (void)set.MarkDeprecated(
      "cluster-id",
      "cluster id / rid is not consumed anymore, please make use of uid of the cluster");
  set.StringVar(&AuthAccessSecretName, "corva-access-secret", d.AuthAccessSecretName,
                "Name of the secret containing access-token that needs to be created by "
                "Gunwale.");
  set.StringVar(&AuthAccessSecretNamespace, "access-secret-namespace", d.AuthAccessSecretNamespace,
                "Namespace where Access Token Secret would be created.");
  return set;
}

ProxyConfig DefaultProxyConfig() {
  ProxyConfig c;
  c.ProxySecretName = "corva-proxy-secret";
  c.ProxySecretNamespace = EnvOr("POD_NAMESPACE", kDefaultSystemNamespace);
  return c;
}

flags::FlagSet ProxyConfig::Flags() {
  const ProxyConfig d = DefaultProxyConfig();
  flags::FlagSet set("proxy-flags", flags::ErrorHandling::kExitOnError);
  set.StringVar(&ProxySecretNamespace, "proxy-secret-namespace", d.ProxySecretNamespace,
                "Namespace in which proxy configuration secret resides");
  set.StringVar(&ProxySecretName, "proxy-secret-name", d.ProxySecretName,
                "Name of secret in which proxy configuration resides");
  return set;
}

ImagePullSecretConfig DefaultImagePullSecretConfig() {
  ImagePullSecretConfig c;
  c.Name = "corva-imagepull-secret";
  c.Namespace = EnvOr("POD_NAMESPACE", kDefaultSystemNamespace);
  return c;
}

flags::FlagSet ImagePullSecretConfig::Flags() {
  const ImagePullSecretConfig d = DefaultImagePullSecretConfig();
  flags::FlagSet set("imagepull-secret-flags", flags::ErrorHandling::kExitOnError);
  set.StringVar(&Namespace, "imagepull-secret-namespace", d.Namespace,
                "Namespace in which imagepull secret resides");
  set.StringVar(&Name, "imagepull-secret-name", d.Name, "Name of the imagepull secret");
  return set;
}

// Each call replaces the four group records. A flag set from an earlier call stays bound to the
// old ones, which are freed once nothing else shares them, so use only the set of the latest call.
flags::FlagSet Config::Flags() {
  flags::FlagSet set("app-flags", flags::ErrorHandling::kExitOnError);
  set.SetInterspersed(true);
  set.SetSortFlags(true);

  // Inside Config the plain name means the member, which hides the type of the same name, hence
  // the ::workload:: prefix. The record must exist before its Flags is called, because the flags
  // point into it.
  MeridianConfig = std::make_shared<::workload::MeridianConfig>();
  set.AddFlagSet(MeridianConfig->Flags());
  AuthConfig = std::make_shared<::workload::AuthConfig>();
  set.AddFlagSet(AuthConfig->Flags());
  ProxyConfig = std::make_shared<::workload::ProxyConfig>();
  set.AddFlagSet(ProxyConfig->Flags());
  ImagePullSecretConfig = std::make_shared<::workload::ImagePullSecretConfig>();
  set.AddFlagSet(ImagePullSecretConfig->Flags());

  set.StringVar(&MetricsBindPort, "metrics-bind-port", ":8080",
                "Specify which port to bind to for serving prometheus metrics.");
  // Env turns an unset variable into the empty string, which is the value that means no push.
  set.StringVar(&MetricsPushURL, "metrics-push-url", Env(kMetricsPushURLEnv),
                "Address of a Prometheus Pushgateway to push each run's metrics to (http:// or "
                "https://); empty: no push. Default from $QUILLON_METRICS_PUSH_URL.");
  set.StringVar(&ClusterType, "cluster-type", "workload", "The type of cluster (workload)");

  // Log is held by value, not through a shared pointer, so its flags need this Config itself to
  // stay alive and in place.
  set.AddFlagSet(Log.Flags());
  return set;
}

}  // namespace workload
