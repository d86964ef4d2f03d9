// Whole runs of the built quillon-workload program against the local
// control plane, as the cron job runs it (POD_NAMESPACE and KUBECONFIG set,
// log lines as JSON on standard output): job cleaning, the extension stage
// and the status stage, their failures and the exit status; and the life of
// extensions over successive runs, with the standard conditions and the
// events each run leaves on them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string_view>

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
using testing_support::Health;
using testing_support::LogEntries;
using testing_support::RawRequest;

class RunStagesTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    testing_support::InstallSystemCRDs();
    dir_ = fs::temp_directory_path() / ("quillon-stages-" + std::to_string(getpid()) + "-" + ns());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ControlPlaneTest::TearDown();
  }

  Outcome Run(bool with_namespace = true, std::vector<std::string> more_env = {}) {
    std::vector<std::string> env = {"HOME=" + dir_.string(), "TZ=UTC0",
                                    "KUBECONFIG=" + cp().kubeconfig};
    if (with_namespace) env.push_back("POD_NAMESPACE=" + ns());
    for (std::string& e : more_env) env.push_back(std::move(e));
    return cmd_testing::RunProcess({QUILLON_WORKLOAD_BIN}, env, dir_);
  }

  std::string ExtensionsPath() {
    return "/apis/" + kGroupVersion + "/namespaces/" + ns() + "/extensions";
  }
  void CreateExtension(const json& e) {
    const auto r = RawRequest("POST", ExtensionsPath(), e.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  json Extension(const std::string& name) {
    const auto r = RawRequest("GET", ExtensionsPath() + "/" + name);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  void Patch(const std::string& path, const json& patch) {
    const auto r = RawRequest("PATCH", path, patch.dump(), "application/merge-patch+json");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string DeploymentPath(const std::string& name) {
    return "/apis/apps/v1/namespaces/" + ns() + "/deployments/" + name;
  }

  fs::path dir_;
};

json ExtensionBody(const std::string& name, const std::string& version, const std::string& owner,
                   const std::string& objects) {
  return {{"apiVersion", kGroupVersion},
          {"kind", "Extension"},
          {"metadata", {{"name", name}}},
          {"spec",
           {{"name", name},
            {"version", version},
            {"objects", objects},
            {"imageRegistry", "registry.example.com"},
            {"deploymentStrategy", {{"type", "rolling"}, {"extensionLifecycleOwner", owner}}}}}};
}

// A ServiceAccount and a Deployment placed and named by the template; with
// `replicas` 0 it becomes healthy, with 1 (no node runs it) unhealthy after
// its one-second progress deadline.
// The web extension's objects. A version with replicas is a new rollout (a
// new image): only a rollout can miss its progress deadline, a mere scale-up
// of a finished one never does.
std::string WebObjects(int replicas) {
  return "apiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: web\n---\n"
         "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: {{ .Namespace }}-web\n"
         "  namespace: {{ .Namespace }}\nspec:\n  replicas: " +
         std::to_string(replicas) +
         "\n  progressDeadlineSeconds: 1\n  selector:\n    matchLabels: {app: web}\n"
         "  template:\n    metadata:\n      labels: {app: web}\n    spec:\n"
         "      serviceAccountName: web\n      containers:\n"
         "      - name: web\n        image: \"{{ .ImageRegistry }}/web:" +
         std::to_string(replicas + 1) + ".0\"\n";
}

TEST_F(RunStagesTest, CollectsFinishedJobsAndKeepsTheActiveOne) {
  const json cronjob = testing_support::CreateCronJob(ns(), "quillon-workload");
  const json old = testing_support::CreateJob(ns(), "old", cronjob, true, true);
  const json active = testing_support::CreateJob(ns(), "active", cronjob, true, false);
  testing_support::CreatePod(ns(), "old-pod", old);
  testing_support::SetActiveJobs(ns(), cronjob, {{active["metadata"]["uid"], "active"}});
  const Outcome o = Run();
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(testing_support::Exists("/api/v1/namespaces/" + ns() + "/pods/old-pod"));
  EXPECT_TRUE(testing_support::Exists("/apis/batch/v1/namespaces/" + ns() + "/jobs/active"));
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return !testing_support::Exists("/apis/batch/v1/namespaces/" + ns() + "/jobs/old"); }));
}

TEST_F(RunStagesTest, AFailedStageDoesNotStopTheLaterOnes) {
  // No cron job: the cleaning fails; an extension whose Deployment does not
  // exist cannot be judged once it is processing.
  CreateExtension(ExtensionBody("new", "1.0.0", "quillon",
                                "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\n"));
  const Outcome o = Run();
  EXPECT_EQ(o.status, 1) << o.out;
  const auto errors = ErrorMessages(o.out);
  ASSERT_FALSE(errors.empty()) << o.out;
  EXPECT_EQ(errors.front(), "failed to clean previous jobs");
  for (const auto& e : LogEntries(o.out)) {
    if (e["msg"] == "failed to clean previous jobs") {
      EXPECT_TRUE(e["error"].get<std::string>().starts_with(
          "get quillon-workload cronjob in namespace " + ns()))
          << e;
    }
  }
  // The status stage still ran.
  EXPECT_EQ(Extension("new")["status"].value("state", 0), 3) << o.out;
}

TEST_F(RunStagesTest, UnknownNamespaceEndsTheRunBeforeTheExtensionStages) {
  if (fs::exists("/var/run/secrets/kubernetes.io/serviceaccount/namespace")) {
    GTEST_SKIP() << "running in a pod: the program reads the pod's own namespace file";
  }
  CreateExtension(ExtensionBody("new", "1.0.0", "quillon", ""));
  const Outcome o = Run(/*with_namespace=*/false);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(ErrorMessages(o.out), (std::vector<std::string>{"failed to clean previous jobs",
                                                            "failed to create extension handler"}))
      << o.out;
  EXPECT_FALSE(Extension("new").contains("status") &&
               Extension("new")["status"].value("state", 0) != 0);
}

// ---- Whole runs in a table: what each run leaves on an extension ----

// The raw API paths of a namespace's objects.
std::string ExtensionsPathOf(const std::string& ns) {
  return "/apis/" + kGroupVersion + "/namespaces/" + ns + "/extensions";
}
std::string DeploymentPathOf(const std::string& ns, const std::string& name) {
  return "/apis/apps/v1/namespaces/" + ns + "/deployments/" + name;
}
void MergePatch(const std::string& path, const json& patch) {
  const auto r = RawRequest("PATCH", path, patch.dump(), "application/merge-patch+json");
  ASSERT_EQ(r.status, 200) << path << ": " << r.body;
}
json Get(const std::string& path) {
  return json::parse(RawRequest("GET", path).body, nullptr, false);
}

