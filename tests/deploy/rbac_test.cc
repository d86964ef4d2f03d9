// deploy/ against the real API server, with RBAC enforced: the resource
// definitions, the service account with its Role and ClusterRole and the
// CronJob are installed as they stand, and the built quillon-workload runs
// whole passes with a token of that service account, as its CronJob's pod
// does. Every stage succeeds with exactly that RBAC; and each verb of each
// rule, taken away on its own, makes the pass that needs it fail with a
// forbidden error naming that verb and resource. The table kNeeds says which
// pass and stage need which verb, and is checked against deploy/rbac.yaml in
// both directions: a rule no stage needs has no place in deploy/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/process.h"
#include "testing/controlplane.h"
#include "testing/deploy_identity.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing_support::Eventually;
using testing_support::RawRequest;
using testing_support::RawResponse;

constexpr char kDomain[] = QUILLON_SYSTEM_DOMAIN;
constexpr char kGroup[] = "clusters.quillon.dev";
constexpr char kName[] = "quillon-workload";
const std::string kExtensionsPath = std::string("/apis/") + kGroup + "/v1alpha1";

// The passes of the scenario below that first need a verb: the first, the
// update to version 2, or the second of two passes that each put back a
// ConfigMap changed by hand (the same event twice).
enum class Pass { kFirst, kUpdate, kRepeat };

// One verb of one rule, the pass that first needs it and the log entry that
// names its refusal: the run's error for the stage, or (for reading the own
// namespace, which a run only warns about, and for an event, which it logs at
// debug level) that entry.
struct Need {
  const char* group;
  const char* resource;
  const char* verb;
  Pass pass;
  const char* entry;
};

constexpr char kSetUp[] = "failed to get image pull config";
constexpr char kJobs[] = "failed to clean previous jobs";
constexpr char kExtensions[] = "failed to reconcile extensions";
constexpr char kStatus[] = "failed to reconcile extension's status";
// A refused write of an extension's record, when its installer writes the
// configuration annotations (so that no update needs the record): a warning.
constexpr char kRecordNotKept[] = "deployed-configuration record not kept";
// A refused list of the ownership records: a warning, and the pass reads
// them one by one (as a role from before the lists allowed; deploy/'s own
// does not, so its extension stage then fails).
constexpr char kRecordsNotListed[] = "ownership records not listed: each is read on its own";

const Need kNeeds[] = {
    // Set-up: the image pull secret; also the extensions' records.
    {"", "secrets", "get", Pass::kFirst, kSetUp},
    // The deployed-configuration records: created by the first pass ("app"
    // has no installer annotations, so it needs its record), patched when
    // the update changes one ("app" then has an installer's annotations).
    {"", "secrets", "create", Pass::kFirst, kExtensions},
    {"", "secrets", "patch", Pass::kUpdate, kRecordNotKept},
    // Job cleaning: the CronJob, a finished Job of it and that Job's Pod.
    {"batch", "cronjobs", "get", Pass::kFirst, kJobs},
    {"batch", "jobs", "list", Pass::kFirst, kJobs},
    {"batch", "jobs", "delete", Pass::kFirst, kJobs},
    {"", "pods", "list", Pass::kFirst, kJobs},
    {"", "pods", "delete", Pass::kFirst, kJobs},
    {"", "pods", "get", Pass::kFirst, kJobs},  // the run's own pod, for its Job
    // Extension stage: the extensions, their owners and integration records.
    {kGroup, "extensions", "list", Pass::kFirst, kExtensions},
    {kGroup, "extensions", "update", Pass::kFirst, kExtensions},  // owner reference
    {kGroup, "extensions", "get", Pass::kFirst, kExtensions},     // migration mark
    // The ownership records of the namespace, listed once per pass; without
    // a list the pass warns and reads them one by one (as a role from before
    // the lists allowed).
    {kGroup, "extensionresourceowners", "list", Pass::kFirst, kRecordsNotListed},
    {kGroup, "extensionresourceowners", "create", Pass::kFirst, kExtensions},
    // Moving the record an earlier release kept on "app"'s owner.
    {kGroup, "extensionresourceowners", "patch", Pass::kFirst, kExtensions},
    {kGroup, "extensionintegrations", "list", Pass::kFirst, kRecordsNotListed},
    {kGroup, "extensionintegrations", "create", Pass::kFirst, kExtensions},
    // "pkg"'s integration, made by its installer without the owner reference.
    {kGroup, "extensionintegrations", "update", Pass::kFirst, kExtensions},
    // Status stage.
    {kGroup, "extensions/status", "update", Pass::kFirst, kStatus},
    // The kinds the sample extensions deploy: created in the first pass,
    // three-way applied and pruned when the version changes.
    {"", "serviceaccounts", "get", Pass::kFirst, kExtensions},
    {"", "serviceaccounts", "create", Pass::kFirst, kExtensions},
    {"", "serviceaccounts", "patch", Pass::kUpdate, kExtensions},
    {"", "serviceaccounts", "delete", Pass::kUpdate, kExtensions},
    {"", "configmaps", "get", Pass::kFirst, kExtensions},
    {"", "configmaps", "create", Pass::kFirst, kExtensions},
    {"", "configmaps", "patch", Pass::kUpdate, kExtensions},
    {"", "configmaps", "delete", Pass::kUpdate, kExtensions},
    {"apps", "deployments", "get", Pass::kFirst, kExtensions},  // also health, status stage
    {"apps", "deployments", "create", Pass::kFirst, kExtensions},
    {"apps", "deployments", "patch", Pass::kUpdate, kExtensions},
    {"apps", "deployments", "delete", Pass::kUpdate, kExtensions},
    // The own namespace named in an extension's manifests: its extension
    // owner reference and labels are removed. A refused read is only warned
    // about (the namespace then keeps them); a refused write fails the stage.
    {"", "namespaces", "get", Pass::kUpdate, "namespace get failed, ignoring for now"},
    {"", "namespaces", "patch", Pass::kUpdate, kExtensions},
    // Events on the extensions: the first pass creates objects and moves
    // the state; an event recorded once more is read and counted. A refused
    // event is logged and fails nothing.
    {"", "events", "create", Pass::kFirst, "failed to record event"},
    {"", "events", "get", Pass::kRepeat, "failed to record event"},
    {"", "events", "patch", Pass::kRepeat, "failed to record event"},
};

