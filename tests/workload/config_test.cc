/*
 * Checks the defaults, parsing and error output of the command-line flags that fill workload's
 * Config. The usual path is to build a Config, call Flags() for a FlagSet tied to that record, and
 * read the record's fields, either at once or after Parse has run over a list of arguments. Some
 * defaults come from three environment variables, so a test that needs them sets them before it
 * builds the Config and its flags. The fixture clears those variables first and captures output
 * and exit code, so a rejected argument can be examined without ending the test process.
 */
#include "workload/config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/scoped_env.h"
#include "usage_listing.h"

namespace workload {
namespace {

using std::chrono::seconds;

using workload_testing::kUsage;

class ConfigTest : public ::testing::Test {
 protected:
  // A variable inherited from the surrounding shell would otherwise change the defaults, and with
  // them the usage text, which prints defaults and is compared whole with kUsage.
  void SetUp() override {
    env_.Set("POD_NAMESPACE", std::nullopt)
        .Set("CLUSTER_RESOURCE_ID", std::nullopt)
        .Set("QUILLON_METRICS_PUSH_URL", std::nullopt);
  }
  // Parses in exit-on-error mode with the exit captured.
  base::Result<void> Parse(Config& config, flags::FlagSet& set,
                           const std::vector<std::string>& args) {
    set.SetOutput(&err_);
    set.SetStdout(&out_);
    // The function only records the code, so control returns from Parse with a failed result
    // instead of the process ending.
    set.SetExitFunc([this](int code) { exit_code_ = code; });
    (void)config;
    return set.Parse(args);
  }