// The web Deployment without a replica count (a count set by hand stays
// through the three-way apply) and with a deadline that never passes in a
// test: scaled to 0 it is healthy, scaled up (no node runs its pod)
// unavailable, which judges an installed version unhealthy.
std::string ScalableWebObjects() {
  return "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: {{ .Namespace }}-web\n"
         "  namespace: {{ .Namespace }}\nspec:\n  progressDeadlineSeconds: 600\n"
         "  selector:\n    matchLabels: {app: web}\n  template:\n    metadata:\n"
         "      labels: {app: web}\n    spec:\n      containers:\n"
         "      - name: web\n        image: \"{{ .ImageRegistry }}/web:1.0\"\n";
}

// Scales the namespace's web Deployment and waits until its controller has
// observed that and reports it (un)available.
void ScaleWeb(const std::string& ns, int replicas) {
  const std::string path = DeploymentPathOf(ns, ns + "-web");
  MergePatch(path, {{"spec", {{"replicas", replicas}}}});
  const std::string available = replicas == 0 ? "True" : "False";
  ASSERT_TRUE(testing_support::Eventually([&] {
    const json d = Get(path);
    if (d["status"].value("observedGeneration", 0) != d["metadata"].value("generation", -1)) {
      return false;
    }
    for (const json& c : d["status"].value("conditions", json::array())) {
      if (c.value("type", "") == "Available") return c.value("status", "") == available;
    }
    return false;
  })) << Get(path).dump();
}

// Waits until the deployment controller has observed the web Deployment's
// spec as it stands.
void WebObserved(const std::string& ns) {
  const std::string path = DeploymentPathOf(ns, ns + "-web");
  ASSERT_TRUE(testing_support::Eventually([&] {
    const json d = Get(path);
    return d["status"].value("observedGeneration", 0) == d["metadata"].value("generation", -1);
  }));
}

// The configurations an installer wrote with an update.
struct Recorded {
  std::string previous, last_applied;
};

// A new version of the extension `name`, with the configurations the
// deployer records (none when `record` is false); returns what it wrote.
Recorded Update(const std::string& ns, const std::string& version, const std::string& objects,
                bool record, const std::string& name = "app") {
  const std::string path = ExtensionsPathOf(ns) + "/" + name;
  const json live = Get(path);
  json patch = {{"spec", {{"version", version}, {"objects", objects}}}};
  Recorded written;
  if (record) {
    json previous = live;
    previous["metadata"] = {{"name", name}};
    previous.erase("status");
    json next = previous;
    next["spec"]["version"] = version;
    next["spec"]["objects"] = objects;
    written = {previous.dump(), next.dump()};
    patch["metadata"]["annotations"] = {{Key("previous-configuration"), written.previous},
                                        {Key("last-applied-configuration"), written.last_applied}};
  }
  MergePatch(path, patch);
  return written;
}

// An update whose installer wrote the annotations, with a previous
// configuration that the API server will not take back: its version is
// empty, which the Extension schema refuses for an owned extension. The
// extension stage deploys the update (the previous version has no objects
// to prune); a rollback's spec write is refused on every run.
void UpdateWithUnrestorablePrevious(const std::string& ns) {
  Update(ns, "2.0.0", WebObjects(1), true);
  const std::string path = ExtensionsPathOf(ns) + "/app";
  json previous = Get(path);
  previous["metadata"] = {{"name", "app"}};
  previous.erase("status");
  previous["spec"]["version"] = "";
  previous["spec"]["objects"] = "";
  MergePatch(path,
             {{"metadata", {{"annotations", {{Key("previous-configuration"), previous.dump()}}}}}});
}

// Two Deployments, web and worker, placed and named by the template; the
// worker with `worker_replicas` (1: a new rollout that no node runs, which
// misses its one-second progress deadline).
std::string TwoDeployments(int worker_replicas) {
  std::string worker = WebObjects(worker_replicas);
  for (size_t at = worker.find("web"); at != std::string::npos; at = worker.find("web", at)) {
    worker.replace(at, 3, "worker");
  }
  // The worker's ServiceAccount document is dropped: web's serves both.
  worker = worker.substr(worker.find("---\n") + 4);
  worker.replace(worker.find("serviceAccountName: worker"), 26, "serviceAccountName: web");
  return WebObjects(0) + "---\n" + worker;
}

// A StatefulSet of `replicas` (1: a pod that never becomes ready, no node
// running it) with image tag `tag`.
std::string StatefulSetObjects(int replicas, const std::string& tag) {
  return "apiVersion: apps/v1\nkind: StatefulSet\nmetadata:\n  name: db\nspec:\n"
         "  replicas: " +
         std::to_string(replicas) +
         "\n  serviceName: db\n  selector:\n    matchLabels: {app: db}\n"
         "  template:\n    metadata:\n      labels: {app: db}\n    spec:\n      containers:\n"
         "      - name: db\n        image: \"{{ .ImageRegistry }}/db:" +
         tag + "\"\n";
}

// Waits until the StatefulSet controller has observed db as it stands and
// reports `ready` of `replicas` (the pod it makes never becomes ready).
void StatefulSetObserved(const std::string& ns, int replicas) {
  const std::string path = "/apis/apps/v1/namespaces/" + ns + "/statefulsets/db";
  ASSERT_TRUE(testing_support::Eventually([&] {
    const json s = Get(path);
    const json st = s.value("status", json::object());
    return st.value("observedGeneration", 0) == s["metadata"].value("generation", -1) &&
           st.value("replicas", -1) == replicas && st.value("readyReplicas", 0) == 0;
  })) << Get(path).dump();
}

// Moves the extension's recorded version change `ago` into the past: the
// transition times of its standard conditions (what versionChangeTime
// reads), written through the status sub-resource, so that a processing
// timeout passes without the test waiting for it.
void VersionChangedAgo(const std::string& ns, std::chrono::seconds ago) {
  const std::string path = ExtensionsPathOf(ns) + "/app";
  json e = Get(path);
  const auto then = std::chrono::system_clock::now() - ago;
  const std::time_t t = std::chrono::system_clock::to_time_t(then);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  for (json& c : e["status"]["conditions"]) c["lastTransitionTime"] = stamp;
  const auto r = RawRequest("PUT", path + "/status", e.dump());
  ASSERT_EQ(r.status, 200) << r.body;
}

// What a scenario's own check of a run sees.
struct RunView {
  const std::string& ns;
  const Outcome& outcome;
  const json& app;  // as the run left it
  // "Type Reason" of every event the run recorded on "app": a new Event
  // object, or one more in the count of an existing one.
  const std::multiset<std::string>& events;
};

struct TableRun {
  const char* name;
  std::function<void(const std::string& ns)> before;  // may be empty
  int status;
  // The accepted "Status Reason" of the Ready condition after the run.
  std::set<std::string> ready;
  std::function<void(const RunView&)> check = nullptr;  // the scenario's own; may be empty
};

