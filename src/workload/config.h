// The program's configuration record and its command-line flags. The flags
// come in groups (server connection, authentication, proxy secret, image
// pull secret, logging); the program acts only on the image pull secret and
// logging groups, but accepts and stores all of them, since deployments
// pass any of them.
#ifndef QUILLON_WORKLOAD_CONFIG_H_
#define QUILLON_WORKLOAD_CONFIG_H_

#include <memory>
#include <string>

#include "base/clock.h"
#include "flags/flags.h"
#include "log/logconfig.h"

namespace workload {

// Namespace of the defaults when the pod's own namespace is unknown.
inline constexpr char kDefaultSystemNamespace[] = "altara-system-kestrel";

struct ServerConfig {
  std::string ServerURL;
  std::string ServerName;
  std::string CABundle;  // a file path
};

struct ConnConfig {
  bool UnsafeLogPayloads = false;
  base::Duration ConnectTimeout{};
  base::Duration PollInterval{};
  double PollJitter = 0;
};

struct FeatureFlagConfig {
  std::string FeatureFlagNS;
  std::string FeatureFlagCM;
};

// Server connection group, flag set "corva".
struct MeridianConfig {
  ::workload::ServerConfig ServerConfig;
  ::workload::ConnConfig ConnConfig;
  ::workload::FeatureFlagConfig FeatureFlagConfig;

  // Each builder fills the record with fresh defaults, one field just before
  // the flag that writes it, and returns its own flag set bound to the
  // record (which must outlive it).
  flags::FlagSet Flags();
};
MeridianConfig DefaultMeridianConfig();

// Authentication group, flag set "auth-flags".
struct AuthConfig {
  std::string ClusterRid;
  std::string AuthAccessSecretName;
  std::string AuthAccessSecretNamespace;

  flags::FlagSet Flags();
};
AuthConfig DefaultAuthConfig();

// Proxy secret group, flag set "proxy-flags".
struct ProxyConfig {
  std::string ProxySecretNamespace;
  std::string ProxySecretName;

  flags::FlagSet Flags();
};
ProxyConfig DefaultProxyConfig();

// Image pull secret group, flag set "imagepull-secret-flags".
struct ImagePullSecretConfig {
  std::string Namespace;
  std::string Name;

  flags::FlagSet Flags();
};
ImagePullSecretConfig DefaultImagePullSecretConfig();

// The whole configuration. Flags binds to this record's fields, so it is
// neither copied nor moved.
struct Config {
  std::shared_ptr<::workload::MeridianConfig> MeridianConfig;
  std::shared_ptr<::workload::AuthConfig> AuthConfig;
  std::shared_ptr<::workload::ProxyConfig> ProxyConfig;
  std::shared_ptr<::workload::ImagePullSecretConfig> ImagePullSecretConfig;
  std::string MetricsBindPort;
  // The Pushgateway each run pushes its metrics to (workload/
  // metrics_push.h); empty: no push. Default from QUILLON_METRICS_PUSH_URL.
  std::string MetricsPushURL;
  logging::Config Log;
  std::string ClusterType;

  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Fills the record with its defaults (environment read now) and returns
  // the flag set "app-flags" holding every flag of every group, in
  // exit-on-error mode.
  flags::FlagSet Flags();
};

}  // namespace workload

#endif  // QUILLON_WORKLOAD_CONFIG_H_
