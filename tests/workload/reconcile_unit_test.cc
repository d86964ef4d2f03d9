// The reconcilers' offline logic: the Extension decoder, the ownership test,
// the active-Job test and the health verdict over Deployments served by a
// small fake reader (the behaviour against a real API server is tested in
// reconcilers_test.cc).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "kube/builtin_types.h"
#include "kube/errors.h"
#include "reconcile_support.h"
#include "testing/scoped_env.h"
#include "testing/unserved_object_client.h"
#include "workload/extension_conditions.h"
#include "workload/extension_handler.h"
#include "workload/extension_health.h"
#include "workload/jobgc.h"
#include "workload/namespace.h"

namespace workload {
namespace {

using testing_support::ScopedEnv;
using workload_testing::CapturedLog;
using workload_testing::DeploymentYaml;
using workload_testing::MakeExtension;
using Json = nlohmann::json;

// Every row is decoded on its own and only success or failure is compared; the values of a decoded
// object are checked after the loop. The rows fix what a text must have: a JSON object with a
// non-empty kind. A missing apiVersion is accepted, while a number where a string belongs
// ("version":2) fails the whole decode instead of leaving the field empty.
TEST(EncodeExtensionTest, DecodesOneJsonObjectThatNamesItsKind) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"kind and no apiVersion", R"({"kind":"Extension","spec":{"version":"2"}})", true},
      {"unknown keys are ignored", R"({"kind":"Extension","extra":1,"spec":{"Version":"x"}})",
       true},
      {"no kind", R"({"apiVersion":"clusters.quillon.dev/v1alpha1","spec":{"version":"2"}})",
       false},
      {"empty kind", R"({"kind":"","spec":{}})", false},
      {"YAML", "kind: Extension\nspec:\n  version: \"2\"\n", false},
      {"a field of the wrong type", R"({"kind":"Extension","spec":{"version":2}})", false},
      {"not an object", R"(["kind","Extension"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodeExtension(c.text);
    // The error is read only when there is one: a result that holds a value has no error to ask
    // for a message.
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
  }
  // Both spellings of the key are present with different values, the exact one first. A decoder
  // that ignored letter case and let the later key win would yield "3", so the check on
  // Spec.Version below tells the two behaviours apart.
  auto got = EncodeExtension(
      R"({"kind":"Extension","metadata":{"name":"a","annotations":{"k":"v"}},)"
      R"("spec":{"version":"2","Version":"3","objects":"o","deploymentStrategy":{"type":"t"}}})");
  ASSERT_TRUE(got.has_value());
  // Keys match exactly: "Version" is not "version".
  EXPECT_EQ(got->Spec.Version, "2");
  EXPECT_EQ(got->Spec.Objects, "o");
  EXPECT_EQ(got->Spec.DeploymentStrategy.Type, "t");
  EXPECT_EQ(got->GetAnnotations().at("k"), "v");
}

