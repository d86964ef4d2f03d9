// Each workload kind's health against the local control plane, in the
// states its real controller brings it to (there is no kubelet: pods are
// made but never run, so a workload of one replica never becomes ready).
// The states no controller makes on demand here (a DaemonSet on a node,
// a revision left stale with every pod ready) are in workload_health_test.cc.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "cluster_fixture.h"
#include "operations/manifest.h"
#include "workload/extension_health.h"

namespace workload {
namespace {

using Json = nlohmann::json;
using std::chrono::seconds;
using testing_support::RawRequest;

// The objects text of one workload `kind` named `name` (its pods labelled
// app=`name`) with `replicas` (unused by a DaemonSet) and the given progress
// deadline (Deployments only).
std::string WorkloadYaml(const std::string& name, const std::string& kind, int replicas,
                         int deadline = 600) {
  std::string y = "apiVersion: apps/v1\nkind: " + kind + "\nmetadata:\n  name: " + name +
                  "\n  annotations: {" + ExtensionVersionAnnotation() + ": 2.0.0}\nspec:\n";
  if (kind != "DaemonSet") y += "  replicas: " + std::to_string(replicas) + "\n";
  if (kind == "Deployment") y += "  progressDeadlineSeconds: " + std::to_string(deadline) + "\n";
  if (kind == "StatefulSet") y += "  serviceName: " + name + "\n";
  return y + "  selector:\n    matchLabels: {app: " + name +
         "}\n  template:\n    metadata:\n      labels: {app: " + name +
         "}\n    spec:\n      containers:\n      - {name: c, image: registry.example.com/w:1}\n";
}

std::string Plural(const std::string& kind) {
  return kind == "Deployment"    ? "deployments"
         : kind == "StatefulSet" ? "statefulsets"
                                 : "daemonsets";
}

class WorkloadHealthClusterTest : public workload_testing::ReconcileClusterTest {
 protected:
  // Creates the workload from `yaml` and waits until `settled` holds of it
  // as its controller reports it.
  void CreateAndSettle(const std::string& kind, const std::string& name, const std::string& yaml,
                       const std::function<bool(const Json&)>& settled) {
    auto objects = operations::getKubernetesObjectsFromString(yaml, "", ns());
    ASSERT_TRUE(objects.has_value());
    const std::string base = "/apis/apps/v1/namespaces/" + ns() + "/" + Plural(kind);
    const auto r = RawRequest("POST", base, (*objects)[0].Object().dump());
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_TRUE(testing_support::Eventually([&] {
      const Json w = Json::parse(RawRequest("GET", base + "/" + name).body, nullptr, false);
      const Json st = w.value("status", Json::object());
      return st.value("observedGeneration", 0) == w["metadata"].value("generation", -1) &&
             settled(st);
    })) << RawRequest("GET", base + "/" + name).body;
  }
};

// The condition of this type's status, or "".
std::string Condition(const Json& st, const std::string& type) {
  for (const Json& c : st.value("conditions", Json::array())) {
    if (c.value("type", "") == type) return c.value("status", "") + " " + c.value("reason", "");
  }
  return "";
}

TEST_F(WorkloadHealthClusterTest, EachKindInTheStatesItsControllerMakes) {
  struct Case {
    const char* name;
    std::string kind;
    std::string yaml;  // of a workload whose name is the yaml's
    std::function<bool(const Json&)> settled;
    seconds since_change;  // of the update under way
    api::ExtensionHealth want;
  } cases[] = {
      {"Deployment healthy", "Deployment", WorkloadYaml("w8", "Deployment", 0),
       [](const Json& st) { return Condition(st, "Available") == "True MinimumReplicasAvailable"; },
       seconds(10), api::EXTN_HEALTH_HEALTHY},
      {"Deployment progressing", "Deployment", WorkloadYaml("w9", "Deployment", 1),
       [](const Json& st) {
         return Condition(st, "Available") == "False MinimumReplicasUnavailable" &&
                Condition(st, "Progressing").starts_with("True ");
       },
       seconds(10), api::EXTN_HEALTH_UNKNOWN},
      {"Deployment failed: its progress deadline missed", "Deployment",
       WorkloadYaml("w10", "Deployment", 1, 1),
       [](const Json& st) {
         return Condition(st, "Progressing") == "False ProgressDeadlineExceeded";
       },
       seconds(10), api::EXTN_HEALTH_UNHEALTHY},
      {"StatefulSet healthy", "StatefulSet", WorkloadYaml("w11", "StatefulSet", 0),
       [](const Json& st) {
         return st.value("replicas", -1) == 0 && !st.value("updateRevision", "").empty() &&
                st.value("currentRevision", "") == st.value("updateRevision", "");
       },
       seconds(10), api::EXTN_HEALTH_HEALTHY},
      {"StatefulSet progressing: its pod never ready", "StatefulSet",
       WorkloadYaml("w12", "StatefulSet", 1),
       [](const Json& st) { return st.value("replicas", 0) == 1; }, seconds(10),
       api::EXTN_HEALTH_UNKNOWN},
      {"StatefulSet failed: not ready past its bound", "StatefulSet",
       WorkloadYaml("w13", "StatefulSet", 1),
       [](const Json& st) { return st.value("replicas", 0) == 1; }, seconds(600),
       api::EXTN_HEALTH_UNHEALTHY},
      {"DaemonSet healthy: no node to run it", "DaemonSet", WorkloadYaml("w14", "DaemonSet", 0),
       [](const Json& st) { return st.contains("desiredNumberScheduled"); }, seconds(10),
       api::EXTN_HEALTH_HEALTHY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t at = c.yaml.find("name: ") + 6;
    const std::string name = c.yaml.substr(at, c.yaml.find('\n', at) - at);
    ASSERT_NO_FATAL_FAILURE(CreateAndSettle(c.kind, name, c.yaml, c.settled));
    // An update of an installed extension under way since `since_change`.
    api::Extension e = workload_testing::MakeExtension(ns(), "ext", c.yaml, "2.0.0");
    e.Status.State = api::EXTN_STATE_PROCESSING;
    e.Status.Version = "2.0.0";
    api::StandardCondition ready;
    ready.Type = "Ready";
    ready.Status = "Unknown";
    ready.LastTransitionTime = clock_.Now() - c.since_change;
    e.Status.Conditions = {ready};
    auto got = getExtensionHealth(k8s_->CachingClient(), log_.logger(), e, clock_.Now());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << log_.Text();
  }
}

}  // namespace
}  // namespace workload
