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

TEST_F(RunStagesTest, LifeOfAnExtensionOverSuccessiveRuns) {
  testing_support::CreateCronJob(ns(), "quillon-workload");
  const std::string v1_objects = WebObjects(0), v2_objects = WebObjects(1);
  const json v1 = ExtensionBody("life", "1.0.0", "quillon", v1_objects);
  CreateExtension(v1);
  // Not owned: never deployed, never advanced.
  CreateExtension(ExtensionBody("foreign", "1.0.0", "corva", WebObjects(0)));
  // Marked: its image was not found.
  json marked = ExtensionBody("marked", "1.0.0", "quillon",
                              "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: marked}\n");
  marked["metadata"]["annotations"] = {{Key("image-not-found"), "true"}};
  CreateExtension(marked);
  const std::string web = ns() + "-web";

  // A run succeeds; the only error lines are those `errors` names (the
  // health verdict on an unhealthy Deployment is one). Says whether it did,
  // so that the steps after a failed run are not judged.
  auto run = [&](const char* step, std::vector<std::string> errors = {}) {
    SCOPED_TRACE(step);
    const Outcome o = Run();
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(ErrorMessages(o.out), errors) << o.out;
    EXPECT_EQ(o.out.find("resource already deleted"), std::string::npos) << o.out;
    return o.status == 0 && ErrorMessages(o.out) == errors;
  };
  auto status = [&](const std::string& name) {
    json e = Extension(name);
    return e.contains("status") ? e["status"] : json::object();
  };
  // "Status Reason" of the extension's Ready condition; every standard
  // condition carries the generation the run deployed, which is the
  // extension's generation except after a rollback rewrote the desired version.
  auto ready = [&](const std::string& name) {
    const json e = Extension(name);
    const json st = e.value("status", json::object());
    const int64_t lag = st.value("state", 0) == 1 && st.value("health", 0) == 2 ? 1 : 0;
    EXPECT_EQ(st.value("observedGeneration", 0), e["metadata"].value("generation", -1) - lag)
        << name;
    std::string out = "none";
    for (const json& c : st.value("conditions", json::array())) {
      EXPECT_EQ(c.value("observedGeneration", 0), st.value("observedGeneration", -1)) << c;
      if (c.value("type", "") == "Ready") out = c.value("status", "") + " " + c.value("reason", "");
    }
    return out;
  };
  // "Type Reason" of the events on the extension since the last call.
  std::set<std::string> seen;
  auto new_events = [&](const std::string& name) {
    const auto r = RawRequest("GET", "/api/v1/namespaces/" + ns() +
                                         "/events?fieldSelector=involvedObject.kind%3DExtension,"
                                         "involvedObject.name%3D" +
                                         name);
    EXPECT_EQ(r.status, 200) << r.body;
    std::multiset<std::string> out;
    for (const json& e : json::parse(r.body, nullptr, false).value("items", json::array())) {
      if (!seen.insert(e["metadata"].value("name", "")).second) continue;
      EXPECT_EQ(e["involvedObject"]["uid"], Extension(name)["metadata"]["uid"]);
      EXPECT_EQ(e["source"].value("component", ""), "quillon-workload");
      out.insert(e.value("type", "") + " " + e.value("reason", ""));
    }
    return out;
  };
  using Events = std::multiset<std::string>;

  // 1: deployed; unspecified -> processing; the marked one is out of sync.
  ASSERT_TRUE(run("first"));
  EXPECT_EQ(status("life").value("state", 0), 3);
  EXPECT_EQ(status("marked").value("state", 0), 7);
  EXPECT_TRUE(status("foreign").empty() || status("foreign").value("state", 0) == 0);
  ASSERT_TRUE(testing_support::Exists(DeploymentPath(web)));
  EXPECT_EQ(ready("life"), "Unknown Processing");
  EXPECT_EQ(new_events("life"), (Events{"Normal Applied", "Normal Processing"}));
  EXPECT_EQ(ready("marked"), "False OutOfSync");
  EXPECT_EQ(new_events("marked"), (Events{"Normal Applied", "Warning OutOfSync"}));
  EXPECT_EQ(new_events("foreign"), Events{});

  // 2: healthy -> processed, version recorded. The mark lifted -> processing.
  ASSERT_TRUE(testing_support::SettleDeployment(ns(), web, Health::kHealthy));
  Patch(ExtensionsPath() + "/marked",
        {{"metadata", {{"annotations", {{Key("image-not-found"), nullptr}}}}}});
  ASSERT_TRUE(run("healthy"));
  EXPECT_EQ(status("life").value("state", 0), 4);
  EXPECT_EQ(status("life").value("health", 0), 1);
  EXPECT_EQ(status("life").value("version", ""), "1.0.0");
  EXPECT_EQ(status("marked").value("state", 0), 3);
  EXPECT_EQ(ready("life"), "True Processed");
  EXPECT_EQ(new_events("life"), Events{"Normal Processed"});
  EXPECT_EQ(ready("marked"), "Unknown Processing");

  // A new version, with the configurations the deployer records.
  json v2 = v1;
  v2["spec"]["version"] = "2.0.0";
  v2["spec"]["objects"] = v2_objects;
  Patch(ExtensionsPath() + "/life", {{"spec", {{"version", "2.0.0"}, {"objects", v2_objects}}},
                                     {"metadata",
                                      {{"annotations",
                                        {{Key("previous-configuration"), v1.dump()},
                                         {Key("last-applied-configuration"), v2.dump()}}}}}});

  // 3: the new version deployed; processed -> processing, 1.0.0 recorded as previous.
  ASSERT_TRUE(run("new version"));
  EXPECT_EQ(status("life").value("state", 0), 3);
  EXPECT_EQ(status("life").value("version", ""), "2.0.0");
  EXPECT_EQ(status("life").value("previousVersion", ""), "1.0.0");
  json live = json::parse(RawRequest("GET", DeploymentPath(web)).body);
  EXPECT_EQ(live["spec"]["replicas"], 1);
  EXPECT_EQ(live["metadata"]["annotations"][Key("extension-version")], "2.0.0");
  EXPECT_EQ(ready("life"), "Unknown Processing");
  EXPECT_EQ(new_events("life"), (Events{"Normal Applied", "Normal Processing"}));

  // 4: unhealthy -> the extension goes back to 1.0.0, rolling back.
  ASSERT_TRUE(testing_support::SettleDeployment(ns(), web, Health::kUnhealthy));
  ASSERT_TRUE(run("unhealthy", {"deployment is unhealthy"}));
  json life = Extension("life");
  EXPECT_EQ(life["status"].value("state", 0), 1);
  EXPECT_EQ(life["status"].value("health", 0), 2);
  EXPECT_EQ(life["spec"]["version"], "1.0.0");
  EXPECT_EQ(life["spec"]["objects"], v1_objects);
  EXPECT_EQ(life["metadata"]["annotations"][Key("previous-configuration")], v2.dump());
  EXPECT_EQ(life["metadata"]["annotations"][Key("last-applied-configuration")], v1.dump());
  EXPECT_EQ(ready("life"), "False RollingBack");
  EXPECT_EQ(new_events("life"), Events{"Warning RollingBack"});

  // The restored version's Deployment comes up (what the next run's apply
  // makes of it, brought about beforehand so that its health is settled).
  Patch(DeploymentPath(web), {{"spec", {{"replicas", 0}}}});
  ASSERT_TRUE(testing_support::SettleDeployment(ns(), web, Health::kHealthy));

  // 5: 1.0.0 deployed again. Whether this run can judge it depends on the
  // deployment controller: until it has observed the restored spec, the
  // conditions describe the Deployment the run replaced and decide nothing
  // (still rolling back); once it has, they are healthy (rolled back).
  // Either way the step moves the versions on.
  ASSERT_TRUE(run("redeployed"));
  live = json::parse(RawRequest("GET", DeploymentPath(web)).body);
  EXPECT_EQ(live["metadata"]["annotations"][Key("extension-version")], "1.0.0");
  const int redeployed = status("life").value("state", 0);
  ASSERT_TRUE(redeployed == 1 || redeployed == 2) << status("life").dump();
  EXPECT_EQ(status("life").value("health", 0), redeployed == 1 ? 0 : 1);
  EXPECT_EQ(status("life").value("version", ""), "1.0.0");
  EXPECT_EQ(status("life").value("previousVersion", ""), "2.0.0");
  EXPECT_EQ(ready("life"), redeployed == 1 ? "False RollingBack" : "False RolledBack");
  // Still rolling back, the health no longer known: a Warning, as every step while rolling back.
  EXPECT_EQ(new_events("life"), (Events{"Normal Applied", redeployed == 1 ? "Warning HealthUnknown"
                                                                          : "Warning RolledBack"}));

  if (redeployed == 1) {
    // Once the controller has seen the restored spec and found it healthy:
    // rolled back, the versions moved on once more.
    ASSERT_TRUE(testing_support::SettleDeployment(ns(), web, Health::kHealthy));
    ASSERT_TRUE(run("rolling back"));
    EXPECT_EQ(status("life").value("state", 0), 2);
    EXPECT_EQ(status("life").value("health", 0), 1);
    EXPECT_EQ(status("life").value("version", ""), "1.0.0");
    EXPECT_EQ(status("life").value("previousVersion", ""), "1.0.0");
    EXPECT_EQ(ready("life"), "False RolledBack");
    EXPECT_EQ(new_events("life"), Events{"Warning RolledBack"});
  }

  // 6: stays rolled back while healthy.
  ASSERT_TRUE(run("settled"));
  EXPECT_EQ(status("life").value("state", 0), 2);
  EXPECT_TRUE(status("foreign").empty() || status("foreign").value("state", 0) == 0);
  EXPECT_EQ(ready("life"), "False RolledBack");
  EXPECT_EQ(new_events("life"), Events{}) << "a run that changed nothing recorded an event";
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

// A new version of the extension "app", with the configurations the
// deployer records (none when `record` is false).
void Update(const std::string& ns, const std::string& version, const std::string& objects,
            bool record) {
  const std::string path = ExtensionsPathOf(ns) + "/app";
  const json live = Get(path);
  json patch = {{"spec", {{"version", version}, {"objects", objects}}}};
  if (record) {
    json previous = live;
    previous["metadata"] = {{"name", "app"}};
    previous.erase("status");
    json next = previous;
    next["spec"]["version"] = version;
    next["spec"]["objects"] = objects;
    patch["metadata"]["annotations"] = {{Key("previous-configuration"), previous.dump()},
                                        {Key("last-applied-configuration"), next.dump()}};
  }
  MergePatch(path, patch);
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

struct TableRun {
  const char* name;
  std::function<void(const std::string& ns)> before;  // may be empty
  int status;
  // The accepted "Status Reason" of the Ready condition after the run.
  std::set<std::string> ready;
  // Further checks after the run (may be empty).
  std::function<void(const std::string& ns)> after = nullptr;
};

struct RunScenario {
  const char* name;
  std::string objects;  // of version 1.0.0
  std::vector<TableRun> runs;
  // After the last run, per "Type Reason": the counts of its Event objects
  // (one per distinct message). Keys not named are not checked.
  std::map<std::string, std::multiset<int>> events;
};

void Settled(const std::string& ns) {
  ASSERT_TRUE(testing_support::SettleDeployment(ns, ns + "-web", Health::kHealthy));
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
std::string DeployedVersion(const std::string& ns) {
  return Get(DeploymentPathOf(ns, ns + "-web"))["metadata"]
      .value("annotations", json::object())
      .value(Key("extension-version"), "");
}
void AnnotateApp(const std::string& ns, const std::string& key, const json& value) {
  MergePatch(ExtensionsPathOf(ns) + "/app", {{"metadata", {{"annotations", {{key, value}}}}}});
}
json AppStatus(const std::string& ns) {
  return Get(ExtensionsPathOf(ns) + "/app").value("status", json::object());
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
  const auto unmoved = [versions](const std::string& ns) {
    EXPECT_EQ(WebVersions(ns), *versions) << "the held version was deployed again";
    const json app = Get(ExtensionsPathOf(ns) + "/app");
    EXPECT_EQ(app["spec"].value("version", ""), "2.0.0") << "the spec was rewritten";
    EXPECT_EQ(app["status"].value("rejected", json::object()).value("version", ""), "2.0.0");
    EXPECT_EQ(DeployedVersion(ns), "1.0.0");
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
       [](const std::string& ns) {
         EXPECT_FALSE(AppStatus(ns).contains("rejected")) << AppStatus(ns).dump();
         EXPECT_EQ(DeployedVersion(ns), "3.0.0");
       }},
  };
  return {"rollback_held_against_gitops",
          WebObjects(0),
          Then(UpdateRolledBack(), gitops),
          {{"Warning RollingBack", {1}}, {"Warning RejectedVersionHeld", {2}}}};
}

// A GitOps tool that puts the rejected spec back before the next run has
// deployed the restored one (Argo CD's self-heal does so within seconds):
// the restored version is put in place all the same, and then held.
RunScenario HeldBeforeTheRestoreWasDeployed() {
  std::vector<TableRun> runs = UpdateRolledBack();
  runs.resize(4);  // up to the rollback's step
  const std::vector<TableRun> gitops = {
      {"written back at once",
       [](const std::string& ns) {
         MergePatch(ExtensionsPathOf(ns) + "/app",
                    {{"spec", {{"version", "2.0.0"}, {"objects", WebObjects(1)}}}});
       },
       0,
       {"False RollingBack", "False RejectedVersionHeld"},
       [](const std::string& ns) {
         EXPECT_EQ(DeployedVersion(ns), "1.0.0") << "the restored version was not put in place";
         EXPECT_EQ(Get(ExtensionsPathOf(ns) + "/app")["spec"].value("version", ""), "2.0.0");
       }},
      {"judged",
       [](const std::string& ns) {
         Settled(ns);
         WebObserved(ns);
       },
       0,
       {"False RejectedVersionHeld"},
       [](const std::string& ns) { EXPECT_EQ(AppStatus(ns).value("state", 0), 2); }},
  };
  return {"rejected_written_back_at_once", WebObjects(0), Then(runs, gitops), {}};
}

// Suspended, a changed spec is not deployed and nothing is written; the
// other conditions keep what they said. Resumed, it deploys.
RunScenario SuspendAndResume() {
  auto versions = std::make_shared<std::map<std::string, std::string>>();
  const auto untouched = [versions](const std::string& ns) {
    EXPECT_EQ(WebVersions(ns), *versions);
    EXPECT_EQ(DeployedVersion(ns), "1.0.0");
    const json st = AppStatus(ns);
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
            [](const std::string& ns) {
              EXPECT_EQ(ConditionStatus(AppStatus(ns), "Suspended"), "");
              EXPECT_EQ(DeployedVersion(ns), "2.0.0");
            }}},
          {{"Normal Processing", {1, 1}}}};
}