std::string NeedName(const Need& n) {
  std::string s = std::string(n.resource) + "_" + n.verb;
  for (char& c : s) {
    if (c == '/') c = '_';
  }
  return s;
}

void PrintTo(const Need& n, std::ostream* os) { *os << NeedName(n); }

using testing_support::DeployDocs;

Json DeployObject(const std::string& file, const std::string& kind) {
  for (Json& d : DeployDocs(file)) {
    if (d.value("kind", "") == kind) return d;
  }
  ADD_FAILURE() << "no " << kind << " in deploy/" << file;
  return Json::object();
}

// Every (group, resource, verb) that deploy/rbac.yaml grants.
std::set<std::tuple<std::string, std::string, std::string>> Granted() {
  std::set<std::tuple<std::string, std::string, std::string>> out;
  for (const Json& d : DeployDocs("rbac.yaml")) {
    if (d["kind"] != "Role" && d["kind"] != "ClusterRole") continue;
    for (const Json& rule : d["rules"]) {
      for (const Json& g : rule["apiGroups"]) {
        for (const Json& r : rule["resources"]) {
          for (const Json& v : rule["verbs"]) {
            out.insert({g.get<std::string>(), r.get<std::string>(), v.get<std::string>()});
          }
        }
      }
    }
  }
  return out;
}

// `rules` without `verb` on `resource` of `group`; the rule's other
// resources and verbs stay granted.
Json Without(const Json& rules, const std::string& group, const std::string& resource,
             const std::string& verb) {
  Json out = Json::array();
  for (const Json& rule : rules) {
    const auto has = [](const Json& list, const std::string& s) {
      return std::find(list.begin(), list.end(), Json(s)) != list.end();
    };
    if (!has(rule["apiGroups"], group) || !has(rule["resources"], resource) ||
        !has(rule["verbs"], verb)) {
      out.push_back(rule);
      continue;
    }
    Json others = rule;
    others["resources"] = Json::array();
    for (const Json& r : rule["resources"]) {
      if (r != resource) others["resources"].push_back(r);
    }
    if (!others["resources"].empty()) out.push_back(others);
    Json narrowed = rule;
    narrowed["resources"] = Json::array({resource});
    narrowed["verbs"] = Json::array();
    for (const Json& v : rule["verbs"]) {
      if (v != verb) narrowed["verbs"].push_back(v);
    }
    if (!narrowed["verbs"].empty()) out.push_back(narrowed);
  }
  return out;
}

std::vector<Json> Entries(const std::string& out) {
  std::vector<Json> entries;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Json e = Json::parse(line, nullptr, false);
    if (e.is_object()) entries.push_back(std::move(e));
  }
  return entries;
}