struct RunScenario {
  const char* name;
  std::string objects;  // of version 1.0.0
  std::vector<TableRun> runs;
  // After the last run, per "Type Reason": the counts of its Event objects
  // on "app" (one per distinct message). Every event recorded must be named
  // here or in `maybe_events`.
  std::map<std::string, std::multiset<int>> events;
  // Other extensions of the namespace, made before the first run (may be empty).
  std::function<void(const std::string& ns)> setup = nullptr;
  // Events whose presence depends on the deployment controller's timing
  // (the scenario's own checks say when they may come).
  std::set<std::string> maybe_events = {};
};

void Settled(const std::string& ns) {
  ASSERT_TRUE(testing_support::SettleDeployment(ns, ns + "-web", Health::kHealthy));
}

json Extension(const std::string& ns, const std::string& name) {
  return Get(ExtensionsPathOf(ns) + "/" + name);
}
json StatusOf(const std::string& ns, const std::string& name) {
  return Extension(ns, name).value("status", json::object());
}
// "Status Reason" of an extension's Ready condition, "none" without one.
std::string ReadyOf(const json& extension) {
  for (const json& c :
       extension.value("status", json::object()).value("conditions", json::array())) {
    if (c.value("type", "") == "Ready") return c.value("status", "") + " " + c.value("reason", "");
  }
  return "none";
}
// "Type Reason" of the Event objects on an extension.
std::multiset<std::string> EventsOf(const std::string& ns, const std::string& name) {
  std::multiset<std::string> out;
  const json list = Get("/api/v1/namespaces/" + ns +
                        "/events?fieldSelector=involvedObject.kind%3DExtension,"
                        "involvedObject.name%3D" +
                        name);
  for (const json& e : list.value("items", json::array())) {
    out.insert(e.value("type", "") + " " + e.value("reason", ""));
  }
  return out;
}
bool ConfigMapExists(const std::string& ns, const std::string& name) {
  return testing_support::Exists("/api/v1/namespaces/" + ns + "/configmaps/" + name);
}
std::string DeployedVersion(const std::string& ns) {
  return Get(DeploymentPathOf(ns, ns + "-web"))["metadata"]
      .value("annotations", json::object())
      .value(Key("extension-version"), "");
}
// The run ended with exactly these errors logged, and tried to delete no
// object already gone but those `gone` names.
void LoggedErrors(const Outcome& o, const std::vector<std::string>& errors,
                  const std::set<std::string>& gone = {}) {
  EXPECT_EQ(ErrorMessages(o.out), errors) << o.out;
  for (const json& e : testing_support::LogEntries(o.out)) {
    if (e.value("msg", "") != "resource already deleted") continue;
    EXPECT_TRUE(gone.contains(e.value("resource_name", ""))) << e.dump();
  }
}
// The status names the generation the run deployed: the extension's own,
// but after a rollback rewrote the desired version (rolling back,
// unhealthy), the one before.
void ObservedTheDeployedGeneration(const json& e) {
  const json st = e.value("status", json::object());
  const int64_t lag = st.value("state", 0) == 1 && st.value("health", 0) == 2 ? 1 : 0;
  EXPECT_EQ(st.value("observedGeneration", 0), e["metadata"].value("generation", -1) - lag)
      << e.dump();
}

using Events = std::multiset<std::string>;

// The objects of "later", listed after "app": a Deployment "later-web" of `version`
// with no replicas, healthy once its controller has seen it.
std::string LaterObjects(const std::string& version) {
  return "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: later-web\nspec:\n"
         "  replicas: 0\n  selector:\n    matchLabels: {app: later}\n  template:\n"
         "    metadata:\n      labels: {app: later}\n    spec:\n      containers:\n"
         "      - name: web\n        image: \"{{ .ImageRegistry }}/later:" +
         version + "\"\n";
}

// The failing update of "app" stops the extension stage before "later",
// which was stamped Ready and has a new version of its own waiting: the
// conditions must not call it Ready for a version that was never deployed.
RunScenario DeployFailsThreeRuns() {
  const std::string rendering_fails = "kind: {{ .Nope }}\n";
  auto later_not_reached = [](const RunView& v) {
    const json later = Extension(v.ns, "later");
    EXPECT_EQ(later["spec"].value("version", ""), "2.0.0");
    EXPECT_NE(ReadyOf(later).substr(0, 4), "True") << later.dump();
    EXPECT_EQ(Get(DeploymentPathOf(v.ns, "later-web"))["metadata"]["annotations"].value(
                  Key("extension-version"), ""),
              "1.0.0")
        << "the extension stage reached the extension after the failing one";
  };
  return {
      "deploy_fails_three_runs",
      WebObjects(0),
      {{"first", nullptr, 0, {"Unknown Processing"}},
       {"healthy",
        [](const std::string& ns) {
          Settled(ns);
          ASSERT_TRUE(testing_support::SettleDeployment(ns, "later-web", Health::kHealthy));
        },
        0,
        {"True Processed"},
        [](const RunView& v) { EXPECT_EQ(ReadyOf(Extension(v.ns, "later")), "True Processed"); }},
       {"fails",
        [=](const std::string& ns) {
          Update(ns, "2.0.0", rendering_fails, true);
          Update(ns, "2.0.0", LaterObjects("2.0.0"), true, "later");
        },
        1,
        {"False DeployFailed"},
        later_not_reached},
       // The status steps of the next runs fail too (the objects cannot be
       // parsed for health): the conditions stay as the first failure left
       // them.
       {"fails again", nullptr, 1, {"False DeployFailed"}, later_not_reached},
       {"and again", nullptr, 1, {"False DeployFailed"}, later_not_reached}},
      {{"Normal Applied", {1}},
       {"Normal Processing", {1}},
       {"Normal Processed", {1}},
       {"Warning DeployFailed", {3}},
       {"Warning Processing", {1}},
       {"Warning StatusFailed", {2}}},
      [](const std::string& ns) {
        json later = ExtensionBody("later", "1.0.0", "quillon", LaterObjects("1.0.0"));
        const auto r = RawRequest("POST", ExtensionsPathOf(ns), later.dump());
        ASSERT_EQ(r.status, 201) << r.body;
      }};
}

