/*
 * Builds Kubernetes objects as JSON and sends them to the test run's API server through
 * RawRequest. Each creator works out the resource path, posts the body and hands back the server's
 * answer, whose uid later calls need for owner references. Status is written by a separate patch
 * after creation. Refused creates and patches are recorded as non-fatal test failures, so the
 * caller goes on with whatever was answered. Deployments take two steps: the body from
 * DeploymentBody must be on the server before SettleDeployment is called for the same health.
 */
#include "testing/cluster_objects.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/system.h"
#include "testing/controlplane.h"
#include "yaml/yaml.h"

namespace testing_support {

using Json = nlohmann::json;

namespace {

// Parses without exceptions: a body that is not JSON, such as an empty one, becomes null instead
// of nlohmann's discarded value.
Json Parse(const RawResponse& r) {
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// Accepts only 201, so an object that already exists (409) fails the test, and the JSON returned
// is then the server's error answer rather than the object.
Json Post(const std::string& path, const Json& body) {
  const RawResponse r = RawRequest("POST", path, body.dump());
  EXPECT_EQ(r.status, 201) << path << ": " << r.body;
  return Parse(r);
}

// Status goes through the /status sub-resource because kinds that have one ignore status sent to
// the main path. A merge patch replaces arrays whole, so lists such as conditions and active must
// be passed complete.
void MergeStatus(const std::string& path, const Json& patch) {
  const RawResponse r =
      RawRequest("PATCH", path + "/status", patch.dump(), "application/merge-patch+json");
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
}

// The owner has to be an object as the server returned it: the server assigns the uid, and the
// garbage collector matches owners by it. The result is an array of one entry because
// ownerReferences is a list.
Json ControllerRef(const Json& owner, bool controller) {
  return Json::array({{{"apiVersion", owner["apiVersion"]},
                       {"kind", owner["kind"]},
                       {"name", owner["metadata"]["name"]},
                       {"uid", owner["metadata"]["uid"]},
                       {"controller", controller},
                       {"blockOwnerDeletion", false}}});
}

// The default suits Jobs, which accept only Never or OnFailure. A Deployment's template accepts
// only Always, so DeploymentBody passes that.
Json PodSpec(const char* restart = "Never") {
  return {{"restartPolicy", restart},
          {"containers", Json::array({{{"name", "c"}, {"image", "busybox"}}})}};
}

std::string Plural(const std::string& api_version, const std::string& resource,
                   const std::string& ns) {
  // The core group has its own root: for namespace t, v1 gives /api/v1/namespaces/t/pods, while
  // apps/v1 gives /apis/apps/v1/namespaces/t/deployments.
  const std::string root = api_version == "v1" ? "/api/v1" : "/apis/" + api_version;
  return root + "/namespaces/" + ns + "/" + resource;
}

}  // namespace

std::vector<Json> SystemCRDs() {
  std::ifstream in(std::string(QUILLON_SOURCE_DIR) + "/deploy/crds/clusters.quillon.dev.yaml");
  std::stringstream read;
  read << in.rdbuf();
  // The file is written for quillon.dev: its group, and the names made of
  // it, follow the build's domain.
  std::string text = read.str();
  const std::string written = "clusters.quillon.dev";
  const std::string group = "clusters." + std::string(base::kSystemDomain);
  // The search resumes after the inserted text, not at its start: with the domain quillon.dev the
  // replacement equals the text searched for, and looking again at the same place would never end.
  for (auto at = text.find(written); at != std::string::npos;
       at = text.find(written, at + group.size())) {
    text.replace(at, written.size(), group);
  }
  auto docs = yaml::ToJsonAll(text);
  EXPECT_TRUE(docs.has_value()) << docs.error().Message();
  std::vector<Json> out;
  if (!docs) return out;
  for (Json& d : *docs) {
    // Documents that are not mappings are dropped, so InstallCRD is handed objects only.
    if (d.is_object()) out.push_back(std::move(d));
  }
  return out;
}

void InstallSystemCRDs() {
  static std::once_flag once;
  // Other callers block until the first install is done, its wait for discovery included. ASSERT
  // leaves the lambda by a normal return, so call_once counts a failed install as done and does
  // not repeat it.
  std::call_once(once, [] {
    const std::vector<Json> crds = SystemCRDs();
    ASSERT_FALSE(crds.empty());
    for (const Json& d : crds) InstallCRD(d);
  });
}

std::string CronJobApiVersion() {
  const Json list = Parse(RawRequest("GET", "/apis/batch/v1"));
  for (const Json& r : list.value("resources", Json::array())) {
    // The exact comparison passes over cronjobs/status, which discovery lists as an entry of its
    // own.
    if (r.value("name", "") == "cronjobs") return "batch/v1";
  }
  // Older servers serve Jobs in batch/v1 but cron jobs only in the beta version, so finding the
  // group version is not enough.
  return "batch/v1beta1";
}

Json CreateCronJob(const std::string& ns, const std::string& name) {
  // One value serves both path and body, because the server refuses a body whose apiVersion
  // differs from the path's.
  const std::string v = CronJobApiVersion();
  Json body = {{"apiVersion", v},
               {"kind", "CronJob"},
               {"metadata", {{"name", name}}},
               {"spec",
                {{"schedule", "*/5 * * * *"},
                 {"suspend", true},
                 {"jobTemplate", {{"spec", {{"template", {{"spec", PodSpec()}}}}}}}}}};
  return Post(Plural(v, "cronjobs", ns), body);
}

void SetActiveJobs(const std::string& ns, const Json& cronjob,
                   const std::map<std::string, std::string>& uid_to_name) {
  // The map is keyed by uid, so two Jobs sharing a name can both be listed. The patch replaces the
  // earlier list, and an empty map clears it.
  Json active = Json::array();
  for (const auto& [uid, name] : uid_to_name) {
    active.push_back({{"apiVersion", "batch/v1"},
                      {"kind", "Job"},
                      {"namespace", ns},
                      {"name", name},
                      {"uid", uid}});
  }
  const std::string v = cronjob["apiVersion"];
  MergeStatus(Plural(v, "cronjobs", ns) + "/" + cronjob["metadata"]["name"].get<std::string>(),
              {{"status", {{"active", active}}}});
}

Json CreateJob(const std::string& ns, const std::string& name, const Json& owner, bool controller,
               bool finished) {
  Json body = {
      {"apiVersion", "batch/v1"},
      {"kind", "Job"},
      {"metadata", {{"name", name}, {"ownerReferences", ControllerRef(owner, controller)}}},
      {"spec", {{"parallelism", 0}, {"template", {{"spec", PodSpec()}}}}}};
  Json job = Post(Plural("batch/v1", "jobs", ns), body);
  // The server drops status sent with a create, hence the second request. The job returned is the
  // answer to the first one: it shows no completion, and its resourceVersion is older than the
  // stored one.
  if (finished) {
    const std::string now = "2024-01-01T00:00:00Z";
    MergeStatus(Plural("batch/v1", "jobs", ns) + "/" + name,
                {{"status",
                  {{"startTime", now},
                   {"completionTime", now},
                   {"succeeded", 1},
                   {"conditions", Json::array({{{"type", "Complete"},
                                                {"status", "True"},
                                                {"lastProbeTime", now},
                                                {"lastTransitionTime", now}}})}}}});
  }
  return job;
}

Json CreatePod(const std::string& ns, const std::string& name, const Json& owner) {
  Json body = {{"apiVersion", "v1"},
               {"kind", "Pod"},
               {"metadata", {{"name", name}, {"ownerReferences", ControllerRef(owner, true)}}},
               {"spec", PodSpec()}};
  return Post(Plural("v1", "pods", ns), body);
}

// Anything but 200 counts as absent, so a refused request, or one that got no answer (status 0),
// also gives false.
bool Exists(const std::string& path) { return RawRequest("GET", path).status == 200; }

// Two numbers in the spec steer the health. Healthy asks for 0 replicas, which needs no pod to
// start; unhealthy asks for 1 with a deadline of 1 second, which soon passes; pending asks for 1
// with 3600 seconds, so the deadline stays out of reach for an hour.
Json DeploymentBody(const std::string& ns, const std::string& name, Health health,
                    const std::string& version) {
  Json body = {
      {"apiVersion", "apps/v1"},
      {"kind", "Deployment"},
      {"metadata", {{"name", name}, {"namespace", ns}}},
      {"spec",
       {{"replicas", health == Health::kHealthy ? 0 : 1},
        {"progressDeadlineSeconds", health == Health::kUnhealthy ? 1 : 3600},
        {"selector", {{"matchLabels", {{"app", name}}}}},
        {"template", {{"metadata", {{"labels", {{"app", name}}}}}, {"spec", PodSpec("Always")}}}}}};
  // An empty version leaves the annotation out instead of storing an empty one.
  if (!version.empty()) {
    body["metadata"]["annotations"] = {
        {std::string(base::kSystemDomain) + "/extension-version", version}};
  }
  return body;
}

// Builds the expected status, then finds out whether a controller runs, since that decides who
// writes it. Without one the status is patched in and checked once. With one this function only
// reads, and waits up to 60 seconds for the state to last.
bool SettleDeployment(const std::string& ns, const std::string& name, Health health) {
  auto cond = [](const char* type, const char* status, const char* reason) {
    return Json{{"type", type},
                {"status", status},
                {"reason", reason},
                {"lastUpdateTime", "2024-01-01T00:00:00Z"},
                {"lastTransitionTime", "2024-01-01T00:00:00Z"}};
  };
  Json status;
  switch (health) {
    case Health::kHealthy:
      status = {
          {"replicas", 0},
          {"conditions", Json::array({cond("Available", "True", "MinimumReplicasAvailable"),
                                      cond("Progressing", "True", "NewReplicaSetAvailable")})}};
      break;
    case Health::kUnhealthy:
      status = {
          {"replicas", 1},
          {"unavailableReplicas", 1},
          {"conditions", Json::array({cond("Available", "False", "MinimumReplicasUnavailable"),
                                      cond("Progressing", "False", "ProgressDeadlineExceeded")})}};
      break;
    // For matches(), pending and unhealthy differ only in Progressing: both have 1 unavailable
    // replica and Available False.
    case Health::kPending:
      status = {
          {"replicas", 1},
          {"unavailableReplicas", 1},
          {"conditions", Json::array({cond("Available", "False", "MinimumReplicasUnavailable"),
                                      cond("Progressing", "True", "ReplicaSetUpdated")})}};
      break;
  }
  const std::string path = Plural("apps/v1", "deployments", ns) + "/" + name;
  // Compares the unavailable count and each condition's type and status; reasons and times are
  // left out, as a controller fills in its own. An absent count reads as 0. The condition maps
  // must be equal, so an extra live condition such as ReplicaFailure also prevents a match.
  auto matches = [&] {
    const Json live = Parse(RawRequest("GET", path));
    const Json& st = live.contains("status") ? live["status"] : Json::object();
    if (st.value("unavailableReplicas", 0) != status.value("unavailableReplicas", 0)) return false;
    std::map<std::string, std::string> want, got;
    for (const Json& c : status["conditions"]) want[c["type"]] = c["status"];
    for (const Json& c : st.value("conditions", Json::array())) got[c["type"]] = c["status"];
    return want == got;
  };
  // A running Deployment controller has observed the current generation
  // within moments; it then owns the status and we only wait for it.
  const bool controller = Eventually(
      [&] {
        // A new Deployment has generation 1; with no observedGeneration the test is 0 >= 1 and
        // stays false for the 3 seconds. The status patched below does not set observedGeneration,
        // so a later call on the same object still finds no controller.
        const Json live = Parse(RawRequest("GET", path));
        return live["status"].value("observedGeneration", 0) >=
               live["metadata"].value("generation", 1);
      },
      std::chrono::seconds(3));
  if (!controller) {
    MergeStatus(path, {{"status", status}});
    return matches();
  }
  // The controller moves through intermediate states (a progress deadline
  // reset by a new replica count, ...): the state must hold for a while.
  const auto steady_for = std::chrono::milliseconds(2500);
  auto since = std::chrono::steady_clock::now();
  bool held = false;
  return Eventually(
      [&] {
        // One mismatch restarts the clock: if the state matches from 1 s to 2 s, breaks, and
        // matches again from 4 s on, the result is true at about 6.5 s.
        if (!matches()) {
          held = false;
          return false;
        }
        if (!held) {
          held = true;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= steady_for;
      },
      std::chrono::seconds(60));
}

// Meant for comparing two snapshots: a stored change, status included, alters a resourceVersion,
// while a creation or deletion adds or removes a key.
std::map<std::string, std::string> ResourceVersions(const std::string& ns) {
  const std::string group = "/apis/clusters." + std::string(QUILLON_SYSTEM_DOMAIN) + "/v1alpha1";
  const std::string core = "/api/v1/namespaces/" + ns;
  std::map<std::string, std::string> out;
  for (const std::string& path :
       {core + "/configmaps", core + "/secrets", core + "/serviceaccounts",
        "/apis/apps/v1/namespaces/" + ns + "/deployments",
        "/apis/" + CronJobApiVersion() + "/namespaces/" + ns + "/cronjobs",
        core + "/events?fieldSelector=involvedObject.kind%3DExtension",
        group + "/namespaces/" + ns + "/extensions",
        group + "/namespaces/" + ns + "/extensionintegrations",
        group + "/extensionresourceowners?labelSelector=corva-extension-namespace%3D" + ns}) {
    const Json list = Json::parse(RawRequest("GET", path).body, nullptr, false);
    EXPECT_TRUE(list.is_object() && list.contains("items")) << path;
    if (!list.is_object()) continue;
    for (const Json& item : list.value("items", Json::array())) {
      const std::string name = item["metadata"].value("name", "");
      // The two account names are skipped only in the serviceaccounts list, so a ConfigMap called
      // default is still reported; the token prefixes are skipped in every list.
      const bool account = path.ends_with("/serviceaccounts");
      if ((account && (name == "default" || name == "quillon-workload")) ||
          name.starts_with("default-token-") || name.starts_with("quillon-workload-token-")) {
        continue;
      }
      // The key holds the whole list path, query included, so objects of different kinds with the
      // same name stay apart.
      out[path + "/" + name] = item["metadata"].value("resourceVersion", "");
    }
  }
  const Json self = Json::parse(RawRequest("GET", core).body, nullptr, false);
  // This key cannot collide with the others, which all begin with a slash.
  out["namespace"] = self.is_object() ? self["metadata"].value("resourceVersion", "") : "";
  return out;
}

}  // namespace testing_support
