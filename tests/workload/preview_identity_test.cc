// Whom the preview acts as and which pull secret it reads, from the CronJob:
// deploy/cronjob.yaml as shipped, and the ways a pod template can pass the
// pull-secret flags (either flag form, command and args, "--", variables
// expanded as the kubelet does, the workload's container among others);
// what the template cannot tell is an error naming it.
#include "workload/preview_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "yaml/yaml.h"

namespace workload {
namespace {

using Json = nlohmann::json;

Json CronJob(const Json& pod) {
  return {{"apiVersion", "batch/v1"},
          {"kind", "CronJob"},
          {"metadata", {{"name", "quillon-workload"}, {"namespace", "ops"}}},
          {"spec", {{"jobTemplate", {{"spec", {{"template", {{"spec", pod}}}}}}}}}};
}

Json Container(const Json& args, const Json& env = Json::array(), const Json& command = nullptr) {
  Json c = {{"name", "quillon-workload"}, {"image", "i"}, {"args", args}, {"env", env}};
  if (!command.is_null()) c["command"] = command;
  return c;
}

const Json kPodNamespace = {{"name", "POD_NAMESPACE"},
                            {"valueFrom", {{"fieldRef", {{"fieldPath", "metadata.namespace"}}}}}};

TEST(WorkloadIdentity, ShippedCronJob) {
  std::ifstream in(std::string(QUILLON_SOURCE_DIR) + "/deploy/cronjob.yaml");
  std::stringstream text;
  text << in.rdbuf();
  auto cron = yaml::ToJson(text.str());
  ASSERT_TRUE(cron.has_value());
  auto id = WorkloadIdentityOf(*cron);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->User(), "system:serviceaccount:quillon-system:quillon-workload");
  EXPECT_EQ(id->pull_secret.Name, "corva-imagepull-secret");
  EXPECT_EQ(id->pull_secret.Namespace, "quillon-system");
}

struct IdentityCase {
  const char* name;
  Json pod;
  std::string user, secret_namespace, secret_name;
};

TEST(WorkloadIdentity, FromThePodTemplate) {
  const Json literal_ns = {{"name", "SECRETS"}, {"value", "vault"}};
  const IdentityCase cases[] = {
      {"defaults: the default account, the fixed namespace without POD_NAMESPACE",
       {{"containers", {Container(Json::array())}}},
       "system:serviceaccount:ops:default",
       kDefaultSystemNamespace,
       "corva-imagepull-secret"},
      {"the deprecated serviceAccount field; the pod's namespace",
       {{"serviceAccount", "old"},
        {"containers", {Container(Json::array(), Json::array({kPodNamespace}))}}},
       "system:serviceaccount:ops:old",
       "ops",
       "corva-imagepull-secret"},
      {"both flag forms",
       {{"serviceAccountName", "runner"},
        {"containers",
         {Container({"--log-level=debug", "--imagepull-secret-name=regcred",
                     "--imagepull-secret-namespace", "shared"})}}},
       "system:serviceaccount:ops:runner",
       "shared",
       "regcred"},
      {"command then args, the last one counts",
       {{"containers",
         {Container({"--imagepull-secret-name=from-args"}, Json::array({kPodNamespace}),
                    {"/quillon-workload", "--imagepull-secret-name", "from-command"})}}},
       "system:serviceaccount:ops:default",
       "ops",
       "from-args"},
      {"nothing after --",
       {{"containers",
         {Container({"--", "--imagepull-secret-name=x"}, Json::array({kPodNamespace}))}}},
       "system:serviceaccount:ops:default",
       "ops",
       "corva-imagepull-secret"},
      {"variables expanded, $$ kept as $, an unset one left as written",
       {{"containers",
         {Container({"--imagepull-secret-namespace=$(SECRETS)",
                     "--imagepull-secret-name=a$$(SECRETS)$(UNSET)"},
                    Json::array({literal_ns}))}}},
       "system:serviceaccount:ops:default",
       "vault",
       "a$(SECRETS)$(UNSET)"},
      {"the workload's container among others",
       {{"containers",
         {{{"name", "proxy"}, {"args", {"--imagepull-secret-name=wrong"}}},
          Container({"--imagepull-secret-name=right"}, Json::array({kPodNamespace}))}}},
       "system:serviceaccount:ops:default",
       "ops",
       "right"},
  };
  for (const IdentityCase& c : cases) {
    auto id = WorkloadIdentityOf(CronJob(c.pod));
    ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error().Message();
    EXPECT_EQ(id->User(), c.user) << c.name;
    EXPECT_EQ(id->pull_secret.Namespace, c.secret_namespace) << c.name;
    EXPECT_EQ(id->pull_secret.Name, c.secret_name) << c.name;
  }
}

TEST(WorkloadIdentity, WhatThePodTemplateCannotTell) {
  const Json from_secret = {{"name", "NS"},
                            {"valueFrom", {{"secretKeyRef", {{"name", "s"}, {"key", "k"}}}}}};
  Json env_from = Container(Json::array());
  env_from["envFrom"] = {{{"configMapRef", {{"name", "settings"}}}}};
  const struct {
    const char* name;
    Json pod;
    std::string want;
  } cases[] = {
      {"a flag from a Secret",
       {{"containers",
         {Container({"--imagepull-secret-namespace=$(NS)"}, Json::array({from_secret}))}}},
       "read the image pull secret flags of cronjob quillon-workload in namespace ops: the "
       "environment variable NS of the workload's container is not set in the pod template"},
      {"POD_NAMESPACE possibly from envFrom",
       {{"containers", {env_from}}},
       "the environment variable POD_NAMESPACE of the workload's container is not set"},
      {"a flag without its value",
       {{"containers", {Container({"--imagepull-secret-name"})}}},
       "flag needs an argument: --imagepull-secret-name"},
      {"no containers",
       {{"containers", Json::array()}},
       "cronjob quillon-workload in namespace ops has no containers"},
  };
  for (const auto& c : cases) {
    auto id = WorkloadIdentityOf(CronJob(c.pod));
    ASSERT_FALSE(id.has_value()) << c.name;
    EXPECT_NE(id.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << id.error().Message();
  }
}

}  // namespace
}  // namespace workload