  testing_support::ScopedEnv env_;
  std::ostringstream err_, out_;
  // Stays -1 as long as the exit function has not been called; a rejected argument makes it 2.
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
  // Empty outside a cluster, unlike the other namespaces here, which fall back to
  // altara-system-kestrel.
  EXPECT_EQ(config.AuthConfig->AuthAccessSecretNamespace, "");
  EXPECT_EQ(config.AuthConfig->ClusterRid, "");
  EXPECT_EQ(config.ProxyConfig->ProxySecretName, "corva-proxy-secret");
  EXPECT_EQ(config.ProxyConfig->ProxySecretNamespace, "altara-system-kestrel");
  EXPECT_EQ(config.ImagePullSecretConfig->Name, "corva-imagepull-secret");
  EXPECT_EQ(config.ImagePullSecretConfig->Namespace, "altara-system-kestrel");
  EXPECT_EQ(config.MetricsBindPort, ":8080");
  EXPECT_EQ(config.MetricsPushURL, "");
  EXPECT_EQ(config.ClusterType, "workload");
  EXPECT_EQ(config.Log.level.String(), "info");
  EXPECT_EQ(config.Log.format.String(), "auto");
  EXPECT_EQ(set.Flags().size(), 21u);
  // FlagUsages gives the flag lines without the heading, so the heading is put in front before the
  // comparison. A changed default or description fails here.
  EXPECT_EQ("Usage of app-flags:\n" + set.FlagUsages(), kUsage);
}

TEST_F(ConfigTest, DefaultsFollowTheEnvironment) {
  env_.Set("POD_NAMESPACE", "ns1")
      .Set("CLUSTER_RESOURCE_ID", "rid-7")
      .Set("QUILLON_METRICS_PUSH_URL", "http://gw:9091");
  Config config;
  flags::FlagSet set = config.Flags();
  EXPECT_EQ(config.MetricsPushURL, "http://gw:9091");
  EXPECT_EQ(config.ImagePullSecretConfig->Namespace, "ns1");
  EXPECT_EQ(config.ImagePullSecretConfig->Name, "corva-imagepull-secret");
  EXPECT_EQ(config.ProxyConfig->ProxySecretNamespace, "ns1");
  EXPECT_EQ(config.AuthConfig->AuthAccessSecretNamespace, "ns1");
  EXPECT_EQ(config.MeridianConfig->FeatureFlagConfig.FeatureFlagNS, "ns1");
  EXPECT_EQ(config.AuthConfig->ClusterRid, "rid-7");
  // The namespace from the environment becomes the flag's own default, so the help text shows it
  // too.
  EXPECT_NE(set.FlagUsages().find("(default \"ns1\")"), std::string::npos);

  // The flag wins over the variable.
  ASSERT_TRUE(Parse(config, set, {"--metrics-push-url=https://other"}).has_value());
  EXPECT_EQ(config.MetricsPushURL, "https://other");

  // Set but empty counts as unset.
  env_.Set("POD_NAMESPACE", "").Set("CLUSTER_RESOURCE_ID", "").Set("QUILLON_METRICS_PUSH_URL", "");
  // The changed variables are looked at through a new Config, because the defaults of the one
  // above were already filled in.
  Config empty;
  flags::FlagSet empty_set = empty.Flags();
  EXPECT_EQ(empty.MetricsPushURL, "");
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
  // The list mixes --flag=value with --flag value, and the positional "extra" stands before two
  // more flags: it must not end the parsing of flags.
  ASSERT_TRUE(
      Parse(config, set,
            {"--poll-interval=90s", "--unsafe-log-payloads", "--log-level=WARN",
             "--log-format=JSON", "--imagepull-secret-name=a", "--imagepull-secret-name", "b",
             "--imagepull-secret-namespace=ns2", "--server", "s:1", "--poll-jitter=0.5",
             "--metrics-bind-port=:9", "extra", "--cluster-type=x", "--connect-timeout=1m30s"}));
  EXPECT_EQ(config.MeridianConfig->ConnConfig.PollInterval, seconds(90));
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(config.MeridianConfig->ConnConfig.ConnectTimeout, seconds(90));
  EXPECT_TRUE(config.MeridianConfig->ConnConfig.UnsafeLogPayloads);
  EXPECT_DOUBLE_EQ(config.MeridianConfig->ConnConfig.PollJitter, 0.5);
  EXPECT_EQ(config.MeridianConfig->ServerConfig.ServerURL, "s:1");
  // The level is accepted in upper case, stored as code 3 and printed back under its full name,
  // "warning".
  EXPECT_EQ(config.Log.level.code, 3u);
  EXPECT_EQ(set.Lookup("log-level")->value->String(), "warning");
  EXPECT_EQ(config.Log.format.String(), "json");
  // The flag was given twice, first a and then b, and the last value wins.
  EXPECT_EQ(config.ImagePullSecretConfig->Name, "b");
  EXPECT_EQ(config.ImagePullSecretConfig->Namespace, "ns2");
  EXPECT_EQ(config.MetricsBindPort, ":9");
  EXPECT_EQ(config.ClusterType, "x");
  EXPECT_EQ(err_.str(), "");

  Config other;
  flags::FlagSet other_set = other.Flags();
  // A boolean flag without a value means true, as above; false is passed with the = form.
  ASSERT_TRUE(Parse(other, other_set, {"--unsafe-log-payloads=false"}));
  EXPECT_FALSE(other.MeridianConfig->ConnConfig.UnsafeLogPayloads);
}

TEST_F(ConfigTest, DeprecatedClusterIdIsStoredWithNotice) {
  Config config;
  flags::FlagSet set = config.Flags();
  ASSERT_TRUE(Parse(config, set, {"--cluster-id", "rid-1"}));
  EXPECT_EQ(config.AuthConfig->ClusterRid, "rid-1");
  // The notice does not make parsing fail: the value is stored as usual and only the error output
  // tells of the deprecation.
  EXPECT_EQ(err_.str(),
            "Flag --cluster-id has been deprecated, cluster id / rid is not consumed anymore, "
            "please make use of uid of the cluster\n");
}

TEST_F(ConfigTest, RejectedValuesExitTwo) {
  struct Case {
    std::string arg;
    std::string message;
  };
  // The value 90 fails for want of a unit, while 90s passes above. --server fails because it is
  // the last argument, so nothing follows that could be its value.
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
    // The streams and the exit code belong to the fixture and outlive one round. Without the
    // reset, the second case would also see the output of the first.
    err_.str("");
    out_.str("");
    exit_code_ = -1;
    ASSERT_FALSE(Parse(config, set, {c.arg}));
    EXPECT_EQ(exit_code_, 2);
    // The error output gets the message followed by the whole usage text, the standard output the
    // message alone.
    EXPECT_EQ(err_.str(), c.message + "\n" + kUsage);
    EXPECT_EQ(out_.str(), c.message + "\n");
  }
}

}  // namespace
}  // namespace workload