// The sample extensions. "app" deploys two of each kind in its first version;
// the second names the own namespace, keeps one of each (changed) and drops
// the other; the third adds a Deployment that never becomes available, which
// the status machine rolls back. "pkg" deploys one ConfigMap that the
// packaging tool stowd already manages, so the extension is marked migrated.
std::string Deployment(const std::string& name, int replicas, const std::string& extra = "") {
  return "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: " + name +
         "}\nspec:\n  replicas: " + std::to_string(replicas) + "\n" + extra +
         "  selector: {matchLabels: {app: " + name +
         "}}\n  template:\n    metadata: {labels: {app: " + name +
         "}}\n    spec:\n      containers: [{name: main, image: \"{{ .ImageRegistry }}/" + name +
         ":1\"}]\n";
}
const std::string kAppV1 =
    "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: app}\n---\n"
    "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: app-old}\n---\n"
    "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: app}\ndata: {release: \"1\"}\n---\n"
    "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: app-old}\ndata: {release: \"1\"}\n---\n" +
    Deployment("app", 0) + "---\n" + Deployment("app-old", 0);
const std::string kAppV2 =
    "apiVersion: v1\nkind: Namespace\nmetadata: {name: \"{{ .Namespace }}\"}\n---\n"
    "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: app}\n---\n"
    "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: app}\ndata: {release: \"2\"}\n---\n" +
    Deployment("app", 0);
const std::string kAppV3 =
    Deployment("app-broken", 1, "  progressDeadlineSeconds: 1\n") + "---\n" + kAppV2;
const std::string kPkg = "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: pkg}\ndata: {a: b}\n";

class DeployTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    if (std::string(kDomain) != "quillon.dev") {
      GTEST_SKIP() << "deploy/ is written for the system domain quillon.dev";
    }
    dir_ = fs::temp_directory_path() / ("quillon-rbac-" + std::to_string(getpid()) + "-" + ns());
    fs::create_directories(dir_);
    cluster_name_ = std::string(kName) + "-" + ns();
  }

  void TearDown() override {
    // A set-up that stopped (or was skipped) before naming anything leaves
    // nothing to remove; with an empty name the deletes would address every
    // cluster role and binding of the server.
    if (!cluster_name_.empty()) {
      RawRequest("DELETE",
                 "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings/" + cluster_name_);
      RawRequest("DELETE", "/apis/rbac.authorization.k8s.io/v1/clusterroles/" + cluster_name_);
      RawRequest("DELETE",
                 kExtensionsPath +
                     "/extensionresourceowners?labelSelector=corva-extension-namespace%3D" + ns());
      fs::remove_all(dir_);
    }
    ControlPlaneTest::TearDown();
  }

  static Json Must(const RawResponse& r, const std::string& what) {
    EXPECT_TRUE(r.status >= 200 && r.status < 300) << what << ": " << r.status << " " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  // deploy/ into this test's namespace, the Role and ClusterRole rules as
  // given (deploy/'s own when absent). Cluster-scoped names get the namespace
  // as a suffix, so that tests do not share them.
  void Install(Json role_rules = nullptr, Json cluster_rules = nullptr) {
    for (const Json& crd : DeployDocs("crds/clusters.quillon.dev.yaml")) {
      testing_support::InstallCRD(crd);
    }
    const std::string rbac = "/apis/rbac.authorization.k8s.io/v1";
    const std::string nsp = "/namespaces/" + ns();
    for (Json d : DeployDocs("rbac.yaml")) {
      const std::string kind = d["kind"];
      if (d["metadata"].contains("namespace")) d["metadata"]["namespace"] = ns();
      if (d.contains("subjects")) {
        for (Json& s : d["subjects"]) s["namespace"] = ns();
      }
      if (kind == "ServiceAccount") {
        Must(RawRequest("POST", "/api/v1" + nsp + "/serviceaccounts", d.dump()), kind);
      } else if (kind == "Role") {
        if (!role_rules.is_null()) d["rules"] = role_rules;
        Must(RawRequest("POST", rbac + nsp + "/roles", d.dump()), kind);
      } else if (kind == "RoleBinding") {
        Must(RawRequest("POST", rbac + nsp + "/rolebindings", d.dump()), kind);
      } else if (kind == "ClusterRole") {
        d["metadata"]["name"] = cluster_name_;
        if (!cluster_rules.is_null()) d["rules"] = cluster_rules;
        Must(RawRequest("POST", rbac + "/clusterroles", d.dump()), kind);
      } else if (kind == "ClusterRoleBinding") {
        d["metadata"]["name"] = cluster_name_;
        d["roleRef"]["name"] = cluster_name_;
        Must(RawRequest("POST", rbac + "/clusterrolebindings", d.dump()), kind);
      } else {
        ADD_FAILURE() << "deploy/rbac.yaml holds an unexpected " << kind;
      }
    }
    // The CronJob as deploy/ has it, in the version this server serves it
    // (batch/v1 from 1.21 on, batch/v1beta1 before), suspended: the runs of
    // this test are the ones it starts itself.
    Json cron = DeployObject("cronjob.yaml", "CronJob");
    EXPECT_EQ(cron["apiVersion"], "batch/v1");
    cron["apiVersion"] = ServesCronJobV1() ? "batch/v1" : "batch/v1beta1";
    cron["metadata"]["namespace"] = ns();
    cron["spec"]["suspend"] = true;
    cronjob_ = Must(
        RawRequest("POST", "/apis/" + cron["apiVersion"].get<std::string>() + nsp + "/cronjobs",
                   cron.dump()),
        "CronJob");
    // The authorizer works from a cache of the RBAC objects: wait until it
    // grants the service account a verb of each role.
    const Json role =
        role_rules.is_null() ? DeployObject("rbac.yaml", "Role")["rules"] : role_rules;
    const Json cluster =
        cluster_rules.is_null() ? DeployObject("rbac.yaml", "ClusterRole")["rules"] : cluster_rules;
    for (const Json* rules : {&role, &cluster}) {
      if (rules->empty()) continue;
      const Json& r = (*rules)[0];
      const std::string name =
          r.contains("resourceNames") ? r["resourceNames"][0].get<std::string>() : "";
      ASSERT_TRUE(Eventually([&] {
        return Allowed(r["apiGroups"][0], r["resources"][0], r["verbs"][0],
                       rules == &role ? ns() : "", name);
      })) << r;
    }
  }

  static bool ServesCronJobV1() {
    const Json d = Json::parse(RawRequest("GET", "/apis/batch/v1").body, nullptr, false);
    if (!d.is_object()) return false;
    for (const Json& r : d.value("resources", Json::array())) {
      if (r.value("name", "") == "cronjobs") return true;
    }
    return false;
  }

  std::string User() const { return "system:serviceaccount:" + ns() + ":" + kName; }

  bool Allowed(const std::string& group, const std::string& resource, const std::string& verb,
               const std::string& namespace_, const std::string& name = "") {
    Json attrs = {{"group", group}, {"verb", verb}};
    if (!name.empty()) attrs["name"] = name;
    const auto slash = resource.find('/');
    attrs["resource"] = resource.substr(0, slash);
    if (slash != std::string::npos) attrs["subresource"] = resource.substr(slash + 1);
    if (!namespace_.empty()) attrs["namespace"] = namespace_;
    const Json review = {
        {"apiVersion", "authorization.k8s.io/v1"},
        {"kind", "SubjectAccessReview"},
        {"spec",
         {{"user", User()},
          {"groups",
           {"system:serviceaccounts", "system:serviceaccounts:" + ns(), "system:authenticated"}},
          {"resourceAttributes", attrs}}}};
    const Json r = Json::parse(
        RawRequest("POST", "/apis/authorization.k8s.io/v1/subjectaccessreviews", review.dump())
            .body,
        nullptr, false);
    return At(r, {"status", "allowed"}, false).get<bool>();
  }

  // A kubeconfig holding a token of the service account.
  const std::string& Kubeconfig() {
    if (kubeconfig_.empty()) {
      kubeconfig_ = testing_support::WriteDeployKubeconfig(ns(), (dir_ / "kubeconfig").string());
    }
    return kubeconfig_;
  }

  // One pass of the program, as the CronJob's pod runs it (the pod of the
  // Job the scenario starts by hand, when it has).
  cmd_testing::Outcome RunPass() {
    std::vector<std::string> env = {"HOME=" + dir_.string(), "TZ=UTC0",
                                    "KUBECONFIG=" + Kubeconfig(), "POD_NAMESPACE=" + ns()};
    if (!own_pod_.empty()) env.push_back("POD_NAME=" + own_pod_);
    return cmd_testing::RunProcess({QUILLON_WORKLOAD_BIN, "--log-level=debug"}, env, dir_);
  }

  Json Extension(const std::string& name, const std::string& version,
                 const std::string& objects) const {
    return {
        {"apiVersion", std::string(kGroup) + "/v1alpha1"},
        {"kind", "Extension"},
        {"metadata", {{"name", name}, {"namespace", ns()}}},
        {"spec",
         {{"name", name},
          {"version", version},
          {"objects", objects},
          {"deploymentStrategy", {{"type", "rolling"}, {"extensionLifecycleOwner", "quillon"}}}}}};
  }

  // A field of a JSON value, or `fallback` where the path does not lead.
  static Json At(const Json& v, std::initializer_list<const char*> path, Json fallback) {
    const Json* cur = &v;
    for (const char* key : path) {
      if (!cur->is_object() || !cur->contains(key)) return fallback;
      cur = &(*cur)[key];
    }
    return *cur;
  }

  Json GetExtension(const std::string& name) {
    return Must(RawRequest("GET", kExtensionsPath + "/namespaces/" + ns() + "/extensions/" + name),
                "get extension");
  }

  // A new version, written as an installer writes it: the previous and the
  // new configuration in the two annotations that the rollback swaps.
  void UpdateExtension(const Json& previous, const Json& next) {
    Json live = GetExtension(next["metadata"]["name"]);
    live["spec"] = next["spec"];
    live["metadata"]["annotations"][std::string(kDomain) + "/previous-configuration"] =
        previous.dump();
    // With the line break kubectl ends its copies with: an installer's text,
    // not the program's own.
    live["metadata"]["annotations"][std::string(kDomain) + "/last-applied-configuration"] =
        next.dump() + "\n";
    Must(RawRequest("PUT",
                    kExtensionsPath + "/namespaces/" + ns() + "/extensions/" +
                        next["metadata"]["name"].get<std::string>(),
                    live.dump()),
         "update extension");
  }

  // A Job of the CronJob with the Pod the Job controller made for it; its
  // name and that Pod's.
  std::pair<std::string, std::string> StartJob(const std::string& name) {
    const std::string nsp = "/namespaces/" + ns();
    const Json job = {
        {"apiVersion", "batch/v1"},
        {"kind", "Job"},
        {"metadata",
         {{"name", name},
          {"ownerReferences",
           {{{"apiVersion", cronjob_["apiVersion"]},
             {"kind", "CronJob"},
             {"name", kName},
             {"uid", cronjob_["metadata"]["uid"]},
             {"controller", true}}}}}},
        {"spec",
         {{"template",
           {{"spec",
             {{"restartPolicy", "Never"},
              {"containers",
               {{{"name", "run"}, {"image", "registry.invalid/quillon-workload:0"}}}}}}}}}}};
    const Json created =
        Must(RawRequest("POST", "/apis/batch/v1" + nsp + "/jobs", job.dump()), "job");
    const std::string selector =
        "controller-uid%3D" + created["metadata"]["uid"].get<std::string>();
    std::string pod;
    EXPECT_TRUE(Eventually([&] {
      const Json pods =
          Json::parse(RawRequest("GET", "/api/v1" + nsp + "/pods?labelSelector=" + selector).body,
                      nullptr, false);
      const Json items = At(pods, {"items"}, Json::array());
      if (!items.empty()) pod = items[0]["metadata"]["name"];
      return !pod.empty();
    })) << "the job controller made no pod for "
        << name;
    return {name, pod};
  }

  // What the first pass finds: the pull secret, a finished Job of the
  // CronJob with its Pod, the Job of the pass itself (started by hand, so
  // not listed as active) and the two sample extensions.
  void Scenario() {
    const std::string nsp = "/namespaces/" + ns();
    Must(RawRequest(
             "POST", "/api/v1" + nsp + "/secrets",
             R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"corva-imagepull-secret"},)"
             R"("data":{".dockerconfigjson":"e30="}})"),
         "pull secret");
    const auto [earlier, earlier_pod] = StartJob("quillon-workload-earlier");
    ASSERT_FALSE(earlier_pod.empty());
    // No kubelet runs its pod: the Job is marked finished as the Job
    // controller would mark it.
    const std::string now = "2024-01-01T00:00:00Z";
    const Json complete = {{"status",
                            {{"startTime", now},
                             {"completionTime", now},
                             {"succeeded", 1},
                             {"conditions", Json::array({{{"type", "Complete"},
                                                          {"status", "True"},
                                                          {"lastProbeTime", now},
                                                          {"lastTransitionTime", now}}})}}}};
    // The Job controller writes the status of the Job it started (active)
    // from its own copy, over whatever came in between: the finished status
    // goes in once the controller has written its own, and is read back.
    const std::string job_path = "/apis/batch/v1" + nsp + "/jobs/" + earlier;
    ASSERT_TRUE(Eventually([&] {
      const Json live = Json::parse(RawRequest("GET", job_path).body, nullptr, false);
      return live.is_object() && live["status"].value("active", 0) > 0;
    })) << "the Job controller never counted the Job's pod";
    ASSERT_TRUE(Eventually([&] {
      Must(RawRequest("PATCH", job_path + "/status", complete.dump(),
                      "application/merge-patch+json"),
           "job finished");
      const Json live = Json::parse(RawRequest("GET", job_path).body, nullptr, false);
      return live.is_object() && live["status"].value("succeeded", 0) == 1;
    })) << "the Job never read as finished";
    own_pod_ = StartJob("quillon-workload-now").second;
    ASSERT_FALSE(own_pod_.empty());
    Must(
        RawRequest(
            "POST", "/api/v1" + nsp + "/configmaps",
            R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"pkg","labels":{"stowd.dev/app":"pkg"}},"data":{"a":"b"}})"),
        "stowd configmap");
    // "app"'s owner record as an earlier release left it, with its record
    // of what it deployed in an annotation: the first pass moves it.
    const Json legacy = {
        {"apiVersion", std::string(kGroup) + "/v1alpha1"},
        {"kind", "ExtensionResourceOwner"},
        {"metadata",
         {{"name", OwnerRecordName("app")},
          {"labels", {{"corva-extension-name", "app"}, {"corva-extension-namespace", ns()}}},
          {"annotations",
           {{std::string(kDomain) + "/deployed-configuration",
             Extension("app", "1.0.0", kAppV1).dump()}}}}}};
    Must(RawRequest("POST", kExtensionsPath + "/extensionresourceowners", legacy.dump()),
         "owner record");
    // "pkg"'s integration as its installer made it, before the program owns it.
    const Json integration = {{"apiVersion", std::string(kGroup) + "/v1alpha1"},
                              {"kind", "ExtensionIntegration"},
                              {"metadata", {{"name", "pkg"}}}};
    Must(RawRequest("POST", kExtensionsPath + nsp + "/extensionintegrations", integration.dump()),
         "integration");
    for (const Json& e : {Extension("app", "1.0.0", kAppV1), Extension("pkg", "1.0.0", kPkg)}) {
      Must(RawRequest("POST", kExtensionsPath + nsp + "/extensions", e.dump()), "extension");
    }
  }

  // "<namespace>-<FNV-1a 64 of the name>", as the program names owners.
  std::string OwnerRecordName(const std::string& name) const {
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : name) {
      hash ^= c;
      hash *= 1099511628211ULL;
    }
    return ns() + "-" + std::to_string(hash);
  }

  // Between the first and the update pass: version 2 of "app", and the own
  // namespace carrying the extension's owner reference and labels, as an
  // earlier version that deployed it would have left it.
  void ToVersion2() {
    const Json app = GetExtension("app");
    const Json owners = At(app, {"metadata", "ownerReferences"}, Json::array());
    ASSERT_FALSE(owners.empty()) << app;
    const Json& owner = owners[0];
    Json live = Must(RawRequest("GET", "/api/v1/namespaces/" + ns()), "namespace");
    live["metadata"]["ownerReferences"] = Json::array({{{"apiVersion", owner["apiVersion"]},
                                                        {"kind", owner["kind"]},
                                                        {"name", owner["name"]},
                                                        {"uid", owner["uid"]}}});
    live["metadata"]["labels"]["corva-extension-name"] = "app";
    live["metadata"]["labels"]["corva-extension-version"] = "1.0.0";
    Must(RawRequest("PUT", "/api/v1/namespaces/" + ns(), live.dump()), "namespace");
    UpdateExtension(Extension("app", "1.0.0", kAppV1), Extension("app", "2.0.0", kAppV2));
  }

  // Changes the ConfigMap "app" as someone with kubectl edit would.
  void ChangeByHand() {
    Must(RawRequest("PATCH", "/api/v1/namespaces/" + ns() + "/configmaps/app",
                    R"({"data":{"release":"by hand"}})", "application/merge-patch+json"),
         "configmap by hand");
  }

  fs::path dir_;
  std::string cluster_name_;
  std::string kubeconfig_;
  std::string own_pod_;
  Json cronjob_;
};

