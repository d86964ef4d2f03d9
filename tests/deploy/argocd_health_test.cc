// deploy/argocd/health.lua, the Argo CD health check of Extension, run by the
// Lua 5.1 interpreter over the status the status stage writes for each kind
// of step: Healthy only when Ready, Degraded when Stalled, Progressing while
// reconciling or while the generation is not deployed yet. Argo CD reads the
// object as the API server serves it, after the schema of deploy/crds has
// pruned and defaulted it, so the script runs on the Extension read back
// from the local control plane, not on what the program meant to write.
// And the copy of the script in deploy/argocd/argocd-cm-patch.yaml is the
// script itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "api/register.h"
#include "cmd/process.h"
#include "testing/cluster_objects.h"
#include "testing/controlplane.h"
#include "testing/extension_fixtures.h"
#include "testing/system_keys.h"
#include "workload/extension_conditions.h"
#include "workload/extension_requests.h"
#include "yaml/yaml.h"

namespace workload {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path kArgoDir = fs::path(QUILLON_SOURCE_DIR) / "deploy" / "argocd";

// `v` as a Lua expression (null as nil).
std::string ToLua(const Json& v) {
  std::ostringstream out;
  if (v.is_object()) {
    out << "{";
    for (const auto& [key, value] : v.items())
      out << "[" << ToLua(key) << "]=" << ToLua(value) << ",";
    out << "}";
  } else if (v.is_array()) {
    out << "{";
    for (const Json& item : v) out << ToLua(item) << ",";
    out << "}";
  } else if (v.is_string()) {
    out << '"';
    for (const unsigned char c : v.get_ref<const std::string&>()) {
      if (c == '"' || c == '\\') {
        out << '\\' << c;
      } else if (c < 0x20) {
        out << '\\' << static_cast<int>(c);
      } else {
        out << c;
      }
    }
    out << '"';
  } else if (v.is_null()) {
    out << "nil";
  } else {
    out << v.dump();
  }
  return out.str();
}

class ArgoHealthTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    // Where the node tests are required (CI) every test must run: a missing
    // interpreter is a broken machine there, not a reason to skip.
    if (std::string(QUILLON_LUA).empty()) {
      const char* required = std::getenv("QUILLON_REQUIRE_NODE");
      if (required != nullptr && std::string_view(required) == "1") {
        FAIL() << "no lua5.1 interpreter (tools/setup.sh installs it), and "
                  "QUILLON_REQUIRE_NODE=1 requires every test to run";
      }
      GTEST_SKIP() << "no lua5.1 interpreter (tools/setup.sh installs it)";
    }
    ControlPlaneTest::SetUp();
    testing_support::InstallSystemCRDs();
    dir_ = fs::temp_directory_path() / ("quillon-argocd-" + std::to_string(getpid()) + "-" + ns());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    fs::remove_all(dir_);
    ControlPlaneTest::TearDown();
  }

  std::string ExtensionsPath() {
    return "/apis/" + testing_support::kGroupVersion + "/namespaces/" + ns() + "/extensions";
  }
  std::string ExtensionPath(const std::string& name) { return ExtensionsPath() + "/" + name; }
  // An owned extension `name` at version 2.0.0, as the server created it.
  Json Create(const std::string& name) {
    const std::string& gv = testing_support::kGroupVersion;
    Json body = testing_support::OwnedExtension(gv.substr(0, gv.find('/')), name);
    body["spec"]["version"] = "2.0.0";
    const auto r = testing_support::RawRequest("POST", ExtensionsPath(), body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  Json Served(const std::string& name) {
    const auto r = testing_support::RawRequest("GET", ExtensionPath(name));
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  // `patch` merged into the extension (or its status), as the server answers.
  Json MergePatch(const std::string& path, const Json& patch) {
    const auto r =
        testing_support::RawRequest("PATCH", path, patch.dump(), "application/merge-patch+json");
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  // Argo CD's answer on `obj`: status and message.
  std::pair<std::string, std::string> Health(const Json& obj) {
    const fs::path script = dir_ / "run.lua";
    std::ofstream(script) << "obj = " << ToLua(obj) << "\nlocal hs = dofile("
                          << ToLua((kArgoDir / "health.lua").string())
                          << ")\nio.write(hs.status, \"\\n\", hs.message)\n";
    const cmd_testing::Outcome o =
        cmd_testing::RunProcess({QUILLON_LUA, script.string()}, {}, dir_);
    EXPECT_EQ(o.status, 0) << o.err;
    const auto newline = o.out.find('\n');
    if (newline == std::string::npos) return {o.out, ""};
    return {o.out.substr(0, newline), o.out.substr(newline + 1)};
  }

  fs::path dir_;
};

// Each row's status is written to an extension of its own through the
// status subresource, as the status stage writes it, with the generation the
// server gave the extension; a rollback's spec write then raises the
// generation past the one deployed (generation 8 after a deploy at 7 in the
// rows). The script judges the extension as read back.
TEST_F(ArgoHealthTest, FollowsTheConditions) {
  using namespace api;
  using Kind = DeployOutcome::Kind;
  const DeployOutcome deployed{Kind::kDeployed, 7, "", false};
  struct Row {
    const char* name;
    ExtensionState state;
    ExtensionHealth health;
    DeployOutcome deploy;
    int64_t generation;  // after the step (a rollback raises it)
    const char* want;
  } rows[] = {
      {"processed, healthy", EXTN_STATE_PROCESSED, EXTN_HEALTH_HEALTHY, deployed, 7, "Healthy"},
      {"processing", EXTN_STATE_PROCESSING, EXTN_HEALTH_UNKNOWN, deployed, 7, "Progressing"},
      {"processed, health unknown", EXTN_STATE_PROCESSED, EXTN_HEALTH_UNKNOWN, deployed, 7,
       "Progressing"},
      {"processed, unhealthy", EXTN_STATE_PROCESSED, EXTN_HEALTH_UNHEALTHY, deployed, 7,
       "Degraded"},
      {"rolling back, restored spec not deployed", EXTN_STATE_ROLLING_BACK, EXTN_HEALTH_UNHEALTHY,
       deployed, 8, "Progressing"},
      {"rolling back, restored spec deployed", EXTN_STATE_ROLLING_BACK, EXTN_HEALTH_UNKNOWN,
       deployed, 7, "Progressing"},
      {"rolled back", EXTN_STATE_ROLLED_BACK, EXTN_HEALTH_HEALTHY, deployed, 7, "Degraded"},
      {"failed, healthy now", EXTN_STATE_FAILED, EXTN_HEALTH_HEALTHY, deployed, 7, "Degraded"},
      {"out of sync", EXTN_STATE_OUT_OF_SYNC, EXTN_HEALTH_UNKNOWN, deployed, 7, "Degraded"},
      {"deploy failed",
       EXTN_STATE_PROCESSED,
       EXTN_HEALTH_HEALTHY,
       {Kind::kFailed, 7, "boom", false},
       7,
       "Degraded"},
      {"deploy failed, passing",
       EXTN_STATE_PROCESSED,
       EXTN_HEALTH_HEALTHY,
       {Kind::kFailed, 7, "conflict", true},
       7,
       "Progressing"},
      {"not deployed", EXTN_STATE_PROCESSED, EXTN_HEALTH_HEALTHY, {}, 7, "Progressing"},
  };
  int index = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string name = "row-" + std::to_string(index++);
    // The server's generation stands for the rows' 7: the step deployed it.
    const int64_t deployed_at = Create(name)["metadata"].value("generation", 0);
    ASSERT_GT(deployed_at, 0);
    const int64_t shift = deployed_at - 7;

    api::Extension e;
    e.SetGVK(api::SchemeGroupVersion().WithKind("Extension"));
    e.SetNamespace(ns());
    e.SetName(name);
    e.Spec.Version = "2.0.0";
    e.MutableMetadataJson()["generation"] = r.generation + shift;
    e.Status.State = r.state;
    e.Status.Health = r.health;
    e.Status.Version = "2.0.0";
    e.Status.ObservedGeneration = 6 + shift;
    DeployOutcome deploy = r.deploy;
    if (deploy.kind != Kind::kNotAttempted) deploy.generation += shift;
    const Verdict v = Judge(e, {deploy, 7 + shift, 6 + shift});
    SetStandardConditions(e, v, base::Time(std::chrono::seconds(1700000000)));
    MergePatch(ExtensionPath(name) + "/status", {{"status", e.ToJson()["status"]}});
    if (r.generation > 7) {
      // The rollback's spec write.
      MergePatch(ExtensionPath(name), {{"spec", {{"version", "1.0.0"}}}});
    }
    const Json served = Served(name);
    ASSERT_EQ(served["metadata"].value("generation", 0), r.generation + shift) << served.dump();

    const auto [status, message] = Health(served);
    EXPECT_EQ(status, r.want) << served.dump();
    if (v.observedGeneration == r.generation + shift) {
      EXPECT_EQ(message, v.message);
    } else {
      EXPECT_TRUE(
          message.starts_with("Waiting for generation " + std::to_string(r.generation + shift)))
          << message;
    }
  }
  // Before the first status step.
  Create("new");
  EXPECT_EQ(Health(Served("new")).first, "Progressing");
}

// A held rejected version is Degraded; a suspended extension Suspended,
// also while a changed spec waits undeployed.
TEST_F(ArgoHealthTest, HeldAndSuspended) {
  using namespace api;
  const base::Time t(std::chrono::seconds(1700000000));
  api::Extension e;
  e.SetGVK(api::SchemeGroupVersion().WithKind("Extension"));
  e.SetNamespace("ns");
  e.SetName("hello");
  e.Spec.Version = "1.0.0";
  e.MutableMetadataJson()["generation"] = 7;
  e.Status.State = EXTN_STATE_ROLLED_BACK;
  e.Status.Health = EXTN_HEALTH_HEALTHY;
  e.Status.Version = "1.0.0";
  e.Status.Rejected = RejectedConfiguration{"2.0.0", "sha256:00"};
  Verdict v = Judge(e, {{DeployOutcome::Kind::kDeployed, 7, "", false}, 7, 6});
  AfterStatusStep(e, StatusPlan{.held = true}, EXTN_STATE_ROLLED_BACK, v, nullptr);
  SetStandardConditions(e, v, t);
  const auto [held, heldMessage] = Health(e.ToJson());
  EXPECT_EQ(held, "Degraded");
  EXPECT_EQ(heldMessage, v.message);

  e.SetAnnotations({{ReconcileAnnotation(), "disabled"}});
  e.MutableMetadataJson()["generation"] = 8;
  PlanStatusStep(e, t);
  EXPECT_EQ(Health(e.ToJson()).first, "Suspended");
}

TEST(ArgoHealthConfigTest, TheConfigMapCarriesTheScript) {
  auto docs = yaml::ToJsonAll(cmd_testing::ReadFile(kArgoDir / "argocd-cm-patch.yaml"));
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 1u);
  const Json& cm = (*docs)[0];
  EXPECT_EQ(cm["metadata"]["name"], "argocd-cm");
  EXPECT_EQ(cm["data"].value("resource.customizations.health.clusters.quillon.dev_Extension", ""),
            cmd_testing::ReadFile(kArgoDir / "health.lua"));
}

}  // namespace
}  // namespace workload
