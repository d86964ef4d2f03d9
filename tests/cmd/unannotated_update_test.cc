// Whole runs of the built quillon-workload against the local control plane
// for operators who update extensions as kubectl apply, Flux or Argo CD do:
// a new spec and no configuration annotations. The program then stands in
// for the installer with its own record of what it deployed, and an update
// whose installer wrote the annotations goes exactly as it always did. Also
// the record that cannot be kept, and the opt-in isolation of failing
// extensions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/base64.h"
#include "base/system.h"
#include "process.h"
#include "testing/cluster_objects.h"
#include "testing/controlplane.h"
#include "testing/log_lines.h"
#include "testing/system_keys.h"

namespace {

using testing_support::Key;
using testing_support::kGroupVersion;

namespace fs = std::filesystem;
using cmd_testing::Outcome;
using nlohmann::json;
using testing_support::ErrorMessages;
using testing_support::Exists;
using testing_support::Health;
using testing_support::LogEntries;
using testing_support::RawRequest;

constexpr char kKubectlLastApplied[] = "kubectl.kubernetes.io/last-applied-configuration";

// A ServiceAccount and a Deployment "web" whose image names the version;
// with `replicas` 1 the rollout misses its one-second progress deadline (no
// node runs it), with 0 it is healthy. Then a ConfigMap per name in
// `configMaps`.
std::string Objects(const std::string& version, int replicas,
                    const std::vector<std::string>& configMaps) {
  std::string out =
      "apiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: web\n---\n"
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n  replicas: " +
      std::to_string(replicas) +
      "\n  progressDeadlineSeconds: 1\n  selector:\n    matchLabels: {app: web}\n"
      "  template:\n    metadata:\n      labels: {app: web}\n    spec:\n"
      "      serviceAccountName: web\n      containers:\n"
      "      - name: web\n        image: \"{{ .ImageRegistry }}/web:" +
      version + "\"\n";
  for (const std::string& name : configMaps) {
    out += "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name +
           "\ndata:\n  version: \"" + version + "\"\n";
  }
  return out;
}

json ExtensionBody(const std::string& name, const std::string& version,
                   const std::string& objects) {
  return {
      {"apiVersion", kGroupVersion},
      {"kind", "Extension"},
      {"metadata", {{"name", name}}},
      {"spec",
       {{"name", name},
        {"version", version},
        {"objects", objects},
        {"imageRegistry", "registry.example.com"},
        {"deploymentStrategy", {{"type", "rolling"}, {"extensionLifecycleOwner", "quillon"}}}}}};
}

class UpdateRunsTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    testing_support::InstallSystemCRDs();
    testing_support::CreateCronJob(ns(), "quillon-workload");
    dir_ = fs::temp_directory_path() / ("quillon-update-" + std::to_string(getpid()) + "-" + ns());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    RawRequest("DELETE", "/apis/" + kGroupVersion +
                             "/extensionresourceowners?labelSelector=corva-extension-namespace%3D" +
                             ns());
    ControlPlaneTest::TearDown();
  }

  Outcome Run(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {"HOME=" + dir_.string(), "TZ=UTC0",
                                    "KUBECONFIG=" + cp().kubeconfig, "POD_NAMESPACE=" + ns()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return cmd_testing::RunProcess({QUILLON_WORKLOAD_BIN}, env, dir_);
  }

  std::string ExtensionPath(const std::string& name = "") {
    std::string path = "/apis/" + kGroupVersion + "/namespaces/" + ns() + "/extensions";
    return name.empty() ? path : path + "/" + name;
  }
  std::string DeploymentPath(const std::string& name) {
    return "/apis/apps/v1/namespaces/" + ns() + "/deployments/" + name;
  }
  std::string ConfigMapPath(const std::string& name) {
    return "/api/v1/namespaces/" + ns() + "/configmaps/" + name;
  }
  void CreateExtension(const json& e) {
    const auto r = RawRequest("POST", ExtensionPath(), e.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  json Extension(const std::string& name) {
    const auto r = RawRequest("GET", ExtensionPath(name));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json Status(const std::string& name) { return Extension(name).value("status", json::object()); }
  std::string Annotation(const std::string& name, const std::string& key) {
    return Extension(name)["metadata"].value("annotations", json::object()).value(key, "");
  }
  void Patch(const std::string& path, const json& patch) {
    const auto r = RawRequest("PATCH", path, patch.dump(), "application/merge-patch+json");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The new version as kubectl apply writes it: the changed spec, and
  // kubectl's own copy of the manifest; no configuration annotation.
  void ApplyAsKubectl(const json& next, bool with_kubectl_copy = true) {
    json patch = {{"spec", next["spec"]}};
    if (with_kubectl_copy) {
      patch["metadata"]["annotations"][kKubectlLastApplied] = next.dump();
    }
    Patch(ExtensionPath(next["metadata"]["name"]), patch);
  }
  // The new version as an installer writes it: the desired state, and the previous
  // and new configuration in the two annotations.
  void ApplyAsInstaller(const json& previous, const json& next) {
    Patch(ExtensionPath(next["metadata"]["name"]),
          {{"spec", next["spec"]},
           {"metadata",
            {{"annotations",
              {{Key("previous-configuration"), previous.dump()},
               {Key("last-applied-configuration"), next.dump()}}}}}});
  }
  // The events of `type` and `reason` on the extension.
  std::vector<json> Events(const std::string& name, const std::string& type,
                           const std::string& reason) {
    const auto r = RawRequest("GET", "/api/v1/namespaces/" + ns() +
                                         "/events?fieldSelector=involvedObject.kind%3DExtension,"
                                         "involvedObject.name%3D" +
                                         name + ",type%3D" + type + ",reason%3D" + reason);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("items", json::array());
  }
  // The extension's owner record, as the program keeps it.
  json Owner() {
    const auto r = RawRequest("GET", "/apis/" + kGroupVersion +
                                         "/extensionresourceowners?labelSelector="
                                         "corva-extension-namespace%3D" +
                                         ns());
    const json items = json::parse(r.body, nullptr, false).value("items", json::array());
    EXPECT_EQ(items.size(), 1u) << r.body;
    return items.empty() ? json::object() : items[0];
  }
  // The program's record of what it deployed, in its Secret; empty if none.
  // The owner record never holds it.
  std::string Record() {
    const json owner = Owner();
    EXPECT_FALSE(owner.value("metadata", json::object())
                     .value("annotations", json::object())
                     .contains(Key("deployed-configuration")))
        << owner;
    const auto r =
        RawRequest("GET", "/api/v1/namespaces/" + ns() + "/secrets/quillon-deployed-web");
    if (r.status == 404) return "";
    const json secret = json::parse(r.body, nullptr, false);
    EXPECT_EQ(secret.value("type", ""), Key("deployed-configuration")) << r.body;
    auto decoded = base::DecodeBase64(
        secret.value("data", json::object()).value("configuration", std::string()));
    return decoded ? *decoded : std::string();
  }

  // Runs the program; it must end with 0 and no error but those named.
  void RunOk(const char* step, std::vector<std::string> errors = {}) {
    SCOPED_TRACE(step);
    const Outcome o = Run();
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(ErrorMessages(o.out), errors) << o.out;
  }

  // Creates `v1` and carries it to processed and healthy at 1.0.0.
  void Install(const json& v1) {
    ASSERT_NO_FATAL_FAILURE(CreateExtension(v1));
    RunOk("installed");
    ASSERT_TRUE(testing_support::SettleDeployment(ns(), "web", Health::kHealthy));
    RunOk("judged");
    ASSERT_EQ(Status("web").value("state", 0), 4) << Status("web");
    ASSERT_EQ(Status("web").value("version", ""), "1.0.0");
  }

  fs::path dir_;
};

// The version a serialised Extension names.
std::string VersionOf(const std::string& text) {
  const json e = json::parse(text, nullptr, false);
  return e.is_object() ? e["spec"].value("version", "") : "(not JSON: " + text + ")";
}

enum class NewVersion { kHealthy, kUnhealthy, kDropsObject };

struct UpdateCase {
  const char* name;
  bool installer;  // the installer wrote the configuration annotations
  NewVersion outcome;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class UpdateTableTest : public UpdateRunsTest, public ::testing::WithParamInterface<UpdateCase> {};

// 1.0.0 has the ConfigMap "kept", and "dropped" that 2.0.0 no longer has
// when the case drops an object; 2.0.0 adds "added". An unhealthy 2.0.0 is
// rolled back to 1.0.0, and the run after that deletes "added" again. (The
// unhealthy update whose installer wrote the annotations is the run table's
// update_then_rollback, tests/cmd/run_stages_test.cc, which follows it to
// the end of the rollback.)
TEST_P(UpdateTableTest, PrunesAndRollsBackWhoeverWroteTheAnnotations) {
  const UpdateCase& c = GetParam();
  const bool unhealthy = c.outcome == NewVersion::kUnhealthy;
  const bool drops = c.outcome == NewVersion::kDropsObject;
  const json v1 = ExtensionBody("web", "1.0.0", Objects("1.0.0", 0, {"kept", "dropped"}));
  std::vector<std::string> v2Maps = {"kept", "added"};
  if (!drops) v2Maps.push_back("dropped");
  const json v2 = ExtensionBody("web", "2.0.0", Objects("2.0.0", unhealthy ? 1 : 0, v2Maps));
  ASSERT_NO_FATAL_FAILURE(Install(v1));

  if (c.installer) {
    ApplyAsInstaller(v1, v2);
  } else {
    ApplyAsKubectl(v2);
  }
  RunOk("the new version");
  json live = json::parse(RawRequest("GET", DeploymentPath("web")).body);
  EXPECT_EQ(live["metadata"]["annotations"][Key("extension-version")], "2.0.0");
  EXPECT_TRUE(Exists(ConfigMapPath("added")));
  EXPECT_EQ(Exists(ConfigMapPath("dropped")), !drops) << "pruned in the run that deployed 2.0.0";
  EXPECT_EQ(Status("web").value("state", 0), 3);
  EXPECT_EQ(Status("web").value("previousVersion", ""), "1.0.0");
  const std::string previous = Annotation("web", Key("previous-configuration"));
  const std::string lastApplied = Annotation("web", Key("last-applied-configuration"));
  if (c.installer) {
    // Exactly what the installer wrote: never replaced.
    EXPECT_EQ(previous, v1.dump());
    EXPECT_EQ(lastApplied, v2.dump());
  } else {
    EXPECT_EQ(VersionOf(previous), "1.0.0");
    EXPECT_EQ(json::parse(previous)["spec"]["objects"], v1["spec"]["objects"]);
    EXPECT_EQ(VersionOf(lastApplied), "2.0.0");
    EXPECT_EQ(json::parse(lastApplied)["spec"]["objects"], v2["spec"]["objects"]);
  }

  ASSERT_TRUE(testing_support::SettleDeployment(ns(), "web",
                                                unhealthy ? Health::kUnhealthy : Health::kHealthy));
  RunOk("judged", unhealthy ? std::vector<std::string>{"deployment is unhealthy"}
                            : std::vector<std::string>{});
  if (!unhealthy) {
    EXPECT_EQ(Status("web").value("state", 0), 4);
    EXPECT_EQ(Status("web").value("version", ""), "2.0.0");
    EXPECT_EQ(Extension("web")["spec"]["version"], "2.0.0");
    return;
  }
  // Rolled back: the desired state of 1.0.0, the two annotations swapped.
  const json rolled = Extension("web");
  EXPECT_EQ(rolled["status"].value("state", 0), 1);
  EXPECT_EQ(rolled["spec"]["version"], "1.0.0");
  EXPECT_EQ(rolled["spec"]["objects"], v1["spec"]["objects"]);
  EXPECT_EQ(Annotation("web", Key("previous-configuration")), lastApplied);
  EXPECT_EQ(Annotation("web", Key("last-applied-configuration")), previous);

  // The next run deploys 1.0.0 again and deletes what only 2.0.0 had.
  Patch(DeploymentPath("web"), {{"spec", {{"replicas", 0}}}});
  ASSERT_TRUE(testing_support::SettleDeployment(ns(), "web", Health::kHealthy));
  RunOk("rolled back");
  live = json::parse(RawRequest("GET", DeploymentPath("web")).body);
  EXPECT_EQ(live["metadata"]["annotations"][Key("extension-version")], "1.0.0");
  EXPECT_FALSE(Exists(ConfigMapPath("added")));
  EXPECT_TRUE(Exists(ConfigMapPath("dropped")));
  EXPECT_EQ(Annotation("web", Key("previous-configuration")), lastApplied);
}

INSTANTIATE_TEST_SUITE_P(
    Updates, UpdateTableTest,
    ::testing::Values(UpdateCase{"InstallerHealthy", true, NewVersion::kHealthy},
                      UpdateCase{"InstallerDropsObject", true, NewVersion::kDropsObject},
                      UpdateCase{"KubectlHealthy", false, NewVersion::kHealthy},
                      UpdateCase{"KubectlUnhealthy", false, NewVersion::kUnhealthy},
                      UpdateCase{"KubectlDropsObject", false, NewVersion::kDropsObject}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

// The annotations written for one update do not describe the next one: a
// second update applied the same way is prepared from the record again.
TEST_F(UpdateRunsTest, EachUnannotatedUpdateGetsItsOwnAnnotations) {
  ASSERT_NO_FATAL_FAILURE(Install(ExtensionBody("web", "1.0.0", Objects("1.0.0", 0, {"a"}))));
  ApplyAsKubectl(ExtensionBody("web", "2.0.0", Objects("2.0.0", 0, {"a", "b"})));
  RunOk("2.0.0");
  ASSERT_TRUE(testing_support::SettleDeployment(ns(), "web", Health::kHealthy));
  RunOk("2.0.0 judged");
  ASSERT_EQ(Status("web").value("state", 0), 4);

  ApplyAsKubectl(ExtensionBody("web", "3.0.0", Objects("3.0.0", 0, {"a"})));
  RunOk("3.0.0");
  EXPECT_FALSE(Exists(ConfigMapPath("b"))) << "dropped by 3.0.0 from what 2.0.0 deployed";
  EXPECT_TRUE(Exists(ConfigMapPath("a")));
  EXPECT_EQ(VersionOf(Annotation("web", Key("previous-configuration"))), "2.0.0");
  EXPECT_EQ(VersionOf(Annotation("web", Key("last-applied-configuration"))), "3.0.0");
  EXPECT_EQ(VersionOf(Record()), "3.0.0");
}

// A version too large to be recorded: each warning is logged and recorded as
// a Warning event; the update applied without annotations then goes as it
// always has without them: its first run prunes nothing, the ones after fail
// for want of the previous configuration.
TEST_F(UpdateRunsTest, ATooLargeVersionIsNotRecordedAndTheUpdateFailsWithoutAnnotations) {
  ASSERT_NO_FATAL_FAILURE(Install(ExtensionBody("web", "1.0.0", Objects("1.0.0", 0, {"a", "b"}))));
  ASSERT_EQ(VersionOf(Record()), "1.0.0");

  // 300 KiB of comment lines: more than any object's annotations hold.
  std::string objects = Objects("2.0.0", 0, {"a"});
  const std::string line = "# " + std::string(97, 'x') + "\n";
  for (int i = 0; i < 3 * 1024; ++i) objects += line;
  // Applied server-side (as Flux does): kubectl's copy would not fit either.
  ApplyAsKubectl(ExtensionBody("web", "2.0.0", objects), /*with_kubectl_copy=*/false);

  const Outcome first = Run();
  EXPECT_EQ(first.status, 0) << first.out;
  std::vector<std::string> warnings;
  for (const json& e : LogEntries(first.out)) {
    if (e.value("level", "") == "warning") warnings.push_back(e.value("msg", ""));
  }
  ASSERT_EQ(warnings.size(), 2u) << first.out;
  EXPECT_TRUE(warnings[0].starts_with(
      "version 2.0.0 was applied without the previous-configuration annotation, and the "
      "configurations of versions 1.0.0 and 2.0.0"))
      << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("version 2.0.0 is deployed but not recorded")) << warnings[1];
  EXPECT_EQ(Events("web", "Warning", "ConfigurationTooLarge").size(), 1u);
  EXPECT_EQ(Events("web", "Warning", "DeployedConfigurationTooLarge").size(), 1u);
  // No record of 1.0.0 is left to be taken for 2.0.0.
  EXPECT_EQ(Record(), "");
  EXPECT_TRUE(Exists(ConfigMapPath("b"))) << "nothing said what 1.0.0 had";

  const Outcome second = Run();
  EXPECT_EQ(second.status, 1) << second.out;
  bool named = false;
  for (const json& e : LogEntries(second.out)) {
    named = named || e.value("error", "").find("previous-configuration not found for extension") !=
                         std::string::npos;
  }
  EXPECT_TRUE(named) << second.out;
}

// Two extensions, the first of which cannot be deployed (its ConfigMap names
// a namespace that does not exist) nor judged (its Deployment never came to
// be). Off, it stops both stages before the second; on, the second is
// deployed and judged. Either way the runs end with 1.
class IsolationTest : public UpdateRunsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IsolationTest, AFailingExtensionStopsTheLaterOnesUnlessIsolated) {
  const bool isolate = GetParam();
  const std::vector<std::string> env =
      isolate ? std::vector<std::string>{"QUILLON_ISOLATE_FAILURES=true"}
              : std::vector<std::string>{};
  ASSERT_NO_FATAL_FAILURE(CreateExtension(ExtensionBody(
      "a-broken", "1.0.0",
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n  namespace: no-such-namespace\n"
      "---\napiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: a-web\nspec:\n"
      "  selector:\n    matchLabels: {app: a}\n  template:\n    metadata:\n"
      "      labels: {app: a}\n    spec:\n      containers:\n      - {name: a, image: a}\n")));
  ASSERT_NO_FATAL_FAILURE(
      CreateExtension(ExtensionBody("b-healthy", "1.0.0", Objects("1.0.0", 0, {}))));

  const Outcome first = Run(env);
  EXPECT_EQ(first.status, 1) << first.out;
  bool reported = false;
  for (const json& e : LogEntries(first.out)) {
    reported = reported || (e.value("msg", "") == "failed processing extension" &&
                            e["extension"] == "a-broken");
  }
  EXPECT_TRUE(reported) << first.out;
  EXPECT_EQ(Events("a-broken", "Warning", "DeployFailed").size(), 1u);
  ASSERT_EQ(Exists(DeploymentPath("web")), isolate) << first.out;

  if (isolate) {
    ASSERT_TRUE(testing_support::SettleDeployment(ns(), "web", Health::kHealthy));
  }
  const Outcome second = Run(env);
  EXPECT_EQ(second.status, 1) << second.out;
  // Off, b-healthy was never deployed: its state waits for a deploy.
  EXPECT_EQ(Status("b-healthy").value("state", 0), isolate ? 4 : 0) << second.out;
  EXPECT_EQ(Status("a-broken").value("state", 0), 3);
}

INSTANTIATE_TEST_SUITE_P(Setting, IsolationTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "On" : "Off");
                         });

}  // namespace