// Two conditions must hold together: the extension lives in the workload's own namespace, and
// either it is named keelson or its owner is exactly "quillon". For keelson the owner does not
// matter ("someone" is owned too), but the namespace still does, as the last row shows.
TEST(IsLifeCycleOwnerQuillonTest, OwnNamespaceAndKeelsonOrTheQuillonOwner) {
  ScopedEnv env;
  // The function compares the extension's namespace with this value, so it has to be set before
  // the loop: rows with namespace "own" match it and those with "other" do not.
  env.Set("POD_NAMESPACE", "own");
  struct Case {
    const char* name;
    std::string ns, ext, owner;
    bool owned;
  } cases[] = {
      {"quillon owner", "own", "a", "quillon", true},
      {"keelson with an empty owner", "own", "keelson", "", true},
      {"keelson with another owner", "own", "keelson", "someone", true},
      {"owner in another letter case", "own", "a", "Quillon", false},
      {"another owner", "own", "a", "corva", false},
      {"another namespace", "other", "a", "quillon", false},
      {"keelson in another namespace", "other", "keelson", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::Extension e = MakeExtension(c.ns, c.ext, "");
    // MakeExtension fills in "quillon" as the owner, so each row must overwrite it. Left alone,
    // the rows with an empty or foreign owner would not test what their names say.
    e.Spec.DeploymentStrategy.ExtensionLifecycleOwner = c.owner;
    auto got = IsLifeCycleOwnerQuillon(&e);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.owned);
  }
  // A null extension is answered with a plain "not owned" and not with an error, so callers see a
  // successful result holding false.
  auto none = IsLifeCycleOwnerQuillon(nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
}

// When the workload cannot tell its own namespace, the answer is an error and not false: a false
// would let a caller skip its own extensions as if they belonged to someone else.
TEST(IsLifeCycleOwnerQuillonTest, UnknownNamespaceIsAnError) {
  // Both sources of the namespace have to be taken away, the file here and the variable below.
  // With just one removed, the other could still supply a namespace on a machine that has it, and
  // the call would succeed.
  ScopedNamespaceFile no_file("/nonexistent/namespace");
  ScopedEnv env;
  env.Set("POD_NAMESPACE", std::nullopt);
  api::Extension e = MakeExtension("own", "a", "");
  auto got = IsLifeCycleOwnerQuillon(&e);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(
      got.error().Message().starts_with("check POD namespace while checking Lifecycle Owner: "))
      << got.error().Message();
}

// The walk over the owned extensions: the first failure ends it unless
// failures are isolated; isolated, every extension is visited and the walk
// fails with each failure named.
TEST(ForEachOwnedExtensionTest, StopsAtTheFirstFailureUnlessIsolated) {
  // All four items pass the ownership test, being in namespace "own" with owner "quillon". A name
  // absent from the visited list therefore means that the walk ended early, not that the item was
  // filtered out.
  ScopedEnv env;
  env.Set("POD_NAMESPACE", "own");
  api::ExtensionList list;
  for (const char* name : {"a", "b", "c", "d"}) {
    list.items.push_back(MakeExtension("own", name, ""));
    list.items.back().Spec.DeploymentStrategy.ExtensionLifecycleOwner = "quillon";
  }
  // The row "off, b fails" also marks d as failing, yet its error names b alone and its visited
  // list ends at b, because the walk never reaches d. With isolation on, one failure is reported
  // in the same words as without it; the leading count appears when there are two.
  struct Case {
    const char* name;
    bool isolate;
    std::set<std::string> failing;
    std::vector<std::string> visited;
    std::string error;  // empty: success
  } cases[] = {
      {"off, none fails", false, {}, {"a", "b", "c", "d"}, ""},
      {"off, b fails", false, {"b", "d"}, {"a", "b"}, "failed to reconcile for extension b: no b"},
      {"on, b fails",
       true,
       {"b"},
       {"a", "b", "c", "d"},
       "failed to reconcile for extension b: no b"},
      {"on, b and d fail",
       true,
       {"b", "d"},
       {"a", "b", "c", "d"},
       "2 extensions failed: failed to reconcile for extension b: no b; "
       "failed to reconcile for extension d: no d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> visited;
    auto got = forEachOwnedExtension(
        list,
        [&](api::Extension& e) -> base::Result<void> {
          // The name is recorded before the failure is decided, so an extension that fails still
          // counts as visited: with b failing and isolation off the list is a, b.
          visited.push_back(e.GetName());
          if (c.failing.contains(e.GetName())) {
            // The failure carries a status error as its payload. That lets the last check see
            // whether the wrapping, and for two failures the joining, keeps the payload, since a
            // message alone could not be classified as a conflict.
            auto conflict = std::make_shared<kube::StatusError>();
            conflict->code = 409;
            conflict->reason = "Conflict";
            // The callback gives just the short text, such as "no b"; the words "failed to
            // reconcile for extension b: " in the expected messages are put in front by the walk.
            return base::Fail(base::Error("no " + e.GetName(), std::move(conflict)));
          }
          return base::Ok();
        },
        c.isolate);
    EXPECT_EQ(visited, c.visited);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      // A row that expects success ends here, as the checks below read the error of a failed
      // result.
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    // Classified by the first failure's payload, through the wrapping.
    EXPECT_TRUE(kube::IsConflict(got.error()));
  }
}

TEST(IsolateFailuresSettingTest, OnlyTrueInAnyCaseTurnsItOn) {
  EXPECT_FALSE(IsolateFailuresSetting(nullptr));
  for (const char* on : {"true", "TRUE", "True"}) EXPECT_TRUE(IsolateFailuresSetting(on)) << on;
  for (const char* off : {"", "false", "1", "yes", " true"}) {
    EXPECT_FALSE(IsolateFailuresSetting(off)) << off;
  }
}

// Names are reused: a Job deleted and created again under the same name gets a new UID, so a match
// by name could take an old reference for the new Job. The references here separate the two, one
// sharing just the UID and one just the name, and a third shows that letter case counts.
TEST(IsActiveJobTest, ComparesTheUidOnly) {
  kube::Job job;
  job.SetName("j");
  job.SetUID("uid-1");
  kube::ObjectReference same_uid;
  same_uid.uid = "uid-1";
  same_uid.name = "other-name";
  kube::ObjectReference same_name;
  same_name.uid = "uid-2";
  same_name.name = "j";
  kube::ObjectReference upper;
  upper.uid = "UID-1";
  // The matching reference stands second, so the whole list has to be searched and a first entry
  // that does not match must not settle the answer.
  EXPECT_TRUE(isActiveJob({same_name, same_uid}, job));
  EXPECT_FALSE(isActiveJob({same_name, upper}, job));
  EXPECT_FALSE(isActiveJob({}, job));
}

// The mapping of a 1.20 server's core and apps kinds (those the tests'
// objects use).
kube::DiscoverySnapshot AppsDiscovery() {
  kube::DiscoverySnapshot s;
  s.groups = {{"", {"v1"}, "v1"}, {"apps", {"v1"}, "v1"}};
  // Every resource is built as a namespaced one. A cluster-scoped kind would need its own setting
  // here before a test's objects could use it.
  auto resource = [](std::string name, std::string kind) {
    kube::APIResource r;
    r.name = std::move(name);
    r.namespaced = true;
    r.kind = std::move(kind);
    r.verbs = {"get"};
    return r;
  };
  // Resources are listed under their group and version, and a kind resolves through this list. A
  // test that puts a new kind in its objects has to add it here first.
  s.resources = {
      {{"", "v1"},
       {resource("configmaps", "ConfigMap"), resource("serviceaccounts", "ServiceAccount")}},
      {{"apps", "v1"},
       {resource("deployments", "Deployment"), resource("statefulsets", "StatefulSet"),
        resource("daemonsets", "DaemonSet"), resource("replicasets", "ReplicaSet")}}};
  return s;
}

// A reader that serves workloads from a map and records what was asked;
// its mapper knows the core and apps kinds.
class FakeReader : public testing_support::UnservedObjectClient {
 public:
  // The key is namespace and name, without the kind, so two workloads of different kinds with the
  // same name would collide. The value is the whole object as JSON, which Get decodes into the
  // caller's object.
  std::map<kube::NamespacedName, Json> deployments;
  // Keys in the order they were asked for, failed reads included. Tests compare this list exactly,
  // so one that reuses a reader clears it between checks.
  std::vector<kube::NamespacedName> gets;
  kube::RESTMapper& RESTMapper() override { return *mapper_; }

  base::Result<void> Get(const kube::NamespacedName& key, kube::Object& obj) override {
    // Recorded before the lookup, so that a read that finds nothing leaves its key as well; the
    // test with the missing Deployment relies on this to see which namespace was tried.
    gets.push_back(key);
    auto it = deployments.find(key);
    if (it == deployments.end()) {
      // A proper not-found status error rather than a plain one, so that kube::IsNotFound still
      // recognises it after the health check has put its own text in front. The resource is given
      // as deployments whatever type the caller passed.
      return base::Fail(kube::NewNotFound({"apps", "deployments"}, key.name));
    }
    return obj.FromJson(it->second);
  }

 private:
  // Owned by the reader: the reference that RESTMapper() hands out is valid as long as the reader
  // lives.
  std::shared_ptr<kube::RESTMapper> mapper_ = kube::NewDiscoveryRESTMapper(AppsDiscovery());
};

// The reason "R" is none of the rollout reasons the health check knows. This matters for
// Progressing: with Available False on an installed version, a True condition with this reason
// gives Unhealthy, while the same condition with ReplicaSetUpdated counts as a rollout under way
// and gives Unknown. Use RolloutCond where the reason should count.
Json Cond(const std::string& type, const std::string& status) {
  return {{"type", type}, {"status", status}, {"reason", "R"}};
}

// The Progressing condition as the deployment controller writes it.
Json RolloutCond(const std::string& status, const std::string& reason) {
  return {{"type", "Progressing"}, {"status", status}, {"reason", reason}};
}

// The defaults describe a Deployment that passes the version check: the stamp "1.0.0" equals the
// version MakeExtension gives by default. An empty version leaves the annotation out, and a zero
// count leaves unavailableReplicas out. No generation is set, and the verdict then goes by the
// conditions; AtGeneration adds the numbers where they matter.
Json DeploymentJson(const std::string& ns, const std::string& name, Json conditions,
                    int unavailable = 0, const std::string& version = "1.0.0") {
  Json d = {{"apiVersion", "apps/v1"},
            {"kind", "Deployment"},
            {"metadata", {{"namespace", ns}, {"name", name}}},
            {"status", {{"conditions", std::move(conditions)}}}};
  if (unavailable) d["status"]["unavailableReplicas"] = unavailable;
  if (!version.empty()) {
    d["metadata"]["annotations"] = {{ExtensionVersionAnnotation(), version}};
  }
  return d;
}

// The time of the health checks.
const base::Time kNow = base::Time(std::chrono::seconds(1800000000));

// These two conditions make a Deployment healthy as long as no replica is unavailable; with
// unavailableReplicas at 1 the same conditions give Unknown.
const Json kHealthy = Json::array({Cond("Available", "True"), Cond("Progressing", "True")});

// The Deployment `d` at `generation`, of which its controller has observed
// `observed`.
Json AtGeneration(Json d, int generation, int observed) {
  // Equal numbers mean that the conditions speak for the current spec. With generation 3 and 2
  // observed they describe an older one, so a Progressing False that would otherwise give
  // Unhealthy gives Unknown.
  d["metadata"]["generation"] = generation;
  d["status"]["observedGeneration"] = observed;
  return d;
}

// One workload that is not healthy is enough to keep the extension from being healthy, in either
// order. The version in the status changes how Available False is read: on a first installation
// the pods may simply not be up yet, so it gives Unknown, while on an installed version it gives
// Unhealthy unless the Progressing reason shows a rollout under way. Progressing False gives
// Unhealthy in both cases, once the controller has observed the spec.
TEST(ExtensionHealthTest, ConditionTable) {
  struct Case {
    const char* name;
    std::vector<Json> deployments;  // d1, d2 in document order
    std::string status_version;     // "" for a first installation
    api::ExtensionHealth want;
  } cases[] = {
      {"no workload, wholly deployed", {}, "", api::EXTN_HEALTH_HEALTHY},
      {"available and progressing",
       {DeploymentJson("ns", "d1", kHealthy)},
       "",
       api::EXTN_HEALTH_HEALTHY},
      {"one unavailable replica",
       {DeploymentJson("ns", "d1", kHealthy, 1)},
       "1.0.0",
       api::EXTN_HEALTH_UNKNOWN},
      {"progressing false after available true",
       {DeploymentJson("ns", "d1", {Cond("Available", "True"), Cond("Progressing", "False")})},
       "",
       api::EXTN_HEALTH_UNHEALTHY},
      {"available false on a first installation",
       {DeploymentJson("ns", "d1", {Cond("Available", "False"), Cond("Progressing", "True")})},
       "",
       api::EXTN_HEALTH_UNKNOWN},
      {"available false on an installed version",
       {DeploymentJson("ns", "d1", {Cond("Available", "False"), Cond("Progressing", "True")})},
       "1.0.0",
       api::EXTN_HEALTH_UNHEALTHY},
      {"an update's new pods coming up within the deadline",
       {DeploymentJson("ns", "d1",
                       {Cond("Available", "False"), RolloutCond("True", "ReplicaSetUpdated")})},
       "1.0.0",
       api::EXTN_HEALTH_UNKNOWN},
      {"a rollout under way first, healthy second",
       {DeploymentJson("ns", "d1",
                       {Cond("Available", "False"), RolloutCond("True", "NewReplicaSetCreated")}),
        DeploymentJson("ns", "d2", kHealthy)},
       "1.0.0",
       api::EXTN_HEALTH_UNKNOWN},
      {"pods lost after the rollout completed",
       {DeploymentJson(
           "ns", "d1",
           {Cond("Available", "False"), RolloutCond("True", "NewReplicaSetAvailable")})},
       "1.0.0",
       api::EXTN_HEALTH_UNHEALTHY},
      {"a rollout past its deadline",
       {DeploymentJson(
           "ns", "d1",
           {Cond("Available", "False"), RolloutCond("False", "ProgressDeadlineExceeded")})},
       "1.0.0",
       api::EXTN_HEALTH_UNHEALTHY},
      {"available unknown",
       {DeploymentJson("ns", "d1", {Cond("Available", "Unknown"), Cond("Progressing", "True")})},
       "",
       api::EXTN_HEALTH_UNKNOWN},
      {"other types and statuses change nothing",
       {DeploymentJson("ns", "d1",
                       {Cond("ReplicaFailure", "True"), Cond("available", "False"),
                        Cond("Progressing", "true"), Cond("Available", "True")})},
       "1.0.0",
       api::EXTN_HEALTH_UNKNOWN},
      // Every workload counts, whatever its place in the document.
      {"healthy first, unhealthy second",
       {DeploymentJson("ns", "d1", kHealthy),
        DeploymentJson("ns", "d2", {Cond("Progressing", "False")})},
       "",
       api::EXTN_HEALTH_UNHEALTHY},
      {"unhealthy first, healthy second",
       {DeploymentJson("ns", "d1", {Cond("Progressing", "False")}),
        DeploymentJson("ns", "d2", kHealthy)},
       "",
       api::EXTN_HEALTH_UNHEALTHY},
      {"conditions of a spec the controller has not seen yet decide nothing",
       {AtGeneration(DeploymentJson("ns", "d1", {Cond("Progressing", "False")}), 3, 2)},
       "1.0.0",
       api::EXTN_HEALTH_UNKNOWN},
      {"conditions of the current spec decide",
       {AtGeneration(DeploymentJson("ns", "d1", {Cond("Progressing", "False")}), 3, 3)},
       "1.0.0",
       api::EXTN_HEALTH_UNHEALTHY},
      {"not yet observed first, healthy second",
       {AtGeneration(DeploymentJson("ns", "d1", kHealthy), 4, 3),
        AtGeneration(DeploymentJson("ns", "d2", kHealthy), 1, 1)},
       "1.0.0",
       api::EXTN_HEALTH_UNKNOWN},
      {"healthy first, not yet observed second",
       {AtGeneration(DeploymentJson("ns", "d1", kHealthy), 1, 1),
        AtGeneration(DeploymentJson("ns", "d2", {Cond("Progressing", "False")}), 2, 1)},
       "1.0.0",
       api::EXTN_HEALTH_UNKNOWN},
      {"undecided first, healthy second",
       {DeploymentJson("ns", "d1", kHealthy, 2), DeploymentJson("ns", "d2", kHealthy)},
       "",
       api::EXTN_HEALTH_UNKNOWN},
      {"both healthy",
       {DeploymentJson("ns", "d1", kHealthy), DeploymentJson("ns", "d2", kHealthy)},
       "1.0.0",
       api::EXTN_HEALTH_HEALTHY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader reader;
    // The ServiceAccount gives the row without workloads a document to read, and in the other rows
    // shows that an object which is no workload does not affect the verdict.
    std::string objects = "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: sa}\n";
    for (const Json& d : c.deployments) {
      const std::string name = d["metadata"]["name"];
      // The two halves of a row are tied by name: the YAML tells the check what to read, the JSON
      // is what the read returns. The YAML names no namespace, so the read falls back to the
      // extension's own, "ns", which is the key used here.
      reader.deployments[{"ns", name}] = d;
      objects += "---\n" + DeploymentYaml(name);
    }
    api::Extension e = MakeExtension("ns", "ext", objects);
    // No conditions are put in the status, so no time of a version change is known and no deadline
    // can turn an Unknown into Unhealthy. The rows thus test the Deployment's conditions alone;
    // the time limits have their own test below.
    e.Status.Version = c.status_version;
    e.Status.State = api::EXTN_STATE_PROCESSING;
    CapturedLog log;
    auto got = getExtensionHealth(reader, log.logger(), e, kNow);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << log.Text();
  }
}

// The standard conditions of an extension whose status took on its version
// `ago` before kNow (all four transitioned then).
std::vector<api::StandardCondition> ConditionsSince(std::chrono::seconds ago) {
  std::vector<api::StandardCondition> out;
  for (const char* type : {"Ready", "Progressing", "Reconciling", "Stalled"}) {
    api::StandardCondition c;
    c.Type = type;
    c.Status =
        std::string(type) == "Progressing" || std::string(type) == "Reconciling" ? "True" : "False";
    // All four share one time, so the rows do not depend on which condition the version change is
    // read from.
    c.LastTransitionTime = kNow - ago;
    out.push_back(c);
  }
  return out;
}

// The Progressing condition of a rollout whose last progress (a pod that
// became ready again) the controller recorded `ago` before kNow.
Json ProgressAt(const std::string& reason, std::chrono::seconds ago) {
  Json c = RolloutCond("True", reason);
  // The Deployment controller measures its own progress deadline from this time. A recent value
  // means that the deadline keeps starting afresh, so ProgressDeadlineExceeded may never be set
  // while readiness comes and goes.
  c["lastUpdateTime"] = kube::FormatTime(kNow - ago);
  return c;
}

// The deadline goes into the served object, not into the extension's objects text, where
// DeploymentYaml writes none. The verdict therefore has to take it from the Deployment it reads.
Json WithDeadline(Json d, int seconds) {
  d["spec"]["progressDeadlineSeconds"] = seconds;
  return d;
}

// Beyond the condition table: an unobserved Deployment whose controller
// cannot create the new ReplicaSet, and an update whose readiness comes and
// goes, which must be judged once its deadline has passed since the
// version changed. Each row starts from the verdict the rule replaces.
TEST(ExtensionHealthTest, VerdictsThatDoNotWaitForEver) {
  using std::chrono::seconds;
  // Available can stay True beside this condition, because the old pods go on serving, so it is
  // the reason that reveals the failure. With generation 2 and 1 observed it is taken to concern
  // the current spec and gives Unhealthy. With 3 and 1 it may belong to the spec in between, so it
  // gives Unknown.
  const Json createError =
      Json{{"type", "Progressing"},
           {"status", "False"},
           {"reason", "ReplicaSetCreateError"},
           {"message", "Failed to create new replica set \"d1-5d4f\": exceeded quota"}};
  // By its conditions alone this is a rollout under way, hence Unknown, and its last progress was
  // only five seconds ago. What moves a row to Unhealthy is the time since the version changed,
  // never the time since this progress.
  const Json flapping =
      Json::array({Cond("Available", "False"), ProgressAt("ReplicaSetUpdated", seconds(5))});
  // Both limits include their last second. With a Deployment deadline of 600, a change 600 seconds
  // ago is Unhealthy and one 599 seconds ago Unknown; with a processing timeout of 60, the same
  // holds for 60 and 59. The timeout also applies where the Deployment's deadline does not, to a
  // first installation and to a Deployment not yet observed, but not to an extension already
  // settled in the processed state.
  struct Case {
    const char* name;
    Json deployment;
    api::ExtensionState state;
    std::string status_version;          // the desired version is "1.0.0"
    std::optional<seconds> changed_ago;  // none: the status has no conditions
    api::ExtensionHealth want;
    // Kept last so that rows without a timeout can leave it out. Zero means no timeout, not one
    // that has already run out: the final row is still Unknown after 6000 seconds.
    int64_t processing_timeout = 0;  // deploymentStrategy.processingTimeout
  } cases[] = {
      {"ReplicaSetCreateError one generation behind",
       AtGeneration(DeploymentJson("ns", "d1", {Cond("Available", "True"), createError}), 2, 1),
       api::EXTN_STATE_PROCESSING, "1.0.0", seconds(60), api::EXTN_HEALTH_UNHEALTHY},
      {"ReplicaSetCreateError of a spec since replaced",
       AtGeneration(DeploymentJson("ns", "d1", {Cond("Available", "True"), createError}), 3, 1),
       api::EXTN_STATE_ROLLING_BACK, "1.0.0", seconds(60), api::EXTN_HEALTH_UNKNOWN},
      {"a missed deadline of a spec since replaced",
       AtGeneration(DeploymentJson("ns", "d1",
                                   {Cond("Available", "False"),
                                    RolloutCond("False", "ProgressDeadlineExceeded")}),
                    3, 2),
       api::EXTN_STATE_ROLLING_BACK, "1.0.0", seconds(60), api::EXTN_HEALTH_UNKNOWN},
      {"flapping readiness past the deadline since the version changed",
       WithDeadline(DeploymentJson("ns", "d1", flapping), 600), api::EXTN_STATE_PROCESSING, "1.0.0",
       seconds(600), api::EXTN_HEALTH_UNHEALTHY},
      {"flapping readiness within the deadline",
       WithDeadline(DeploymentJson("ns", "d1", flapping), 600), api::EXTN_STATE_PROCESSING, "1.0.0",
       seconds(599), api::EXTN_HEALTH_UNKNOWN},
      {"the default deadline when the Deployment names none", DeploymentJson("ns", "d1", flapping),
       api::EXTN_STATE_PROCESSING, "1.0.0", seconds(601), api::EXTN_HEALTH_UNHEALTHY},
      {"the Deployment's own deadline", WithDeadline(DeploymentJson("ns", "d1", flapping), 60),
       api::EXTN_STATE_PROCESSING, "1.0.0", seconds(61), api::EXTN_HEALTH_UNHEALTHY},
      {"a rollback's rollout past its deadline",
       WithDeadline(DeploymentJson("ns", "d1", flapping), 60), api::EXTN_STATE_ROLLING_BACK,
       "1.0.0", seconds(61), api::EXTN_HEALTH_UNHEALTHY},
      {"no recorded version change", WithDeadline(DeploymentJson("ns", "d1", flapping), 60),
       api::EXTN_STATE_PROCESSING, "1.0.0", std::nullopt, api::EXTN_HEALTH_UNKNOWN},
      {"a desired version the status has not taken on",
       WithDeadline(DeploymentJson("ns", "d1", flapping), 60), api::EXTN_STATE_PROCESSING, "0.9.0",
       seconds(61), api::EXTN_HEALTH_UNKNOWN},
      {"DeploymentResumed is no rollout under way",
       DeploymentJson("ns", "d1",
                      {Cond("Available", "False"), RolloutCond("True", "DeploymentResumed")}),
       api::EXTN_STATE_PROCESSING, "1.0.0", seconds(1), api::EXTN_HEALTH_UNHEALTHY},
      // The processing timeout bounds an update of unknown health, within
      // the Deployment's own deadline too.
      {"within the processing timeout", WithDeadline(DeploymentJson("ns", "d1", flapping), 600),
       api::EXTN_STATE_PROCESSING, "1.0.0", seconds(59), api::EXTN_HEALTH_UNKNOWN, 60},
      {"past the processing timeout", WithDeadline(DeploymentJson("ns", "d1", flapping), 600),
       api::EXTN_STATE_PROCESSING, "1.0.0", seconds(60), api::EXTN_HEALTH_UNHEALTHY, 60},
      {"a first installation past the processing timeout",
       WithDeadline(DeploymentJson("ns", "d1", flapping), 600), api::EXTN_STATE_PROCESSING, "",
       seconds(60), api::EXTN_HEALTH_UNHEALTHY, 60},
      {"a Deployment not yet observed past the processing timeout",
       AtGeneration(DeploymentJson("ns", "d1", kHealthy), 2, 1), api::EXTN_STATE_PROCESSING,
       "1.0.0", seconds(60), api::EXTN_HEALTH_UNHEALTHY, 60},
      {"a rollback past the processing timeout",
       AtGeneration(DeploymentJson("ns", "d1", kHealthy), 2, 1), api::EXTN_STATE_ROLLING_BACK,
       "1.0.0", seconds(60), api::EXTN_HEALTH_UNHEALTHY, 60},
      {"a settled extension is not held to the processing timeout",
       AtGeneration(DeploymentJson("ns", "d1", kHealthy), 2, 1), api::EXTN_STATE_PROCESSED, "1.0.0",
       seconds(6000), api::EXTN_HEALTH_UNKNOWN, 60},
      {"no processing timeout, no Deployment deadline passed",
       AtGeneration(DeploymentJson("ns", "d1", kHealthy), 2, 1), api::EXTN_STATE_PROCESSING,
       "1.0.0", seconds(6000), api::EXTN_HEALTH_UNKNOWN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader reader;
    Json d = c.deployment;
    if (c.status_version != "1.0.0")
      d["metadata"]["annotations"][ExtensionVersionAnnotation()] = "1.0.0";
    reader.deployments[{"ns", "d1"}] = d;
    api::Extension e = MakeExtension("ns", "ext", DeploymentYaml("d1"));
    e.Status.State = c.state;
    e.Status.Version = c.status_version;
    e.Spec.DeploymentStrategy.ProcessingTimeout = c.processing_timeout;
    // Without a value the status keeps no conditions, and there is no start to count from:
    // flapping readiness then stays Unknown even with a deadline of 60 seconds.
    if (c.changed_ago) e.Status.Conditions = ConditionsSince(*c.changed_ago);
    CapturedLog log;
    auto got = getExtensionHealth(reader, log.logger(), e, kNow);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << log.Text();
  }
}

// The version change as the status records it, through the steps of the
// status machine and the conditions they are judged to: entering
// processing for a new version (Ready turns Unknown) and the rollback's
// step (Ready turns False) each move it; steps that keep the state do not,
// whatever the health then (a rollback waiting on its restored rollout
// keeps Ready False).
TEST(ExtensionHealthTest, VersionChangeTimeFollowsTheStatusSteps) {
  using std::chrono::seconds;
  // The starting point is a settled extension at 1.0.0 whose spec already asks for 2.0.0, the
  // moment before an update begins.
  api::Extension e = MakeExtension("ns", "ext", "", "2.0.0");
  e.Status.Version = "1.0.0";
  e.Status.State = api::EXTN_STATE_PROCESSED;
  e.Status.Health = api::EXTN_HEALTH_HEALTHY;
  const base::Time t0 = kNow - seconds(3000);
  // The facts describe a complete deployment of the current generation, with the same number in
  // all three places. The conditions then follow from the state, health and versions a step sets,
  // not from a generation that lags behind.
  const auto judge = [](api::Extension& x, base::Time at) {
    StepFacts facts;
    facts.deploy.kind = DeployOutcome::Kind::kDeployed;
    facts.deploy.generation = x.GetGeneration();
    facts.listedGeneration = x.GetGeneration();
    facts.observedBefore = x.GetGeneration();
    SetStandardConditions(x, Judge(x, facts), at);
  };
  judge(e, t0);
  // The spec and status versions differ here as well, yet a time is returned: in the processed
  // state the mismatch does not hide it, while in the processing state, at the end of this test,
  // it does.
  EXPECT_EQ(versionChangeTime(e), t0);

  // The steps run in order on one extension, each starting from the conditions the step before it
  // left. A step can therefore not be moved or tested alone without changing the times expected
  // after it.
  struct Step {
    const char* name;
    api::ExtensionState state;
    api::ExtensionHealth health;
    std::string status_version, spec_version;
    std::optional<base::Time> want;
  };
  const base::Time t1 = t0 + seconds(60), t2 = t0 + seconds(120), t3 = t0 + seconds(180),
                   t4 = t0 + seconds(240);
  const Step steps[] = {
      {"a new version: processing", api::EXTN_STATE_PROCESSING, api::EXTN_HEALTH_UNKNOWN, "2.0.0",
       "2.0.0", t1},
      {"still processing", api::EXTN_STATE_PROCESSING, api::EXTN_HEALTH_UNKNOWN, "2.0.0", "2.0.0",
       t1},
      {"unhealthy: rolling back to the previous version", api::EXTN_STATE_ROLLING_BACK,
       api::EXTN_HEALTH_UNHEALTHY, "2.0.0", "1.0.0", t3},
      {"still rolling back, health unknown", api::EXTN_STATE_ROLLING_BACK, api::EXTN_HEALTH_UNKNOWN,
       "1.0.0", "1.0.0", t3},
  };
  // The time at which the step of the same index is judged; a new step needs an entry here too.
  // Each step gets a later time, so a condition that moved by mistake shows: the second step is
  // judged at t2 but must still report t1, and the fourth at t4 must report t3.
  const base::Time at[] = {t1, t2, t3, t4};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].name);
    e.Status.State = steps[i].state;
    e.Status.Health = steps[i].health;
    e.Status.Version = steps[i].status_version;
    e.Spec.Version = steps[i].spec_version;
    judge(e, at[i]);
    EXPECT_EQ(versionChangeTime(e), steps[i].want);
  }
  // A desired version that moved on while processing is not recorded yet.
  e.Status.State = api::EXTN_STATE_PROCESSING;
  e.Spec.Version = "3.0.0";
  // judge is not called again, so the conditions still hold t3. The empty result comes from the
  // versions, 3.0.0 wanted and 1.0.0 recorded, and keeps a deadline for the new version from being
  // counted from an older change.
  EXPECT_EQ(versionChangeTime(e), std::nullopt);
}

TEST(ExtensionHealthTest, LogEntriesCarryTheDeploymentAndItsCondition) {
  FakeReader reader;
  reader.deployments[{"ns", "web"}] =
      DeploymentJson("ns", "web", {Cond("Available", "True"), Cond("Progressing", "False")});
  api::Extension e = MakeExtension("ns", "ext", DeploymentYaml("web"));
  CapturedLog log;
  auto got = getExtensionHealth(reader, log.logger(), e, kNow);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, api::EXTN_HEALTH_UNHEALTHY);
  const auto entries = log.Entries();
  // Asserted rather than expected, because the checks below index up to entry 3. The count is
  // exact: one entry for Available, two for Progressing and one for the verdict, in the order of
  // the conditions.
  ASSERT_EQ(entries.size(), 4u) << log.Text();
  EXPECT_EQ(entries[0]["msg"], "deployment in available state");
  EXPECT_EQ(entries[0]["level"], "info");
  EXPECT_EQ(entries[1]["msg"], "deployment is processing");
  EXPECT_EQ(entries[1]["level"], "debug");
  EXPECT_EQ(entries[2]["msg"], "deployment in processing state");
  EXPECT_EQ(entries[3]["msg"], "deployment is unhealthy");
  EXPECT_EQ(entries[3]["level"], "error");
  for (const auto& entry : entries) {
    EXPECT_EQ(entry["deployment"], "web");
    EXPECT_FALSE(entry.contains("extension")) << entry;
  }
  EXPECT_EQ(entries[0]["condition"]["type"], "Available");
  EXPECT_EQ(entries[3]["condition"]["type"], "Progressing");
  EXPECT_EQ(entries[3]["condition"]["status"], "False");

  // Without a workload, a generation not wholly deployed is of unknown
  // health, logged on the extension's entry.
  CapturedLog none;
  api::Extension empty = MakeExtension("ns", "ext",
                                       "apiVersion: v1\nkind: ConfigMap\n"
                                       "metadata: {name: c}\n");
  // The flag makes the difference: an extension without workloads that is wholly deployed is
  // healthy, as the first row of the condition table shows. With no workload to ask, an incomplete
  // deployment would otherwise pass as healthy.
  auto unknown = getExtensionHealth(reader, none.logger(), empty, kNow, /*whollyDeployed=*/false);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, api::EXTN_HEALTH_UNKNOWN);
  const auto verdict = none.With("the current generation is not wholly deployed");
  ASSERT_EQ(verdict.size(), 1u) << none.Text();
  EXPECT_EQ(verdict[0]["extension"], "ext");
  EXPECT_EQ(verdict[0]["level"], "debug");
}

