#include "workload/config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "env.h"

namespace workload {
namespace {

using std::chrono::seconds;

// The whole listing: every flag but the deprecated cluster-id, sorted.
const char kUsage[] =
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

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("POD_NAMESPACE", std::nullopt).Set("CLUSTER_RESOURCE_ID", std::nullopt);
  }
  // Parses in exit-on-error mode with the exit captured.
  base::Result<void> Parse(Config& config, flags::FlagSet& set,
                           const std::vector<std::string>& args) {
    set.SetOutput(&err_);
    set.SetStdout(&out_);
    set.SetExitFunc([this](int code) { exit_code_ = code; });
    (void)config;
    return set.Parse(args);
  }

  workload_testing::ScopedEnv env_;
  std::ostringstream err_, out_;
  int exit_code_ = -1;
};

TEST_F(ConfigTest, DefaultsOutsideACluster) {
  Config config;
  flags::FlagSet set = config.Flags();
  EXPECT_EQ(set.name(), "app-flags");
  const MeridianConfig& m = *config.MeridianConfig;
  EXPECT_EQ(m.ServerConfig.ServerURL, "127.0.0.1:7710");
  EXPECT_EQ(m.ServerConfig.ServerName, "");
  EXPECT_EQ(m.ServerConfig.CABundle, "");
  EXPECT_FALSE(m.ConnConfig.UnsafeLogPayloads);
  EXPECT_EQ(m.ConnConfig.ConnectTimeout, seconds(10));
  EXPECT_EQ(m.ConnConfig.PollInterval, seconds(5));
  EXPECT_DOUBLE_EQ(m.ConnConfig.PollJitter, 1.1);
  EXPECT_EQ(m.FeatureFlagConfig.FeatureFlagCM, "corva-feature-flags");
  EXPECT_EQ(m.FeatureFlagConfig.FeatureFlagNS, "altara-system-kestrel");
  EXPECT_EQ(config.AuthConfig->AuthAccessSecretName, "corva-access-secret");
  EXPECT_EQ(config.AuthConfig->AuthAccessSecretNamespace, "");
  EXPECT_EQ(config.AuthConfig->ClusterRid, "");
  EXPECT_EQ(config.ProxyConfig->ProxySecretName, "corva-proxy-secret");
  EXPECT_EQ(config.ProxyConfig->ProxySecretNamespace, "altara-system-kestrel");
  EXPECT_EQ(config.ImagePullSecretConfig->Name, "corva-imagepull-secret");
  EXPECT_EQ(config.ImagePullSecretConfig->Namespace, "altara-system-kestrel");
  EXPECT_EQ(config.MetricsBindPort, ":8080");
  EXPECT_EQ(config.ClusterType, "workload");
  EXPECT_EQ(config.Log.level.String(), "info");
  EXPECT_EQ(config.Log.format.String(), "auto");
  EXPECT_EQ(set.Flags().size(), 20u);
  EXPECT_EQ("Usage of app-flags:\n" + set.FlagUsages(), kUsage);
}

TEST_F(ConfigTest, DefaultsFollowTheEnvironment) {
  env_.Set("POD_NAMESPACE", "ns1").Set("CLUSTER_RESOURCE_ID", "rid-7");
  Config config;
  flags::FlagSet set = config.Flags();
  EXPECT_EQ(config.ImagePullSecretConfig->Namespace, "ns1");
  EXPECT_EQ(config.ImagePullSecretConfig->Name, "corva-imagepull-secret");
  EXPECT_EQ(config.ProxyConfig->ProxySecretNamespace, "ns1");
  EXPECT_EQ(config.AuthConfig->AuthAccessSecretNamespace, "ns1");
  EXPECT_EQ(config.MeridianConfig->FeatureFlagConfig.FeatureFlagNS, "ns1");
  EXPECT_EQ(config.AuthConfig->ClusterRid, "rid-7");
  EXPECT_NE(set.FlagUsages().find("(default \"ns1\")"), std::string::npos);

  // Set but empty counts as unset.
  env_.Set("POD_NAMESPACE", "").Set("CLUSTER_RESOURCE_ID", "");
  Config empty;
  flags::FlagSet empty_set = empty.Flags();
  EXPECT_EQ(empty.ImagePullSecretConfig->Namespace, "altara-system-kestrel");
  EXPECT_EQ(empty.AuthConfig->AuthAccessSecretNamespace, "");
  EXPECT_EQ(empty.AuthConfig->ClusterRid, "");
}

