// What the status stage takes from the extension stage's reports instead of
// reading a workload again: only an apps/v1 workload applied without change,
// cut down to what the health reads, and never one the stage wrote since.
#include "workload/seen_workloads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kube/builtin_types.h"

namespace workload {
namespace {

using operations::ObjectAction;
using operations::ObjectReport;

// The last-applied annotation, managedFields and the pod template are here to be dropped: the
// second test looks for them in the kept copy. Generation and observedGeneration are both 3, so
// the status speaks for the present spec. The name is pasted into the JSON as it stands, so it
// must need no escaping.
kube::Unstructured LiveDeployment(const std::string& name) {
  return kube::Unstructured(kube::Json::parse(R"({
    "apiVersion": "apps/v1", "kind": "Deployment",
    "metadata": {"name": ")" + name + R"(", "namespace": "ns", "generation": 3,
      "annotations": {")" + ExtensionVersionAnnotation() +
                                              R"(": "2.0.0",
                      "kubectl.kubernetes.io/last-applied-configuration": "{}"},
      "managedFields": [{"manager": "quillon"}]},
    "spec": {"replicas": 2, "progressDeadlineSeconds": 60,
             "template": {"spec": {"containers": [{"name": "c", "image": "i"}]}}},
    "status": {"observedGeneration": 3, "replicas": 2, "readyReplicas": 2}})"));
}

// A report only points at `current`, so the object passed in must outlive it. The defaults give a
// Deployment report with no object attached, as the created and deleted cases need.
ObjectReport Report(ObjectAction action, const std::string& name, bool changed = false,
                    const kube::Unstructured* current = nullptr,
                    kube::GroupVersionKind gvk = {"apps", "v1", "Deployment"}) {
  // The braces fill the leading members by position, so this order has to follow the one in
  // ObjectReport.
  ObjectReport r{action, gvk, "ns", name, changed};
  r.current = current;
  return r;
}

WorkloadRef Ref(const std::string& name) { return {WorkloadKind::kDeployment, {"ns", name}}; }

// Each case replays its reports in order into a fresh SeenWorkloads and then asks for ns/web.
// Later reports can undo earlier ones: deleting namespace "ns" takes web with it, while deleting
// namespace "other" leaves it kept.
TEST(SeenWorkloadsTest, KeepsOnlyWhatTheServerHoldsAsSeenAndDropsWhatTheStageWroteSince) {
  const kube::Unstructured live = LiveDeployment("web");
  struct Case {
    const char* name;
    std::vector<ObjectReport> reports;
    bool kept;
  };
  const Case cases[] = {
      {"applied unchanged", {Report(ObjectAction::kApplied, "web", false, &live)}, true},
      {"applied and changed", {Report(ObjectAction::kApplied, "web", true, nullptr)}, false},
      {"created", {Report(ObjectAction::kCreated, "web")}, false},
      {"seen, then applied again with a change",
       {Report(ObjectAction::kApplied, "web", false, &live),
        Report(ObjectAction::kApplied, "web", true)},
       false},
      {"seen, then deleted",
       {Report(ObjectAction::kApplied, "web", false, &live), Report(ObjectAction::kDeleted, "web")},
       false},
      {"seen, then its namespace deleted",
       {Report(ObjectAction::kApplied, "web", false, &live),
        Report(ObjectAction::kDeleted, "ns", false, nullptr, {"", "v1", "Namespace"})},
       false},
      {"seen, then another namespace deleted",
       {Report(ObjectAction::kApplied, "web", false, &live),
        Report(ObjectAction::kDeleted, "other", false, nullptr, {"", "v1", "Namespace"})},
       true},
      {"seen at another version than the health reads",
       {Report(ObjectAction::kApplied, "web", false, &live, {"apps", "v1beta2", "Deployment"})},
       false},
      {"not a workload",
       {Report(ObjectAction::kApplied, "web", false, &live, {"", "v1", "ConfigMap"})},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeenWorkloads seen;
    for (const ObjectReport& r : c.reports) seen.Observe(r);
    // Contains and Find are checked against the same expectation, because a caller that relies on
    // the first must get an object from the second.
    EXPECT_EQ(seen.Contains(Ref("web")), c.kept);
    kube::Deployment d;
    EXPECT_EQ(seen.Find(Ref("web"), d), c.kept);
  }
}

TEST(SeenWorkloadsTest, AKeptCopyHoldsWhatTheHealthReadsAndNoMore) {
  const kube::Unstructured live = LiveDeployment("web");
  SeenWorkloads seen;
  seen.Observe(Report(ObjectAction::kApplied, "web", false, &live));
  kube::Deployment d;
  ASSERT_TRUE(seen.Find(Ref("web"), d));
  EXPECT_EQ(d.GetGeneration(), 3);
  // Comparing the whole map proves two things at once: the version annotation is kept and the
  // last-applied one is gone.
  EXPECT_EQ(d.GetAnnotations(),
            (std::map<std::string, std::string>{{ExtensionVersionAnnotation(), "2.0.0"}}));
  EXPECT_EQ(d.spec.replicas, 2);
  EXPECT_EQ(d.spec.progress_deadline_seconds, 60);
  EXPECT_EQ(d.status.observed_generation, 3);
  EXPECT_EQ(d.status.ready_replicas, 2);
  // The typed members read above cannot show what was dropped, so the copy is written back to JSON
  // and searched for the leftover keys.
  const kube::Json j = d.ToJson();
  EXPECT_FALSE(j["metadata"].contains("managedFields")) << j;
  EXPECT_FALSE(j["spec"].contains("template")) << j;
  // The kind is part of the lookup: a StatefulSet with the namespace and name of the seen
  // Deployment is not found.
  EXPECT_FALSE(seen.Find({WorkloadKind::kStatefulSet, {"ns", "web"}}, d));
}

}  // namespace
}  // namespace workload