// A failed installation, retried on request: one more judgement, the
// request recorded; the same value again asks for nothing.
RunScenario RetryOnRequest() {
  const auto handled = [](const std::string& state) {
    return [state](const std::string& ns) {
      const json st = AppStatus(ns);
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
      {}};
}

std::vector<RunScenario> RunScenarios() {
  const std::string rendering_fails = "kind: {{ .Nope }}\n";
  return {
      {"unchanged",
       WebObjects(0),
       {{"first", nullptr, 0, {"Unknown Processing"}},
        {"healthy", Settled, 0, {"True Processed"}},
        {"again", nullptr, 0, {"True Processed"}},
        {"and again", nullptr, 0, {"True Processed"}}},
       {{"Normal Applied", {1}}, {"Normal Processing", {1}}, {"Normal Processed", {1}}}},
      {"deploy_fails_three_runs",
       WebObjects(0),
       {{"first", nullptr, 0, {"Unknown Processing"}},
        {"healthy", Settled, 0, {"True Processed"}},
        {"fails",
         [=](const std::string& ns) { Update(ns, "2.0.0", rendering_fails, true); },
         1,
         {"False DeployFailed"}},
        // The status steps of the next runs fail too (the objects cannot be
        // parsed for health): the conditions stay as the first failure left
        // them.
        {"fails again", nullptr, 1, {"False DeployFailed"}},
        {"and again", nullptr, 1, {"False DeployFailed"}}},
       {{"Warning DeployFailed", {3}}, {"Warning StatusFailed", {2}}}},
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
       {{"Normal Applied", {1, 1}}, {"Normal Processing", {1, 1}}, {"Warning StatusFailed", {3}}}},
      {"update_then_rollback",
       WebObjects(0),
       Then(UpdateRolledBack(), {{"stays", nullptr, 0, {"False RolledBack"}}}),
       {{"Warning RollingBack", {1}}, {"Warning RolledBack", {1}}, {"Normal Processed", {1}}}},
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
       {{"Normal Processed", {1}}, {"Warning Unhealthy", {2}}, {"Normal Healthy", {1}}}},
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
       {{"Warning RollingBack", {1}}}},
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
       {{"Warning RollingBack", {1}}}},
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
       {{"Warning DeployFailed", {1}}}},
      HeldAgainstGitOps(),
      HeldBeforeTheRestoreWasDeployed(),
      SuspendAndResume(),
      RetryOnRequest(),
  };
}