TEST(ExtensionHealthTest, WhichDeploymentsAreReadAndWhere) {
  FakeReader reader;
  reader.deployments[{"ns", "plain"}] = DeploymentJson("ns", "plain", kHealthy);
  reader.deployments[{"elsewhere", "placed"}] = DeploymentJson("elsewhere", "placed", kHealthy);
  reader.deployments[{"ns", "lower"}] = DeploymentJson("ns", "lower", kHealthy);
  reader.deployments[{"ns", "odd"}] = DeploymentJson("ns", "odd", kHealthy);
  // The kind is the one the server's mapping resolves: a kind in lower
  // case and a version the group does not serve name an apps/Deployment
  // all the same; a Deployment of another group, or a ReplicaSet, is none.
  std::string lower = DeploymentYaml("lower");
  // The first "Deployment" in the text is the value of kind, which comes before the name, so this
  // changes the kind and nothing else; 10 is the length of the word.
  lower.replace(lower.find("Deployment"), 10, "deployment");
  std::string oddversion = DeploymentYaml("odd");
  oddversion.replace(0, 15, "apiVersion: apps/v1beta2");
  std::string extgroup = DeploymentYaml("elsewise");
  extgroup.replace(0, 15, "apiVersion: extensions/v1beta1");
  std::string replicaset = DeploymentYaml("rs");
  replicaset.replace(replicaset.find("Deployment"), 10, "ReplicaSet");
  // The plain Deployment stands last, behind the ReplicaSet, so an object that is passed over must
  // not end the walk.
  api::Extension e = MakeExtension("ns", "ext",
                                   lower + "---\n" + oddversion + "---\n" + extgroup + "---\n" +
                                       replicaset + "---\n" + DeploymentYaml("plain"));
  CapturedLog log;
  auto got = getExtensionHealth(reader, log.logger(), e, kNow);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, api::EXTN_HEALTH_HEALTHY);
  EXPECT_EQ(reader.gets,
            (std::vector<kube::NamespacedName>{{"ns", "lower"}, {"ns", "odd"}, {"ns", "plain"}}));

  reader.gets.clear();
  // A namespace written in the object wins over the extension's own: the extension is still in
  // "ns", but the read must go to "elsewhere".
  e.Spec.Objects = DeploymentYaml("placed", "elsewhere");
  ASSERT_TRUE(getExtensionHealth(reader, log.logger(), e, kNow).has_value());
  EXPECT_EQ(reader.gets.at(0), (kube::NamespacedName{"elsewhere", "placed"}));

  // A failed read names the namespace as the object wrote it: none.
  e.Spec.Objects = DeploymentYaml("missing");
  auto missing = getExtensionHealth(reader, log.logger(), e, kNow);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("reading deployment missing in namespace : "))
      << missing.error().Message();
  EXPECT_TRUE(kube::IsNotFound(missing.error()));
  // The read itself went to the extension's namespace, although the message shows the empty one
  // from the object. Anyone searching the logs for such a failure has to look up the namespace
  // from the extension.
  EXPECT_EQ(reader.gets.back(), (kube::NamespacedName{"ns", "missing"}));
}