// An update rolled back over seven runs: 1.0.0 deployed and judged healthy,
// 2.0.0 deployed with the configurations its installer recorded (a
// ConfigMap added, one kept, one 1.0.0 had kept too), judged unhealthy and
// rolled back, 1.0.0 deployed again with what only 2.0.0 had deleted,
// judged, and left alone. Beside "app", an extension of another owner that
// is never touched, and one marked as having an image that was not found
// until the mark is lifted.
RunScenario UpdateThenRollback() {
  const std::string maps =
      "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: kept}\n"
      "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: dropped}\n";
  const std::string v1_objects = WebObjects(0) + maps;
  const std::string v2_objects =
      WebObjects(1) + maps + "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: added}\n";
  // What the update wrote, and the state the redeploying run left.
  struct Shared {
    Recorded written;
    int redeployed = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto foreign_untouched = [](const std::string& ns) {
    const json foreign = StatusOf(ns, "foreign");
    EXPECT_TRUE(foreign.empty() || foreign.value("state", 0) == 0) << foreign.dump();
    EXPECT_EQ(EventsOf(ns, "foreign"), Events{});
  };
  return {
      "update_then_rollback",
      v1_objects,
      {{"first",
        nullptr,
        0,
        {"Unknown Processing"},
        [=](const RunView& v) {
          LoggedErrors(v.outcome, {});
          EXPECT_EQ(v.app.value("status", json::object()).value("state", 0), 3);
          EXPECT_TRUE(testing_support::Exists(DeploymentPathOf(v.ns, v.ns + "-web")));
          ObservedTheDeployedGeneration(v.app);
          EXPECT_EQ(v.events, (Events{"Normal Applied", "Normal Processing"}));
          const json marked = Extension(v.ns, "marked");
          EXPECT_EQ(marked["status"].value("state", 0), 7);
          EXPECT_EQ(ReadyOf(marked), "False OutOfSync");
          EXPECT_EQ(EventsOf(v.ns, "marked"), (Events{"Normal Applied", "Warning OutOfSync"}));
          foreign_untouched(v.ns);
        }},
       {"healthy",
        [](const std::string& ns) {
          Settled(ns);
          MergePatch(ExtensionsPathOf(ns) + "/marked",
                     {{"metadata", {{"annotations", {{Key("image-not-found"), nullptr}}}}}});
        },
        0,
        {"True Processed"},
        [](const RunView& v) {
          LoggedErrors(v.outcome, {});
          EXPECT_EQ(v.app.value("status", json::object()).value("state", 0), 4);
          EXPECT_EQ(v.app.value("status", json::object()).value("health", 0), 1);
          EXPECT_EQ(v.app.value("status", json::object()).value("version", ""), "1.0.0");
          ObservedTheDeployedGeneration(v.app);
          EXPECT_EQ(v.events, Events{"Normal Processed"});
          const json marked = Extension(v.ns, "marked");
          EXPECT_EQ(marked["status"].value("state", 0), 3);
          EXPECT_EQ(ReadyOf(marked), "Unknown Processing");
        }},
       {"update",
        [=](const std::string& ns) { shared->written = Update(ns, "2.0.0", v2_objects, true); },
        0,
        {"Unknown Processing"},
        [=](const RunView& v) {
          LoggedErrors(v.outcome, {});
          EXPECT_EQ(v.app.value("status", json::object()).value("state", 0), 3);
          EXPECT_EQ(v.app.value("status", json::object()).value("version", ""), "2.0.0");
          EXPECT_EQ(v.app.value("status", json::object()).value("previousVersion", ""), "1.0.0");
          ObservedTheDeployedGeneration(v.app);
          const json live = Get(DeploymentPathOf(v.ns, v.ns + "-web"));
          EXPECT_EQ(live["spec"]["replicas"], 1);
          EXPECT_EQ(DeployedVersion(v.ns), "2.0.0");
          EXPECT_TRUE(ConfigMapExists(v.ns, "added"));
          EXPECT_TRUE(ConfigMapExists(v.ns, "dropped"));
          EXPECT_EQ(v.events, (Events{"Normal Applied", "Normal Processing"}));
          // Exactly what the installer wrote: never replaced.
          const json annotations = v.app["metadata"].value("annotations", json::object());
          EXPECT_EQ(annotations.value(Key("previous-configuration"), ""), shared->written.previous);
          EXPECT_EQ(annotations.value(Key("last-applied-configuration"), ""),
                    shared->written.last_applied);
        }},
       {"unhealthy",
        [](const std::string& ns) {
          ASSERT_TRUE(testing_support::SettleDeployment(ns, ns + "-web", Health::kUnhealthy));
        },
        0,
        {"False RollingBack"},
        [=](const RunView& v) {
          LoggedErrors(v.outcome, {"deployment is unhealthy"});
          // Back to the desired state of 1.0.0, the two annotations swapped.
          EXPECT_EQ(v.app.value("status", json::object()).value("state", 0), 1);
          EXPECT_EQ(v.app.value("status", json::object()).value("health", 0), 2);
          EXPECT_EQ(v.app["spec"]["version"], "1.0.0");
          EXPECT_EQ(v.app["spec"]["objects"], v1_objects);
          ObservedTheDeployedGeneration(v.app);
          const json annotations = v.app["metadata"].value("annotations", json::object());
          EXPECT_EQ(annotations.value(Key("previous-configuration"), ""),
                    shared->written.last_applied);
          EXPECT_EQ(annotations.value(Key("last-applied-configuration"), ""),
                    shared->written.previous);
          EXPECT_EQ(v.events, Events{"Warning RollingBack"});
        }},
       // The restored version's Deployment comes up (what the next run's
       // apply makes of it, brought about beforehand so that its health is
       // settled). Whether this run can judge it depends on the deployment
       // controller: until it has observed the restamped spec, the
       // conditions describe the Deployment the run replaced and decide
       // nothing (still rolling back, a Warning as every step while rolling
       // back); once it has, they are healthy (rolled back). Either way the
       // step moves the versions on, and what only 2.0.0 had is deleted.
       {"redeployed",
        [](const std::string& ns) {
          MergePatch(DeploymentPathOf(ns, ns + "-web"), {{"spec", {{"replicas", 0}}}});
          Settled(ns);
        },
        0,
        {"False RollingBack", "False RolledBack"},
        [=](const RunView& v) {
          LoggedErrors(v.outcome, {});
          EXPECT_EQ(DeployedVersion(v.ns), "1.0.0");
          const int state = shared->redeployed =
              v.app.value("status", json::object()).value("state", 0);
          ASSERT_TRUE(state == 1 || state == 2) << v.app.dump();
          EXPECT_EQ(v.app.value("status", json::object()).value("health", 0), state == 1 ? 0 : 1);
          EXPECT_EQ(v.app.value("status", json::object()).value("version", ""), "1.0.0");
          EXPECT_EQ(v.app.value("status", json::object()).value("previousVersion", ""), "2.0.0");
          EXPECT_EQ(ReadyOf(v.app), state == 1 ? "False RollingBack" : "False RolledBack");
          ObservedTheDeployedGeneration(v.app);
          EXPECT_EQ(v.events,
                    (Events{"Normal Applied", "Normal Pruned",
                            state == 1 ? "Warning HealthUnknown" : "Warning RolledBack"}));
          EXPECT_FALSE(ConfigMapExists(v.ns, "added"));
          EXPECT_TRUE(ConfigMapExists(v.ns, "dropped"));
          EXPECT_TRUE(ConfigMapExists(v.ns, "kept"));
          EXPECT_EQ(v.app["metadata"]
                        .value("annotations", json::object())
                        .value(Key("previous-configuration"), ""),
                    shared->written.last_applied);
        }},
       // Once the controller has seen the restored spec and found it
       // healthy: rolled back, the versions moved on once more (already so
       // when the run before could judge it).
       {"judged",
        WebObserved,
        0,
        {"False RolledBack"},
        [=](const RunView& v) {
          // The previous configuration still names 2.0.0, whose ConfigMap
          // "added" every run after the rollback deletes once more.
          LoggedErrors(v.outcome, {}, {"added"});
          EXPECT_EQ(v.app.value("status", json::object()).value("state", 0), 2);
          EXPECT_EQ(v.app.value("status", json::object()).value("health", 0), 1);
          EXPECT_EQ(v.app.value("status", json::object()).value("version", ""), "1.0.0");
          ObservedTheDeployedGeneration(v.app);
          if (shared->redeployed == 1) {
            EXPECT_EQ(v.app.value("status", json::object()).value("previousVersion", ""), "1.0.0");
            EXPECT_EQ(v.events, Events{"Warning RolledBack"});
          } else {
            EXPECT_EQ(v.app.value("status", json::object()).value("previousVersion", ""), "2.0.0");
            EXPECT_EQ(v.events, Events{});
          }
        }},
       // Stays rolled back while healthy.
       {"stays",
        nullptr,
        0,
        {"False RolledBack"},
        [=](const RunView& v) {
          LoggedErrors(v.outcome, {}, {"added"});
          EXPECT_EQ(v.app.value("status", json::object()).value("state", 0), 2);
          EXPECT_EQ(v.events, Events{}) << "a run that changed nothing recorded an event";
          foreign_untouched(v.ns);
        }}},
      {{"Normal Applied", {1, 1, 1}},
       {"Normal Processing", {1, 1}},
       {"Normal Processed", {1}},
       {"Normal Pruned", {1}},
       {"Warning RollingBack", {1}},
       {"Warning RolledBack", {1}}},
      [](const std::string& ns) {
        // Not owned: never deployed, never advanced.
        auto r = RawRequest("POST", ExtensionsPathOf(ns),
                            ExtensionBody("foreign", "1.0.0", "corva", WebObjects(0)).dump());
        ASSERT_EQ(r.status, 201) << r.body;
        // Marked: its image was not found.
        json marked = ExtensionBody("marked", "1.0.0", "quillon",
                                    "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: marked}\n");
        marked["metadata"]["annotations"] = {{Key("image-not-found"), "true"}};
        r = RawRequest("POST", ExtensionsPathOf(ns), marked.dump());
        ASSERT_EQ(r.status, 201) << r.body;
      },
      {"Warning HealthUnknown"}};
}

// The runs that take "app" from 1.0.0 to an unhealthy 2.0.0 and roll it
// back to 1.0.0, judged healthy.
std::vector<TableRun> UpdateRolledBack() {
  return {
      {"first", nullptr, 0, {"Unknown Processing"}},
      {"healthy", Settled, 0, {"True Processed"}},
      {"update",
       [](const std::string& ns) { Update(ns, "2.0.0", WebObjects(1), true); },
       0,
       {"Unknown Processing"}},
      {"unhealthy",
       [](const std::string& ns) {
         ASSERT_TRUE(testing_support::SettleDeployment(ns, ns + "-web", Health::kUnhealthy));
       },
       0,
       {"False RollingBack"}},
      // The restored version's Deployment comes up (brought about
      // beforehand so that its health is settled). Whether this run can
      // judge it depends on the deployment controller having observed the
      // restamped spec.
      {"redeployed",
       [](const std::string& ns) {
         MergePatch(DeploymentPathOf(ns, ns + "-web"), {{"spec", {{"replicas", 0}}}});
         Settled(ns);
       },
       0,
       {"False RollingBack", "False RolledBack"}},
      {"judged", WebObserved, 0, {"False RolledBack"}},
  };
}

std::vector<TableRun> Then(std::vector<TableRun> runs, const std::vector<TableRun>& more) {
  runs.insert(runs.end(), more.begin(), more.end());
  return runs;
}

// Day-2 requests and the hold: the app's objects' resource versions, its
// annotations and its status members.
std::map<std::string, std::string> WebVersions(const std::string& ns) {
  return {
      {"ServiceAccount", Get("/api/v1/namespaces/" + ns + "/serviceaccounts/web")["metadata"].value(
                             "resourceVersion", "")},
      {"Deployment",
       Get(DeploymentPathOf(ns, ns + "-web"))["metadata"].value("resourceVersion", "")}};
}
void AnnotateApp(const std::string& ns, const std::string& key, const json& value) {
  MergePatch(ExtensionsPathOf(ns) + "/app", {{"metadata", {{"annotations", {{key, value}}}}}});
}
std::string ConditionStatus(const json& status, const std::string& type) {
  for (const json& c : status.value("conditions", json::array())) {
    if (c.value("type", "") == type) return c.value("status", "");
  }
  return "";
}

// What a GitOps tool does after the rollback: it writes the rejected spec
// back as it was (spec fields only, as kubectl apply's patch does); the
// objects' resource versions then must not move.
RunScenario HeldAgainstGitOps() {
  auto versions = std::make_shared<std::map<std::string, std::string>>();
  const auto remember = [versions](const std::string& ns) { *versions = WebVersions(ns); };
  const auto unmoved = [versions](const RunView& v) {
    EXPECT_EQ(WebVersions(v.ns), *versions) << "the held version was deployed again";
    EXPECT_EQ(v.app["spec"].value("version", ""), "2.0.0") << "the desired version was rewritten";
    EXPECT_EQ(v.app["status"].value("rejected", json::object()).value("version", ""), "2.0.0");
    EXPECT_EQ(DeployedVersion(v.ns), "1.0.0");
  };
  const std::vector<TableRun> gitops = {
      {"written back",
       [remember](const std::string& ns) {
         MergePatch(ExtensionsPathOf(ns) + "/app",
                    {{"spec", {{"version", "2.0.0"}, {"objects", WebObjects(1)}}}});
         remember(ns);
       },
       0,
       {"False RejectedVersionHeld"},
       unmoved},
      {"held again", remember, 0, {"False RejectedVersionHeld"}, unmoved},
      {"new version",
       [](const std::string& ns) { Update(ns, "3.0.0", WebObjects(0), false); },
       0,
       {"Unknown Processing"},
       [](const RunView& v) {
         const json st = v.app.value("status", json::object());
         EXPECT_FALSE(st.contains("rejected")) << st.dump();
         EXPECT_EQ(DeployedVersion(v.ns), "3.0.0");
       }},
  };
  return {"rollback_held_against_gitops",
          WebObjects(0),
          Then(UpdateRolledBack(), gitops),
          // Applied: 1.0.0, 2.0.0, 1.0.0 restored, 3.0.0; the held runs
          // apply nothing.
          {{"Normal Applied", {1, 1, 1, 1}},
           {"Normal Processing", {1, 1, 1}},
           {"Normal Processed", {1}},
           {"Warning RollingBack", {1}},
           {"Warning RolledBack", {1}},
           {"Warning RejectedVersionHeld", {2}}},
          nullptr,
          // As in update_then_rollback: whether the redeploying run can
          // judge the restored Deployment depends on the controller.
          {"Warning HealthUnknown"}};
}

// A GitOps tool that puts the rejected spec back before the next run has
// deployed the restored one (Argo CD's self-heal does so within seconds):
// the restored version is put in place all the same, and then held.
RunScenario HeldBeforeTheRestoreWasDeployed() {
  std::vector<TableRun> runs = UpdateRolledBack();
  runs.resize(4);  // up to the rollback's step
  const std::vector<TableRun> gitops = {
      // As in the redeployed run of UpdateRolledBack, the Deployment is
      // brought to the restored version's replicas and settled first: the
      // controller then carries no deadline-exceeded condition of the
      // rejected version over to the restored one, so that whether this
      // run judges the restored Deployment (healthy) or not (unknown)
      // depends on the controller's timing alone.
      {"written back at once",
       [](const std::string& ns) {
         MergePatch(DeploymentPathOf(ns, ns + "-web"), {{"spec", {{"replicas", 0}}}});
         Settled(ns);
         MergePatch(ExtensionsPathOf(ns) + "/app",
                    {{"spec", {{"version", "2.0.0"}, {"objects", WebObjects(1)}}}});
       },
       0,
       {"False RollingBack", "False RejectedVersionHeld"},
       [](const RunView& v) {
         EXPECT_EQ(DeployedVersion(v.ns), "1.0.0") << "the restored version was not put in place";
         EXPECT_EQ(v.app["spec"].value("version", ""), "2.0.0");
       }},
      {"judged",
       [](const std::string& ns) {
         Settled(ns);
         WebObserved(ns);
       },
       0,
       {"False RejectedVersionHeld"},
       [](const RunView& v) {
         EXPECT_EQ(v.app["status"].value("state", 0), 2);
         EXPECT_EQ(v.events.count("Warning RejectedVersionHeld"), 1u);
       }},
  };
  // The judging run rolls back and holds, and records the hold. The run
  // before records it too when the deployment controller has already
  // observed the restored Deployment within that run; while still rolling
  // back otherwise, the hold records nothing there. So the event's count
  // is 1 or 2, and the judging run's own check asks for it.
  return {"rejected_written_back_at_once",
          WebObjects(0),
          Then(runs, gitops),
          {{"Normal Applied", {1, 1, 1}},
           {"Normal Processing", {1, 1}},
           {"Normal Processed", {1}},
           {"Warning RollingBack", {1}},
           {"Warning RolledBack", {1}}},
          nullptr,
          // The restored Deployment, applied by that very run, is judged
          // only once its controller has observed it.
          {"Warning HealthUnknown", "Warning RejectedVersionHeld"}};
}

// Suspended, a changed spec is not deployed and nothing is written; the
// other conditions keep what they said. Resumed, it deploys.
RunScenario SuspendAndResume() {
  auto versions = std::make_shared<std::map<std::string, std::string>>();
  const auto untouched = [versions](const RunView& v) {
    EXPECT_EQ(WebVersions(v.ns), *versions);
    EXPECT_EQ(DeployedVersion(v.ns), "1.0.0");
    const json st = v.app.value("status", json::object());
    EXPECT_EQ(ConditionStatus(st, "Suspended"), "True") << st.dump();
    EXPECT_EQ(st.value("version", ""), "1.0.0");
  };
  return {"suspend_and_resume",
          WebObjects(0),
          {{"first", nullptr, 0, {"Unknown Processing"}},
           {"healthy", Settled, 0, {"True Processed"}},
           {"suspended",
            [versions](const std::string& ns) {
              AnnotateApp(ns, Key("reconcile"), "disabled");
              Update(ns, "2.0.0", WebObjects(1), false);
              *versions = WebVersions(ns);
            },
            0,
            {"True Processed"},
            untouched},
           {"still suspended", nullptr, 0, {"True Processed"}, untouched},
           {"resumed",
            [](const std::string& ns) { AnnotateApp(ns, Key("reconcile"), nullptr); },
            0,
            {"Unknown Processing"},
            [](const RunView& v) {
              EXPECT_EQ(ConditionStatus(v.app.value("status", json::object()), "Suspended"), "");
              EXPECT_EQ(DeployedVersion(v.ns), "2.0.0");
            }}},
          // Nothing while suspended; 2.0.0 applied once resumed.
          {{"Normal Applied", {1, 1}}, {"Normal Processing", {1, 1}}, {"Normal Processed", {1}}}};
}

// A failed installation, retried on request: one more judgement, the
// request recorded; the same value again asks for nothing.
RunScenario RetryOnRequest() {
  const auto handled = [](const std::string& state) {
    return [state](const RunView& v) {
      const json st = v.app.value("status", json::object());
      EXPECT_EQ(st.value("lastHandledRequestedAt", ""), "2026-12-18T04:00:00Z") << st.dump();
      EXPECT_EQ(std::to_string(st.value("state", 0)), state) << st.dump();
    };
  };
  return {
      "retry_on_request",
      WebObjects(1),
      {{"first", nullptr, 0, {"Unknown Processing"}},
       {"failed",
        [](const std::string& ns) {
          ASSERT_TRUE(testing_support::SettleDeployment(ns, ns + "-web", Health::kUnhealthy));
        },
        0,
        {"False Failed"}},
       {"retried",
        [](const std::string& ns) { AnnotateApp(ns, Key("requested-at"), "2026-12-18T04:00:00Z"); },
        0,
        {"Unknown Processing"},
        handled("3")},
       {"judged again", nullptr, 0, {"False Failed"}, handled("5")},
       {"not asked again", nullptr, 0, {"False Failed"}, handled("5")}},
      // Failed twice with the same verdict: one Event counted twice; the
      // retry's step back to processing is a Processing of its own.
      {{"Normal Applied", {1}}, {"Normal Processing", {1, 1}}, {"Warning Failed", {2}}}};
}

std::vector<RunScenario> RunScenarios() {
  return {
      {"unchanged",
       WebObjects(0),
       {{"first", nullptr, 0, {"Unknown Processing"}},
        {"healthy", Settled, 0, {"True Processed"}},
        {"again", nullptr, 0, {"True Processed"}},
        {"and again", nullptr, 0, {"True Processed"}}},
       {{"Normal Applied", {1}}, {"Normal Processing", {1}}, {"Normal Processed", {1}}}},
      DeployFailsThreeRuns(),
      // An update whose Deployment is unhealthy, from a deployer that did
      // not record the previous configuration: every status step's
      // rollback fails, while every deploy succeeds.
      {"status_fails_three_runs",
       WebObjects(0),
       {{"first", nullptr, 0, {"Unknown Processing"}},
        {"healthy", Settled, 0, {"True Processed"}},
        {"update", UpdateWithUnrestorablePrevious, 0, {"Unknown Processing"}},
        {"fails",
         [](const std::string& ns) {
           ASSERT_TRUE(testing_support::SettleDeployment(ns, ns + "-web", Health::kUnhealthy));
         },
         1,
         {"Unknown Processing"}},
        {"fails again", nullptr, 1, {"Unknown Processing"}},
        {"and again", nullptr, 1, {"Unknown Processing"}}},
       {{"Normal Applied", {1, 1}},
        {"Normal Processing", {1, 1}},
        {"Normal Processed", {1}},
        {"Warning StatusFailed", {3}}}},
      UpdateThenRollback(),
      {"health_flapping",
       ScalableWebObjects(),
       {{"first", nullptr, 0, {"Unknown Processing"}},
        {"healthy", [](const std::string& ns) { ScaleWeb(ns, 0); }, 0, {"True Processed"}},
        {"unhealthy", [](const std::string& ns) { ScaleWeb(ns, 1); }, 0, {"False Unhealthy"}},
        {"healthy again", [](const std::string& ns) { ScaleWeb(ns, 0); }, 0, {"True Processed"}},
        {"unhealthy again",
         [](const std::string& ns) { ScaleWeb(ns, 1); },
         0,
         {"False Unhealthy"}}},
       {{"Normal Applied", {1}},
        {"Normal Processing", {1}},
        {"Normal Processed", {1}},
        {"Warning Unhealthy", {2}},
        {"Normal Healthy", {1}}}},
      // No workload at all: healthy, and Ready, once wholly deployed.
      {"no_deployment",
       "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\n",
       {{"first", nullptr, 0, {"Unknown Processing"}},
        {"deployed", nullptr, 0, {"True Processed"}},
        {"and still", nullptr, 0, {"True Processed"}}},
       {{"Normal Applied", {1}}, {"Normal Processing", {1}}, {"Normal Processed", {1}}}},
      // The first Deployment healthy, the second failing: the update is
      // unhealthy, and rolled back.
      {"second_deployment_fails",
       TwoDeployments(0),
       {{"first", nullptr, 0, {"Unknown Processing"}},
        {"healthy",
         [](const std::string& ns) {
           Settled(ns);
           ASSERT_TRUE(testing_support::SettleDeployment(ns, ns + "-worker", Health::kHealthy));
         },
         0,
         {"True Processed"}},
        {"update",
         [](const std::string& ns) { Update(ns, "2.0.0", TwoDeployments(1), true); },
         0,
         {"Unknown Processing"}},
        {"the worker fails",
         [](const std::string& ns) {
           ASSERT_TRUE(testing_support::SettleDeployment(ns, ns + "-worker", Health::kUnhealthy));
         },
         0,
         {"False RollingBack"}}},
       {{"Normal Applied", {1, 1}},
        {"Normal Processing", {1, 1}},
        {"Normal Processed", {1}},
        {"Warning RollingBack", {1}}}},
      // A StatefulSet update whose pod never becomes ready: the real
      // controller keeps it progressing; the processing timeout ends it.
      {"statefulset_processing_timeout",
       StatefulSetObjects(0, "1.0"),
       {{"first", nullptr, 0, {"Unknown Processing"}},
        {"healthy",
         [](const std::string& ns) { StatefulSetObserved(ns, 0); },
         0,
         {"True Processed"}},
        {"update",
         [](const std::string& ns) {
           Update(ns, "2.0.0", StatefulSetObjects(1, "2.0"), true);
           MergePatch(ExtensionsPathOf(ns) + "/app",
                      {{"spec", {{"deploymentStrategy", {{"processingTimeout", 300}}}}}});
         },
         0,
         {"Unknown Processing"}},
        {"progressing within the timeout",
         [](const std::string& ns) { StatefulSetObserved(ns, 1); },
         0,
         {"Unknown Processing"}},
        {"past the timeout",
         [](const std::string& ns) { VersionChangedAgo(ns, std::chrono::seconds(301)); },
         0,
         {"False RollingBack"}}},
       {{"Normal Applied", {1, 1}},
        {"Normal Processing", {1, 1}},
        {"Normal Processed", {1}},
        {"Warning RollingBack", {1}}}},
      // A deploy that fails, then a run that stops at an earlier extension
      // (isolation off) and never reaches this one: never Ready for the
      // generation that failed, although its Deployment is healthy.
      {"failed_deploy_then_not_reached",
       WebObjects(0),
       {{"first", nullptr, 0, {"Unknown Processing"}},
        {"healthy", Settled, 0, {"True Processed"}},
        {"fails",
         [](const std::string& ns) {
           Update(ns, "2.0.0",
                  WebObjects(0) +
                      "---\napiVersion: v1\nkind: ConfigMap\n"
                      "metadata: {name: Not_A_Name}\n",
                  true);
         },
         1,
         {"False DeployFailed"}},
        {"not reached",
         [](const std::string& ns) {
           Settled(ns);
           const auto r = RawRequest(
               "POST", ExtensionsPathOf(ns),
               ExtensionBody("aaa-first", "1.0.0", "quillon",
                             "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: Also_Bad}\n")
                   .dump());
           ASSERT_EQ(r.status, 201) << r.body;
         },
         1,
         {"False DeployFailed"}},
        {"still not reached", nullptr, 1, {"False DeployFailed"}}},
       // The failing pass applies what comes before the refused ConfigMap
       // (an Applied for 2.0.0 beside the DeployFailed); its status step
       // leaves the new generation stalled (a Warning); the runs that do not
       // reach it record nothing on it.
       {{"Normal Applied", {1, 1}},
        {"Normal Processing", {1}},
        {"Normal Processed", {1}},
        {"Warning DeployFailed", {1}},
        {"Warning Processing", {1}}}},
      HeldAgainstGitOps(),
      HeldBeforeTheRestoreWasDeployed(),
      SuspendAndResume(),
      RetryOnRequest(),
  };
}

void PrintTo(const RunScenario& s, std::ostream* os) { *os << s.name; }

class RunTableTest : public RunStagesTest, public ::testing::WithParamInterface<RunScenario> {};

// The truths every run leaves on every extension of the namespace: its
// conditions hold kstatus's one combination, and claim nothing for a
// generation that was not deployed (`listed_before`: the generations before
// the run).
void EachExtensionTellsTheTruth(const std::string& ns,
                                const std::map<std::string, int64_t>& listed_before) {
  for (const json& e : Get(ExtensionsPathOf(ns)).value("items", json::array())) {
    const std::string name = e["metadata"].value("name", "");
    SCOPED_TRACE(name);
    const int64_t generation = e["metadata"].value("generation", 0);
    const json st = e.value("status", json::object());
    std::map<std::string, json> conditions;
    for (const json& c : st.value("conditions", json::array())) {
      conditions[c.value("type", "")] = c;
    }
    if (conditions.empty()) continue;  // never stepped (another owner's)
    const auto is_true = [&](const char* type) {
      return conditions.contains(type) && conditions[type].value("status", "") == "True";
    };
    ASSERT_TRUE(conditions.contains("Ready")) << e.dump();
    // kstatus: exactly one of Ready, Reconciling and Stalled.
    EXPECT_EQ(is_true("Ready") + is_true("Reconciling") + is_true("Stalled"), 1) << st.dump();
    EXPECT_EQ(is_true("Progressing"), is_true("Reconciling")) << st.dump();
    // Nothing observed that this run's extension stage did not work on (a
    // rollback raises the generation after it); Ready only at the
    // generation as it stands, with every Deployment at its version.
    if (listed_before.contains(name)) {
      EXPECT_LE(st.value("observedGeneration", 0), listed_before.at(name)) << st.dump();
    }
    for (const auto& [type, c] : conditions) {
      EXPECT_EQ(c.value("observedGeneration", 0), st.value("observedGeneration", 0)) << type;
    }
    // A suspended extension's conditions stay as the generation they
    // observed left them.
    if (is_true("Ready") && !is_true("Suspended")) {
      EXPECT_EQ(st.value("observedGeneration", 0), generation)
          << "Ready for a generation not deployed";
      const json deployments =
          Get("/apis/apps/v1/namespaces/" + ns +
              "/deployments?labelSelector=corva-extension-name%3D" + e["spec"].value("name", ""));
      for (const json& d : deployments.value("items", json::array())) {
        EXPECT_EQ(
            d["metadata"].value("annotations", json::object()).value(Key("extension-version"), ""),
            e["spec"].value("version", "?"))
            << "Ready for a version that is not deployed";
      }
    }
  }
}

// Runs of the program over one extension "app" (and the scenario's others),
// a scenario each. After every run the conditions of every extension hold
// kstatus's one combination and claim nothing for a generation that was not
// deployed, and the Event objects on "app" are one per distinct event; the
// scenario checks the rest. After the last run, the counts of every event
// recorded on "app".
TEST_P(RunTableTest, EachRunLeavesTheTruth) {
  const RunScenario& scenario = GetParam();
  testing_support::CreateCronJob(ns(), "quillon-workload");
  CreateExtension(ExtensionBody("app", "1.0.0", "quillon", scenario.objects));
  if (scenario.setup) {
    ASSERT_NO_FATAL_FAILURE(scenario.setup(ns()));
  }
  const std::string events_path =
      "/api/v1/namespaces/" + ns() +
      "/events?fieldSelector=involvedObject.kind%3DExtension,involvedObject.name%3Dapp";
  std::map<std::string, std::multiset<int>> counts;
  std::map<std::string, int> seen_counts;  // per Event object
  for (const TableRun& run : scenario.runs) {
    SCOPED_TRACE(run.name);
    if (run.before) {
      ASSERT_NO_FATAL_FAILURE(run.before(ns()));
    }
    std::map<std::string, int64_t> listed_before;
    for (const json& e : Get(ExtensionsPathOf(ns())).value("items", json::array())) {
      listed_before[e["metadata"].value("name", "")] = e["metadata"].value("generation", 0);
    }
    const Outcome o = Run();
    EXPECT_EQ(o.status, run.status) << o.out;

    const json app = Extension("app");
    ASSERT_NO_FATAL_FAILURE(EachExtensionTellsTheTruth(ns(), listed_before));
    EXPECT_TRUE(run.ready.contains(ReadyOf(app))) << app.dump();

    // One Event object per distinct event; what this run recorded.
    std::set<std::string> distinct;
    counts.clear();
    Events recorded;
    for (const json& e : Get(events_path).value("items", json::array())) {
      const std::string key = e.value("type", "") + " " + e.value("reason", "");
      EXPECT_TRUE(distinct.insert(key + ": " + e.value("message", "")).second)
          << "two Event objects for " << key << ": " << e.value("message", "");
      const int count = e.value("count", 0);
      counts[key].insert(count);
      int& seen = seen_counts[e["metadata"].value("name", "")];
      for (; seen < count; ++seen) recorded.insert(key);
    }
    if (run.check) {
      ASSERT_NO_FATAL_FAILURE(run.check(RunView{ns(), o, app, recorded}));
    }
  }
  for (const auto& [key, want] : scenario.events) EXPECT_EQ(counts[key], want) << key;
  for (const auto& [key, have] : counts) {
    EXPECT_TRUE(scenario.events.contains(key) || scenario.maybe_events.contains(key))
        << "an event the scenario does not name: " << key << ", counts "
        << ::testing::PrintToString(have);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RunTableTest, ::testing::ValuesIn(RunScenarios()),
                         [](const ::testing::TestParamInfo<RunScenario>& info) {
                           return std::string(info.param.name);
                         });

// A run whose deadline is spent before its stages start: both leave every
// extension, say so in the log, and name them in one Warning event on the
// cron job, which the next run's same event counts on rather than repeats.
// Leaving extensions is no failure.
TEST_F(RunStagesTest, ARunPastItsDeadlineNamesTheLeftExtensionsOnItsCronJob) {
  const json cronjob = testing_support::CreateCronJob(ns(), "quillon-workload");
  for (const char* name : {"a", "b"}) {
    CreateExtension(ExtensionBody(
        name, "1.0.0", "quillon",
        "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: " + std::string(name) + "}\n"));
  }
  const std::string want =
      "run deadline near; left for the next run: extension stage: a, b; status stage: a, b";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const Outcome o = Run(true, {"QUILLON_RUN_DEADLINE=1ns"});
    EXPECT_EQ(o.status, 0) << o.out;
    int warned = 0;
    for (const json& e : LogEntries(o.out)) {
      if (e.value("msg", "").starts_with("run deadline near: the ")) {
        EXPECT_EQ(e.value("level", ""), "warning");
        EXPECT_TRUE(e.value("msg", "").ends_with(": a, b")) << e;
        ++warned;
      }
    }
    EXPECT_EQ(warned, 2) << o.out;
    EXPECT_FALSE(testing_support::Exists("/api/v1/namespaces/" + ns() + "/configmaps/a"));
    const json events =
        Get("/api/v1/namespaces/" + ns() + "/events?fieldSelector=involvedObject.kind%3DCronJob");
    ASSERT_EQ(events.value("items", json::array()).size(), 1u) << events.dump();
    const json& event = events["items"][0];
    EXPECT_EQ(event.value("type", ""), "Warning");
    EXPECT_EQ(event.value("reason", ""), "ExtensionsLeft");
    EXPECT_EQ(event.value("message", ""), want);
    EXPECT_EQ(event.value("count", 0), run);
    EXPECT_EQ(event["involvedObject"].value("uid", ""), cronjob["metadata"].value("uid", "?"));
    EXPECT_EQ(event["involvedObject"].value("name", ""), "quillon-workload");
  }
}

}  // namespace