// deploy/rbac.yaml and kNeeds list the same verbs: nothing granted that no
// stage needs, nothing needed that is not granted.
TEST(DeployRbacTable, EveryGrantedVerbIsNeededAndEveryNeedIsGranted) {
  auto granted = Granted();
  for (const Need& n : kNeeds) {
    EXPECT_EQ(granted.erase({n.group, n.resource, n.verb}), 1u)
        << n.resource << " " << n.verb << " is in the table but not granted by deploy/rbac.yaml";
  }
  for (const auto& [g, r, v] : granted) {
    ADD_FAILURE() << "deploy/rbac.yaml grants " << v << " on " << r << " (group \"" << g
                  << "\"), which no stage is shown to need";
  }
}

using DeployRbacTest = DeployTest;

// The whole course of an extension with exactly deploy/'s RBAC: created,
// updated (objects patched, dropped ones deleted, the own namespace
// cleaned), then a broken version rolled back. Every pass ends with 0.
TEST_F(DeployRbacTest, EveryStageSucceedsWithTheServiceAccountOfDeploy) {
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_NO_FATAL_FAILURE(Scenario());
  // A pass that did its work: status 0, no stage failed, nothing refused.
  // (Error lines of the health evaluation, such as "deployment is
  // unhealthy", are findings, not failures.)
  const auto check = [&](const cmd_testing::Outcome& o, const std::string& what) {
    EXPECT_EQ(o.status, 0) << what << "\n" << o.out;
    EXPECT_EQ(o.err, "") << what;
    EXPECT_EQ(o.out.find("forbidden"), std::string::npos) << what << "\n" << o.out;
    for (const Json& e : Entries(o.out)) {
      const std::string msg = e.value("msg", "");
      for (const char* failed : {kSetUp, kJobs, kExtensions, kStatus}) {
        EXPECT_NE(msg, failed) << what << ": " << e.dump();
      }
    }
  };
  const auto pass = [&](const std::string& what) {
    cmd_testing::Outcome o = RunPass();
    check(o, what);
    return o;
  };
  const cmd_testing::Outcome first = pass("first pass");
  ASSERT_EQ(first.status, 0) << first.out;
  // The finished Job is collected; the pass's own Job, not listed as
  // active, stays.
  const std::string jobs = "/apis/batch/v1/namespaces/" + ns() + "/jobs/";
  EXPECT_TRUE(Eventually(
      [&] { return RawRequest("GET", jobs + "quillon-workload-earlier").status == 404; }));
  EXPECT_EQ(RawRequest("GET", jobs + "quillon-workload-now").status, 200);
  // The pass recorded its events on the extension it deployed.
  const Json events =
      Json::parse(RawRequest("GET", "/api/v1/namespaces/" + ns() +
                                        "/events?fieldSelector=involvedObject.kind%3DExtension,"
                                        "involvedObject.name%3Dapp")
                      .body,
                  nullptr, false);
  EXPECT_FALSE(At(events, {"items"}, Json::array()).empty()) << events;
  // The record moved off the cluster-scoped owner into its Secret.
  const Json owner = Must(
      RawRequest("GET", kExtensionsPath + "/extensionresourceowners/" + OwnerRecordName("app")),
      "owner record");
  EXPECT_FALSE(At(owner, {"metadata", "annotations"}, Json::object())
                   .contains(std::string(kDomain) + "/deployed-configuration"))
      << owner;
  EXPECT_EQ(
      RawRequest("GET", "/api/v1/namespaces/" + ns() + "/secrets/quillon-deployed-app").status,
      200);
  const Json annotations = At(GetExtension("pkg"), {"metadata", "annotations"}, Json::object());
  EXPECT_EQ(annotations.value(std::string(kDomain) + "/migrated-to-package", ""), "true");

  // The same event twice: counted on its first object.
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(ChangeByHand());
    ASSERT_EQ(pass("a change by hand put back").status, 0);
  }
  bool counted = false;
  for (const Json& e :
       At(Json::parse(RawRequest("GET", "/api/v1/namespaces/" + ns() +
                                            "/events?fieldSelector=involvedObject.name%3Dapp")
                          .body,
                      nullptr, false),
          {"items"}, Json::array())) {
    counted = counted || (e.value("reason", "") == "Applied" && e.value("count", 0) == 2);
  }
  EXPECT_TRUE(counted) << "no Applied event counted twice";

  ASSERT_NO_FATAL_FAILURE(ToVersion2());
  ASSERT_EQ(pass("update pass").status, 0);
  EXPECT_EQ(RawRequest("GET", "/api/v1/namespaces/" + ns() + "/configmaps/app-old").status, 404);

  // The Deployment "app" has no replicas, so the deployment controller
  // reports it available; passes carry the extension to processed.
  const auto state = [&] { return At(GetExtension("app"), {"status", "state"}, 0).get<int>(); };
  for (int i = 0; i < 5 && state() != 4; ++i) ASSERT_EQ(pass("until processed").status, 0);
  ASSERT_EQ(state(), 4) << GetExtension("app");

  // Version 3 adds a Deployment whose progress deadline passes: the status
  // machine rolls the extension back to version 2, and the pass after that
  // deploys version 2 again.
  UpdateExtension(Extension("app", "2.0.0", kAppV2), Extension("app", "3.0.0", kAppV3));
  ASSERT_EQ(pass("broken version").status, 0);
  ASSERT_TRUE(Eventually([&] {
    const Json d = Json::parse(
        RawRequest("GET", "/apis/apps/v1/namespaces/" + ns() + "/deployments/app-broken").body,
        nullptr, false);
    for (const Json& c : At(d, {"status", "conditions"}, Json::array())) {
      if (c["type"] == "Progressing" && c["status"] == "False") return true;
    }
    return false;
  })) << "the deployment controller never reported the missed deadline";
  ASSERT_EQ(pass("rollback").status, 0);
  EXPECT_EQ(GetExtension("app")["spec"]["version"], "2.0.0");
  EXPECT_EQ(state(), 1);  // rolling back
  ASSERT_EQ(pass("after rollback").status, 0);
  EXPECT_EQ(
      RawRequest("GET", "/apis/apps/v1/namespaces/" + ns() + "/deployments/app-broken").status,
      404);
  // The pass restamped Deployment "app"; until the deployment controller has
  // observed that generation its conditions decide nothing and the extension
  // stays rolling back. Once it has, the next pass finds it healthy.
  if (state() == 1) {
    ASSERT_TRUE(Eventually([&] {
      const Json d = Json::parse(
          RawRequest("GET", "/apis/apps/v1/namespaces/" + ns() + "/deployments/app").body, nullptr,
          false);
      return At(d, {"status", "observedGeneration"}, 0) == At(d, {"metadata", "generation"}, -1);
    }));
    ASSERT_EQ(pass("after the controller observed the restored deployment").status, 0);
  }
  EXPECT_EQ(state(), 2) << GetExtension("app");  // rolled back
}