TEST(ExtensionHealthTest, TemplatedDeploymentsAreJudgedAsDeployed) {
  FakeReader reader;
  // Stored under the rendered name alone: "{{ .Namespace }}-web" becomes "ns-web" for an extension
  // in "ns". If the text were read without rendering, the lookup would find nothing and the check
  // would fail.
  reader.deployments[{"ns", "ns-web"}] = DeploymentJson("ns", "ns-web", kHealthy);
  const std::string templated[] = {
      // An unquoted action opening a value.
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: {{ .Namespace }}-web\n"
      "  namespace: {{ .Namespace }}\nspec:\n  template:\n    spec:\n      containers:\n"
      "      - image: {{ .ImageRegistry }}/web:1.0\n",
      // The same, quoted.
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: \"{{ .Namespace }}-web\"\n"
      "  namespace: \"{{ .Namespace }}\"\n",
  };
  // The unquoted form shows why rendering has to come before parsing: in YAML an opening brace
  // starts a mapping, so the raw text would not give a plain name. Both forms must end in the same
  // single read.
  for (const std::string& objects : templated) {
    SCOPED_TRACE(objects);
    reader.gets.clear();
    CapturedLog log;
    auto got = getExtensionHealth(reader, log.logger(), MakeExtension("ns", "ext", objects), kNow);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, api::EXTN_HEALTH_HEALTHY);
    ASSERT_EQ(reader.gets.size(), 1u);
    EXPECT_EQ(reader.gets[0], (kube::NamespacedName{"ns", "ns-web"}));
  }

  const std::string prefix =
      "unable to convert extension resources string blob to unstructured resources. error: ";
  // Template errors and YAML errors are reported under one prefix, so a caller sees a single kind
  // of failure. The last text is short but would grow to 1000 x 1000 x 10 repetitions of ten
  // characters, 100 million in all, so the bound has to act on what is rendered and not on the
  // length of the input.
  for (const char* bad : {"kind: Deployment\nmetadata: {name: {{ .Nope }}\n",      // no such field
                          "kind: Deployment\nmetadata: {name: {{ .Namespace }\n",  // unclosed
                          "kind: [Deployment\n",                                   // bad YAML
                          // past the bound on rendered text (would render 100 MB)
                          "kind: Deployment\nx: '{{range 1000}}{{range 1000}}{{range 10}}"
                          "0123456789{{end}}{{end}}{{end}}'\n"}) {
    SCOPED_TRACE(bad);
    CapturedLog log;
    auto got = getExtensionHealth(reader, log.logger(), MakeExtension("ns", "ext", bad), kNow);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(prefix)) << got.error().Message();
    // Something must follow the prefix, so that the message names a cause and not merely that the
    // conversion failed.
    EXPECT_GT(got.error().Message().size(), prefix.size());
  }
}