TEST_F(ConfigTest, GroupBuildersNameTheirSets) {
  MeridianConfig m;
  AuthConfig a;
  ProxyConfig p;
  ImagePullSecretConfig i;
  EXPECT_EQ(m.Flags().name(), "corva");
  EXPECT_EQ(a.Flags().name(), "auth-flags");
  EXPECT_EQ(p.Flags().name(), "proxy-flags");
  EXPECT_EQ(i.Flags().name(), "imagepull-secret-flags");
  EXPECT_EQ(m.ConnConfig.PollInterval, seconds(5));  // builders fill the record
  EXPECT_EQ(i.Name, "corva-imagepull-secret");
}

TEST_F(ConfigTest, ParsedValuesLandInTheGroups) {
  Config config;
  flags::FlagSet set = config.Flags();
  ASSERT_TRUE(
      Parse(config, set,
            {"--poll-interval=90s", "--unsafe-log-payloads", "--log-level=WARN",
             "--log-format=JSON", "--imagepull-secret-name=a", "--imagepull-secret-name", "b",
             "--imagepull-secret-namespace=ns2", "--server", "s:1", "--poll-jitter=0.5",
             "--metrics-bind-port=:9", "extra", "--cluster-type=x", "--connect-timeout=1m30s"}));
  EXPECT_EQ(config.MeridianConfig->ConnConfig.PollInterval, seconds(90));
  EXPECT_EQ(config.MeridianConfig->ConnConfig.ConnectTimeout, seconds(90));
  EXPECT_TRUE(config.MeridianConfig->ConnConfig.UnsafeLogPayloads);
  EXPECT_DOUBLE_EQ(config.MeridianConfig->ConnConfig.PollJitter, 0.5);
  EXPECT_EQ(config.MeridianConfig->ServerConfig.ServerURL, "s:1");
  EXPECT_EQ(config.Log.level.code, 3u);
  EXPECT_EQ(set.Lookup("log-level")->value->String(), "warning");
  EXPECT_EQ(config.Log.format.String(), "json");
  EXPECT_EQ(config.ImagePullSecretConfig->Name, "b");
  EXPECT_EQ(config.ImagePullSecretConfig->Namespace, "ns2");
  EXPECT_EQ(config.MetricsBindPort, ":9");
  EXPECT_EQ(config.ClusterType, "x");
  EXPECT_EQ(err_.str(), "");

  Config other;
  flags::FlagSet other_set = other.Flags();
  ASSERT_TRUE(Parse(other, other_set, {"--unsafe-log-payloads=false"}));
  EXPECT_FALSE(other.MeridianConfig->ConnConfig.UnsafeLogPayloads);
}

TEST_F(ConfigTest, DeprecatedClusterIdIsStoredWithNotice) {
  Config config;
  flags::FlagSet set = config.Flags();
  ASSERT_TRUE(Parse(config, set, {"--cluster-id", "rid-1"}));
  EXPECT_EQ(config.AuthConfig->ClusterRid, "rid-1");
  EXPECT_EQ(err_.str(),
            "Flag --cluster-id has been deprecated, cluster id / rid is not consumed anymore, "
            "please make use of uid of the cluster\n");
}

TEST_F(ConfigTest, RejectedValuesExitTwo) {
  struct Case {
    std::string arg;
    std::string message;
  };
  const Case cases[] = {
      {"--poll-interval=90",
       "invalid argument \"90\" for \"--poll-interval\" flag: time: missing unit in duration "
       "\"90\""},
      {"--log-format=yaml",
       "invalid argument \"yaml\" for \"--log-format\" flag: must be \"json\" or \"text\""},
      {"--log-level=verbose",
       "invalid argument \"verbose\" for \"--log-level\" flag: not a valid log level: "
       "\"verbose\""},
      {"--server", "flag needs an argument: --server"},
      {"--kubeconfig=x", "unknown flag: --kubeconfig"},
  };
  for (const Case& c : cases) {
    Config config;
    flags::FlagSet set = config.Flags();
    err_.str("");
    out_.str("");
    exit_code_ = -1;
    ASSERT_FALSE(Parse(config, set, {c.arg}));
    EXPECT_EQ(exit_code_, 2);
    EXPECT_EQ(err_.str(), c.message + "\n" + kUsage);
    EXPECT_EQ(out_.str(), c.message + "\n");
  }
}

}  // namespace
}  // namespace workload
