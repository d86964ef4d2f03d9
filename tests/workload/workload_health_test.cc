// The health rules of each workload kind, the function that combines them
// and the extension's processing timeout, on records shaped as the apps
// controllers write them (their states against the real controllers are in
// workload_health_cp_test.cc).
#include "workload/workload_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "reconcile_support.h"
#include "workload/extension_health.h"

namespace workload {
namespace {

using Json = nlohmann::json;
using std::chrono::seconds;
using workload_testing::CapturedLog;

// A fixed instant instead of the real clock makes the age of an update exact, so a test can stand
// one second to either side of a deadline.
const base::Time kNow = base::Time(std::chrono::seconds(1800000000));

// An update under way for `ago` (none: its change not recorded).
WorkloadContext Updating(std::optional<seconds> ago, seconds bound = kDefaultProgressDeadline) {
  // The context describes an extension in the middle of an update. With `ago` of 10 seconds,
  // `since` is 10 seconds before kNow; with no value, `since` keeps its default.
  WorkloadContext ctx;
  ctx.updating = true;
  if (ago) ctx.since = kNow - *ago;
  ctx.now = kNow;
  ctx.rolloutBound = bound;
  return ctx;
}

// Goes through the type's own FromJson, so the health rules see what a decoded server object would
// hold, defaults for absent fields included.
template <typename T>
T Read(const Json& j) {
  T t;
  // EXPECT is used since ASSERT cannot leave a function that returns a value; after a failed read
  // the caller goes on with whatever `t` holds.
  EXPECT_TRUE(t.FromJson(j).has_value());
  return t;
}

// A StatefulSet of 3 replicas at generation 2, as its controller reports it
// once the update is wholly rolled out; `change` edits it.
Json StatefulSetJson(const std::function<void(Json&)>& change = nullptr) {
  // This is the healthy baseline: 3 wanted replicas, each status count at 3, equal revisions, and
  // observedGeneration equal to generation. A case edits just what it is about, so its result can
  // be put down to that edit.
  Json s = {{"apiVersion", "apps/v1"},
            {"kind", "StatefulSet"},
            {"metadata", {{"name", "db"}, {"namespace", "ns"}, {"generation", 2}}},
            {"spec", {{"replicas", 3}, {"updateStrategy", {{"type", "RollingUpdate"}}}}},
            {"status",
             {{"observedGeneration", 2},
              {"replicas", 3},
              {"readyReplicas", 3},
              {"currentReplicas", 3},
              {"updatedReplicas", 3},
              {"currentRevision", "db-7b9"},
              {"updateRevision", "db-7b9"}}}};
  // The default argument makes an empty std::function, and calling one throws, hence the test
  // before the call.
  if (change) change(s);
  return s;
}

// The table pairs one departure from the baseline with the age of the update. The same shortfall
// of 2 ready out of 3 is unknown at 10 seconds and unhealthy at 600, but a generation not yet
// observed stays unknown even at 6000, since the status then describes an older spec.
TEST(WorkloadHealthTest, StatefulSetTable) {
  struct Case {
    const char* name;
    Json sts;
    WorkloadContext ctx;
    api::ExtensionHealth want;
  } cases[] = {
      {"healthy", StatefulSetJson(), Updating(seconds(10)), api::EXTN_HEALTH_HEALTHY},
      {"unobserved", StatefulSetJson([](Json& s) { s["status"]["observedGeneration"] = 1; }),
       Updating(seconds(10)), api::EXTN_HEALTH_UNKNOWN},
      {"unobserved past the bound is not the controller's word",
       StatefulSetJson([](Json& s) { s["status"]["observedGeneration"] = 1; }),
       Updating(seconds(6000)), api::EXTN_HEALTH_UNKNOWN},
      {"progressing: a new pod not ready",
       StatefulSetJson([](Json& s) { s["status"]["readyReplicas"] = 2; }), Updating(seconds(10)),
       api::EXTN_HEALTH_UNKNOWN},
      {"failed: not ready past the bound",
       StatefulSetJson([](Json& s) { s["status"]["readyReplicas"] = 2; }), Updating(seconds(600)),
       api::EXTN_HEALTH_UNHEALTHY},
      {"the bound is the processing timeout when set",
       StatefulSetJson([](Json& s) { s["status"]["readyReplicas"] = 2; }),
       Updating(seconds(61), seconds(60)), api::EXTN_HEALTH_UNHEALTHY},
      {"a settled extension is not held to the bound",
       StatefulSetJson([](Json& s) { s["status"]["readyReplicas"] = 2; }),
       [] {
         WorkloadContext c = Updating(seconds(6000));
         // The age is far past the bound, yet the result stays unknown: time counts against a
         // workload just while its extension is updating.
         c.updating = false;
         return c;
       }(),
       api::EXTN_HEALTH_UNKNOWN},
      {"stale revision", StatefulSetJson([](Json& s) { s["status"]["updateRevision"] = "db-8c1"; }),
       Updating(seconds(10)), api::EXTN_HEALTH_UNKNOWN},
      {"not all updated", StatefulSetJson([](Json& s) { s["status"]["updatedReplicas"] = 1; }),
       Updating(seconds(10)), api::EXTN_HEALTH_UNKNOWN},
      {"too few replicas", StatefulSetJson([](Json& s) { s["status"]["replicas"] = 2; }),
       Updating(seconds(10)), api::EXTN_HEALTH_UNKNOWN},
      {"pending termination", StatefulSetJson([](Json& s) { s["status"]["replicas"] = 4; }),
       Updating(seconds(10)), api::EXTN_HEALTH_UNKNOWN},
      {"available where the server reports it",
       StatefulSetJson([](Json& s) { s["status"]["availableReplicas"] = 2; }),
       Updating(seconds(10)), api::EXTN_HEALTH_UNKNOWN},
      {"replicas default to 1", StatefulSetJson([](Json& s) {
         // With replicas absent from the spec the wanted number is 1, so the three counts are
         // lowered from 3 to 1 to match it. Left at 3, they would look like surplus pods.
         s["spec"].erase("replicas");
         s["status"]["replicas"] = s["status"]["readyReplicas"] = s["status"]["updatedReplicas"] =
             1;
       }),
       Updating(seconds(10)), api::EXTN_HEALTH_HEALTHY},
      {"partitioned rollout done above the partition", StatefulSetJson([](Json& s) {
         // A partition of 2 with 3 replicas updates only the pod with ordinal 2, so 3 - 2 = 1
         // updated replica completes the rollout. The revisions still differ, because the two pods
         // below the partition stay on the old one.
         s["spec"]["updateStrategy"]["rollingUpdate"] = {{"partition", 2}};
         s["status"]["updatedReplicas"] = 1;
         s["status"]["updateRevision"] = "db-8c1";
       }),
       Updating(seconds(10)), api::EXTN_HEALTH_HEALTHY},
      {"OnDelete: observed is done", StatefulSetJson([](Json& s) {
         // Under OnDelete the controller replaces no pod by itself, so zero updated replicas and a
         // newer updateRevision can last indefinitely and must not hold back a healthy result.
         s["spec"]["updateStrategy"] = {{"type", "OnDelete"}};
         s["status"]["updatedReplicas"] = 0;
         s["status"]["updateRevision"] = "db-8c1";
       }),
       Updating(seconds(10)), api::EXTN_HEALTH_HEALTHY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each case keeps the text printed on failure to the lines this case wrote.
    CapturedLog log;
    EXPECT_EQ(StatefulSetHealth(Read<kube::StatefulSet>(c.sts), c.ctx, log.logger()), c.want)
        << log.Text();
  }
}

// A DaemonSet on 2 nodes at generation 3, wholly rolled out.
Json DaemonSetJson(const std::function<void(Json&)>& change = nullptr) {
  // The object has no spec because the wanted count comes from the status: desiredNumberScheduled
  // is 2 and the other counts are measured against it. Only numberMisscheduled is 0 in the healthy
  // state.
  Json d = {{"apiVersion", "apps/v1"},
            {"kind", "DaemonSet"},
            {"metadata", {{"name", "agent"}, {"namespace", "ns"}, {"generation", 3}}},
            {"status",
             {{"observedGeneration", 3},
              {"desiredNumberScheduled", 2},
              {"currentNumberScheduled", 2},
              {"updatedNumberScheduled", 2},
              {"numberReady", 2},
              {"numberAvailable", 2},
              {"numberMisscheduled", 0}}}};
  if (change) change(d);
  return d;
}

// Each count is put off by one in its own case, so a rule that left out one of them would fail
// exactly there. As with the StatefulSet, a pod that is not ready turns from unknown to unhealthy
// with age.
TEST(WorkloadHealthTest, DaemonSetTable) {
  struct Case {
    const char* name;
    Json ds;
    WorkloadContext ctx;
    api::ExtensionHealth want;
  } cases[] = {
      {"healthy", DaemonSetJson(), Updating(seconds(10)), api::EXTN_HEALTH_HEALTHY},
      {"no node to run it", DaemonSetJson([](Json& d) {
         // The five counts go to zero together, since a cluster with no matching node wants no
         // pod. Zero wanted and zero ready is a finished rollout, so the rule may not ask for at
         // least one ready pod.
         for (const char* k : {"desiredNumberScheduled", "currentNumberScheduled",
                               "updatedNumberScheduled", "numberReady", "numberAvailable"}) {
           d["status"][k] = 0;
         }
       }),
       Updating(seconds(10)), api::EXTN_HEALTH_HEALTHY},
      {"unobserved", DaemonSetJson([](Json& d) { d["status"]["observedGeneration"] = 2; }),
       Updating(seconds(10)), api::EXTN_HEALTH_UNKNOWN},
      {"progressing: not ready", DaemonSetJson([](Json& d) { d["status"]["numberReady"] = 1; }),
       Updating(seconds(10)), api::EXTN_HEALTH_UNKNOWN},
      {"failed: not ready past the bound",
       DaemonSetJson([](Json& d) { d["status"]["numberReady"] = 1; }), Updating(seconds(600)),
       api::EXTN_HEALTH_UNHEALTHY},
      {"stale: old pods not updated",
       DaemonSetJson([](Json& d) { d["status"]["updatedNumberScheduled"] = 1; }),
       Updating(seconds(10)), api::EXTN_HEALTH_UNKNOWN},
      {"not scheduled everywhere",
       DaemonSetJson([](Json& d) { d["status"]["currentNumberScheduled"] = 1; }),
       Updating(seconds(10)), api::EXTN_HEALTH_UNKNOWN},
      {"not available", DaemonSetJson([](Json& d) { d["status"]["numberAvailable"] = 1; }),
       Updating(seconds(10)), api::EXTN_HEALTH_UNKNOWN},
      {"misscheduled", DaemonSetJson([](Json& d) { d["status"]["numberMisscheduled"] = 1; }),
       Updating(seconds(10)), api::EXTN_HEALTH_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    EXPECT_EQ(DaemonSetHealth(Read<kube::DaemonSet>(c.ds), c.ctx, log.logger()), c.want)
        << log.Text();
  }
}

// The Deployment's states beyond the condition table of
// reconcile_unit_test.cc: a stacked update (old replicas still available,
// the rollout never completing) ends at its progress deadline.
TEST(WorkloadHealthTest, DeploymentStackedUpdateEndsAtItsDeadline) {
  // Available is True thanks to the old replicas, while unavailableReplicas of 1 and the reason
  // ReplicaSetUpdated show that the new ones are not done. No condition reports a failure, so only
  // the age of the update can end the wait.
  const Json stacked = {
      {"apiVersion", "apps/v1"},
      {"kind", "Deployment"},
      {"metadata", {{"name", "web"}, {"generation", 3}}},
      {"spec", {{"progressDeadlineSeconds", 60}}},
      {"status",
       {{"observedGeneration", 3},
        {"unavailableReplicas", 1},
        {"conditions",
         {{{"type", "Available"}, {"status", "True"}, {"reason", "MinimumReplicasAvailable"}},
          {{"type", "Progressing"}, {"status", "True"}, {"reason", "ReplicaSetUpdated"}}}}}}};
  const auto d = Read<kube::Deployment>(stacked);
  CapturedLog log;
  // The two calls differ by one second around the 60 seconds in the spec: 59 is still unknown and
  // 60 is already unhealthy, so the deadline itself counts as missed.
  EXPECT_EQ(DeploymentHealth(d, Updating(seconds(59)), log.logger()), api::EXTN_HEALTH_UNKNOWN);
  EXPECT_EQ(DeploymentHealth(d, Updating(seconds(60)), log.logger()), api::EXTN_HEALTH_UNHEALTHY);
  // The same object outside an update is judged without the deadline and stays unknown, however
  // old the change is.
  WorkloadContext settled = Updating(seconds(6000));
  settled.updating = false;
  EXPECT_EQ(DeploymentHealth(d, settled, log.logger()), api::EXTN_HEALTH_UNKNOWN);
}

// The rows fix an order of precedence: one unhealthy workload decides the result, wherever it
// stands in the list and even when not deployed; next, an unknown workload or `deployed` being
// false gives unknown; what remains is healthy. An empty list has nothing to object to, so
// `deployed` alone decides it.
TEST(WorkloadHealthTest, CombineHealth) {
  using H = api::ExtensionHealth;
  const H ok = api::EXTN_HEALTH_HEALTHY, bad = api::EXTN_HEALTH_UNHEALTHY,
          unknown = api::EXTN_HEALTH_UNKNOWN;
  struct Case {
    std::vector<H> workloads;
    bool deployed;
    H want;
  } cases[] = {
      {{}, true, ok},
      {{}, false, unknown},
      {{ok, ok, ok}, true, ok},
      {{ok, ok, ok}, false, unknown},
      {{ok, bad}, true, bad},
      {{bad, ok}, true, bad},
      {{unknown, bad}, false, bad},
      {{ok, unknown}, true, unknown},
      {{unknown, ok}, true, unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CombineHealth(c.workloads, c.deployed), c.want)
        << ::testing::PrintToString(c.workloads) << " deployed " << c.deployed;
  }
}

}  // namespace
}  // namespace workload