class DeployRbacRuleTest : public DeployTest, public ::testing::WithParamInterface<Need> {};

// Without this one verb, the pass that needs it is refused, and the refusal
// names the verb and the resource.
TEST_P(DeployRbacRuleTest, WithoutTheVerbItsStageIsRefused) {
  const Need& need = GetParam();
  const Json role =
      Without(DeployObject("rbac.yaml", "Role")["rules"], need.group, need.resource, need.verb);
  const Json cluster = Without(DeployObject("rbac.yaml", "ClusterRole")["rules"], need.group,
                               need.resource, need.verb);
  ASSERT_NO_FATAL_FAILURE(Install(role, cluster));
  const std::string name = std::string(need.resource) == "secrets"    ? "corva-imagepull-secret"
                           : std::string(need.resource) == "cronjobs" ? kName
                                                                      : "";
  ASSERT_FALSE(Allowed(need.group, need.resource, need.verb, ns(), name))
      << "the verb is still granted";
  ASSERT_NO_FATAL_FAILURE(Scenario());

  cmd_testing::Outcome o = RunPass();
  if (need.pass == Pass::kUpdate) {
    ASSERT_EQ(o.status, 0) << "the first pass needs no " << need.verb << " on " << need.resource
                           << "\n"
                           << o.out;
    ASSERT_NO_FATAL_FAILURE(ToVersion2());
    o = RunPass();
  }
  if (need.pass == Pass::kRepeat) {
    // The same change by hand twice: each pass puts it back and records
    // the same Applied event.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(o.status, 0) << o.out;
      EXPECT_EQ(o.out.find("failed to record event"), std::string::npos)
          << "a pass before the repeat needs no " << need.verb << " on " << need.resource << "\n"
          << o.out;
      ASSERT_NO_FATAL_FAILURE(ChangeByHand());
      o = RunPass();
    }
  }
  const std::string refusal =
      std::string("cannot ") + need.verb + " resource \"" + need.resource + "\"";
  bool named = false;
  for (const Json& e : Entries(o.out)) {
    if (e.value("msg", "").find(need.entry) == std::string::npos) continue;
    const std::string error = e.value("error", "");
    if (error.find("forbidden") != std::string::npos && error.find(refusal) != std::string::npos) {
      named = true;
    }
  }
  EXPECT_TRUE(named) << "no entry \"" << need.entry << "\" naming the refusal (" << refusal
                     << "):\n"
                     << o.out;
  // Without the lists the pass reads the records one by one, which needs a
  // right deploy/ does not grant: the extension stage fails after the warning.
  if (std::string(need.entry) == kSetUp || std::string(need.entry) == kJobs ||
      std::string(need.entry) == kExtensions || std::string(need.entry) == kStatus ||
      std::string(need.entry) == kRecordsNotListed) {
    EXPECT_EQ(o.status, 1) << o.out;
  } else {
    EXPECT_EQ(o.status, 0) << "a refused read of the own namespace, or a refused event, is only "
                              "logged\n"
                           << o.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Needs, DeployRbacRuleTest, ::testing::ValuesIn(kNeeds),
                         [](const ::testing::TestParamInfo<Need>& info) {
                           return NeedName(info.param);
                         });

}  // namespace