void PrintTo(const RunScenario& s, std::ostream* os) { *os << s.name; }

class RunTableTest : public RunStagesTest, public ::testing::WithParamInterface<RunScenario> {};

// Runs of the program over one extension "app", a scenario each. After every
// run its conditions hold kstatus's one combination and claim nothing for a
// generation that was not deployed, and its Event objects are one per
// distinct event; after the last, their counts.
TEST_P(RunTableTest, EachRunLeavesTheTruth) {
  const RunScenario& scenario = GetParam();
  testing_support::CreateCronJob(ns(), "quillon-workload");
  CreateExtension(ExtensionBody("app", "1.0.0", "quillon", scenario.objects));
  const std::string events_path =
      "/api/v1/namespaces/" + ns() +
      "/events?fieldSelector=involvedObject.kind%3DExtension,involvedObject.name%3Dapp";
  std::map<std::string, std::multiset<int>> counts;
  for (const TableRun& run : scenario.runs) {
    SCOPED_TRACE(run.name);
    if (run.before) {
      ASSERT_NO_FATAL_FAILURE(run.before(ns()));
    }
    const int64_t generation_before = Extension("app")["metadata"].value("generation", 0);
    const Outcome o = Run();
    EXPECT_EQ(o.status, run.status) << o.out;

    const json app = Extension("app");
    const int64_t generation = app["metadata"].value("generation", 0);
    const json st = app.value("status", json::object());
    std::map<std::string, json> conditions;
    for (const json& c : st.value("conditions", json::array())) {
      conditions[c.value("type", "")] = c;
    }
    const auto is_true = [&](const char* type) {
      return conditions.contains(type) && conditions[type].value("status", "") == "True";
    };
    ASSERT_TRUE(conditions.contains("Ready")) << app.dump();
    const json& ready = conditions["Ready"];
    EXPECT_TRUE(run.ready.contains(ready.value("status", "") + " " + ready.value("reason", "")))
        << ready.dump();
    // kstatus: exactly one of Ready, Reconciling and Stalled.
    EXPECT_EQ(is_true("Ready") + is_true("Reconciling") + is_true("Stalled"), 1) << st.dump();
    EXPECT_EQ(is_true("Progressing"), is_true("Reconciling")) << st.dump();
    // Nothing observed that this run's extension stage did not work on (a
    // rollback raises the generation after it); Ready only at the
    // generation as it stands, with every Deployment at its version.
    EXPECT_LE(st.value("observedGeneration", 0), generation_before) << st.dump();
    for (const auto& [type, c] : conditions) {
      EXPECT_EQ(c.value("observedGeneration", 0), st.value("observedGeneration", 0)) << type;
    }
    // A suspended extension's conditions stay as the generation they
    // observed left them.
    if (is_true("Ready") && !is_true("Suspended")) {
      EXPECT_EQ(st.value("observedGeneration", 0), generation);
      const json deployments = Get("/apis/apps/v1/namespaces/" + ns() + "/deployments");
      for (const json& d : deployments.value("items", json::array())) {
        EXPECT_EQ(
            d["metadata"].value("annotations", json::object()).value(Key("extension-version"), ""),
            app["spec"].value("version", "?"))
            << "Ready for a version that is not deployed";
      }
    }
    // One Event object per distinct event.
    std::set<std::string> distinct;
    counts.clear();
    for (const json& e : Get(events_path).value("items", json::array())) {
      const std::string key = e.value("type", "") + " " + e.value("reason", "");
      EXPECT_TRUE(distinct.insert(key + ": " + e.value("message", "")).second)
          << "two Event objects for " << key << ": " << e.value("message", "");
      counts[key].insert(e.value("count", 0));
    }
    if (run.after) {
      ASSERT_NO_FATAL_FAILURE(run.after(ns()));
    }
  }
  for (const auto& [key, want] : scenario.events) EXPECT_EQ(counts[key], want) << key;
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
