// The installation example deploy/overlays/example, rendered as an operator
// renders it: copied beside a copy of deploy/ and put through
// `kubectl kustomize`. The rendered bundle must keep every rule of the
// shipped Role and ClusterRole (a strategic-merge patch of the Role's rules
// would replace them all, and the program would lose its own rights), grant
// the kinds the example adds, and carry the example's namespace, image and
// the program's own pull secret.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/deploy_identity.h"
#include "yaml/yaml.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing_support::DeployDocs;

// What the example sets; the test fails when the file and this disagree.
constexpr char kNamespace[] = "platform-extensions";
constexpr char kImage[] = "registry.example.internal/platform/quillon-workload:0.1.0";
constexpr char kPullSecret[] = "corva-imagepull-secret";

// One verb on one resource, as a rule without resourceNames grants it.
struct Grant {
  const char* group;
  const char* resource;
};
const Grant kAdded[] = {{"", "services"}, {"apps", "statefulsets"}, {"apps", "daemonsets"}};
const char* const kWriteVerbs[] = {"get", "create", "patch", "delete"};

bool Holds(const Json& list, const std::string& value) {
  if (!list.is_array()) return false;
  for (const Json& v : list) {
    if (v == value || v == "*") return true;
  }
  return false;
}

bool Grants(const Json& rules, const Grant& g, const std::string& verb) {
  for (const Json& r : rules) {
    if (r.contains("resourceNames")) continue;
    if (Holds(r["apiGroups"], g.group) && Holds(r["resources"], g.resource) &&
        Holds(r["verbs"], verb)) {
      return true;
    }
  }
  return false;
}

// Runs `kubectl kustomize DIR` into `out` (its standard output and error);
// true when it exits 0.
bool Kustomize(const fs::path& dir, std::string& out) {
  const std::string cmd = "kubectl kustomize " + dir.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

class OverlayExampleTest : public testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::path(testing::TempDir()) / ("overlay_" + std::to_string(getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
    const fs::path deploy = fs::path(QUILLON_SOURCE_DIR) / "deploy";
    fs::copy(deploy, work_ / "deploy", fs::copy_options::recursive);
    fs::remove_all(work_ / "deploy" / "overlays");
    fs::copy(deploy / "overlays" / "example", work_ / "my-cluster", fs::copy_options::recursive);
    std::string text;
    ASSERT_TRUE(Kustomize(work_ / "my-cluster", text)) << "kubectl kustomize: " << text;
    auto docs = yaml::ToJsonAll(text);
    ASSERT_TRUE(docs.has_value());
    for (Json& d : *docs) {
      if (d.is_object()) rendered_.push_back(std::move(d));
    }
    ASSERT_FALSE(rendered_.empty());
  }
  void TearDown() override { fs::remove_all(work_); }

  // The rendered object of this kind and name; null when there is none.
  Json Rendered(const std::string& kind, const std::string& name) const {
    for (const Json& d : rendered_) {
      if (d["kind"] == kind && d["metadata"]["name"] == name) return d;
    }
    ADD_FAILURE() << "the rendered bundle has no " << kind << " " << name;
    return Json();
  }

  fs::path work_;
  std::vector<Json> rendered_;
};

TEST_F(OverlayExampleTest, KeepsEveryShippedRuleAndGrantsTheAddedKinds) {
  for (const Json& shipped : DeployDocs("rbac.yaml")) {
    const std::string kind = shipped["kind"];
    if (kind != "Role" && kind != "ClusterRole") continue;
    const Json out = Rendered(kind, shipped["metadata"]["name"]);
    ASSERT_TRUE(out.contains("rules")) << kind;
    for (const Json& rule : shipped["rules"]) {
      bool kept = false;
      for (const Json& r : out["rules"]) kept = kept || r == rule;
      EXPECT_TRUE(kept) << kind << " lost its rule " << rule.dump();
    }
    if (kind != "Role") continue;
    for (const Grant& g : kAdded) {
      for (const char* verb : kWriteVerbs) {
        EXPECT_TRUE(Grants(out["rules"], g, verb))
            << "not granted: " << verb << " " << g.resource << " (group \"" << g.group << "\")";
      }
    }
  }
}

TEST_F(OverlayExampleTest, NamespaceImageAndPullSecret) {
  for (const Json& d : rendered_) {
    const Json& meta = d["metadata"];
    const std::string what = d["kind"].get<std::string>() + " " + meta.value("name", "");
    if (d["kind"] == "Namespace") {
      EXPECT_EQ(meta["name"], kNamespace) << what;
    } else if (meta.contains("namespace")) {
      EXPECT_EQ(meta["namespace"], kNamespace) << what;
    }
    for (const Json& s : d.value("subjects", Json::array())) {
      if (s["kind"] == "ServiceAccount") {
        EXPECT_EQ(s["namespace"], kNamespace) << what;
      }
    }
  }
  const Json cron = Rendered("CronJob", "quillon-workload");
  const Json& pod = cron["spec"]["jobTemplate"]["spec"]["template"]["spec"];
  EXPECT_EQ(pod["containers"][0]["image"], kImage);
  const Json sa = Rendered("ServiceAccount", pod.value("serviceAccountName", ""));
  const Json want = Json::array({Json::object({{"name", kPullSecret}})});
  EXPECT_EQ(sa.value("imagePullSecrets", Json::array()), want);
}

}  // namespace