// The stamp on the Deployment is compared with the version in the spec, not the one in the status:
// in the row "other stamp" both stamp and status say 0.9.0, and it still fails against the desired
// 1.0.0. The comparison is exact, letter case included. It is left out while the status has no
// version and while the extension is out of sync, where a missing or older stamp is to be
// expected.
TEST(ExtensionHealthTest, VersionStampIsCheckedOnceInstalledAndInSync) {
  struct Case {
    const char* name;
    std::string stamp;  // "" for no annotation
    std::string status_version;
    api::ExtensionState state;
    std::string error;  // "" for success
  } cases[] = {
      {"matching stamp", "1.0.0", "1.0.0", api::EXTN_STATE_PROCESSING, ""},
      {"missing stamp", "", "0.9.0", api::EXTN_STATE_PROCESSED,
       "unable to retrieve Extension Version Annotation extension instance"},
      {"other stamp", "0.9.0", "0.9.0", api::EXTN_STATE_PROCESSING,
       "extension version in deployment and that of parent extension spec versions mismatch, "
       "retry after some time"},
      {"stamp in another letter case", "1.0.0-RC", "1.0.0-rc", api::EXTN_STATE_FAILED,
       "extension version in deployment and that of parent extension spec versions mismatch, "
       "retry after some time"},
      {"no stamp on a first installation", "", "", api::EXTN_STATE_PROCESSING, ""},
      {"other stamp on a first installation", "0.1", "", api::EXTN_STATE_PROCESSING, ""},
      {"no stamp while out of sync", "", "0.9.0", api::EXTN_STATE_OUT_OF_SYNC, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader reader;
    reader.deployments[{"ns", "web"}] = DeploymentJson("ns", "web", kHealthy, 0, c.stamp);
    // The version is chosen by the text of the row's name, so renaming that row also changes what
    // it tests: with 1.0.0 desired, the stamp 1.0.0-RC would differ by more than letter case.
    api::Extension e =
        MakeExtension("ns", "ext", DeploymentYaml("web"),
                      c.name == std::string("stamp in another letter case") ? "1.0.0-rc" : "1.0.0");
    e.Status.Version = c.status_version;
    e.Status.State = c.state;
    CapturedLog log;
    auto got = getExtensionHealth(reader, log.logger(), e, kNow);
    // The served Deployment has healthy conditions in every row, so the outcome depends on the
    // stamp alone. A bad stamp gives an error and no verdict, which keeps the health of another
    // version from being reported as that of the desired one.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, api::EXTN_HEALTH_HEALTHY);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace workload
