#include "workload/extension_health.h"

#include "kube/builtin_types.h"
#include "operations/manifest.h"
#include "workload/extension_conditions.h"

namespace workload {

namespace {

constexpr std::string_view kAvailable = "Available";
constexpr std::string_view kProgressing = "Progressing";
constexpr std::string_view kTrue = "True";
constexpr std::string_view kFalse = "False";
constexpr std::string_view kUnknown = "Unknown";

// The version stamp must match the desired version once the extension has a recorded
// version; an out-of-sync extension is judged by conditions alone.
base::Result<void> checkVersion(const api::Extension& extension, const kube::Deployment& d) {
  if (extension.Status.Version.empty() || extension.Status.State == api::EXTN_STATE_OUT_OF_SYNC) {
    return base::Ok();
  }
  const auto annotations = d.GetAnnotations();
  const auto it = annotations.find(ExtensionVersionAnnotation());
  if (it == annotations.end()) {
    return base::Fail("unable to retrieve Extension Version Annotation extension instance");
  }
  if (it->second != extension.Spec.Version) {
    return base::Fail(
        "extension version in deployment and that of parent extension spec versions mismatch, "
        "retry after some time");
  }
  return base::Ok();
}

// Whether the Deployment's controller reports a rollout under way and, by
// its own clock, within its progress deadline: Progressing is True for one
// of the reasons the controller gives while it moves replicas to the new
// spec (once that is done the reason is NewReplicaSetAvailable; a missed
// deadline turns the condition False; a paused or resumed Deployment shows
// Unknown, which the table judges).
bool rollingOut(const kube::Deployment& d) {
  for (const kube::Condition& c : d.status.conditions) {
    if (c.type != kProgressing || c.status != kTrue) continue;
    return c.reason == "ReplicaSetUpdated" || c.reason == "NewReplicaSetCreated" ||
           c.reason == "FoundNewReplicaSet";
  }
  return false;
}

// The Progressing False condition the controller writes when it cannot
// create the new ReplicaSet (quota, a webhook refusing it). That sync fails
// before it records the generation as observed, so the condition is the
// controller's word on the current generation when it is the only one not
// observed; further behind, it may be about a spec since replaced (an update
// that failed so, and the rollback this run wrote over it).
const kube::Condition* replicaSetCreateError(const kube::Deployment& d) {
  if (d.status.observed_generation + 1 != d.GetGeneration()) return nullptr;
  for (const kube::Condition& c : d.status.conditions) {
    if (c.type == kProgressing && c.status == kFalse && c.reason == "ReplicaSetCreateError") {
      return &c;
    }
  }
  return nullptr;
}

// Whether the Deployment's progress deadline, counted from the extension's
// version change, has passed at `now`. Without a recorded change it has
// not.
bool deadlinePassed(const api::Extension& extension, const kube::Deployment& d, base::Time now) {
  const std::optional<base::Time> since = versionChangeTime(extension);
  if (!since) return false;
  const std::chrono::seconds deadline =
      d.spec.progress_deadline_seconds ? std::chrono::seconds(*d.spec.progress_deadline_seconds)
                                       : kDefaultProgressDeadline;
  return now - *since >= deadline;
}

}  // namespace

kube::NamespacedName deploymentKey(const api::Extension& extension,
                                   const kube::Unstructured& deployment) {
  const std::string written_ns = deployment.GetNamespace();
  return {written_ns.empty() ? extension.GetNamespace() : written_ns, deployment.GetName()};
}

std::vector<kube::NamespacedName> extensionDeployments(const api::Extension& extension) {
  std::vector<kube::NamespacedName> keys;
  auto objects = operations::getKubernetesObjectsFromString(
      extension.Spec.Objects, extension.Spec.ImageRegistry, extension.GetNamespace());
  if (!objects) return keys;
  for (const kube::Unstructured& obj : *objects) {
    if (obj.GetKind() == "Deployment") keys.push_back(deploymentKey(extension, obj));
  }
  return keys;
}

std::optional<base::Time> versionChangeTime(const api::Extension& extension) {
  const api::ExtensionStatus& s = extension.Status;
  if (s.State == api::EXTN_STATE_PROCESSING && !s.Version.empty() &&
      s.Version != extension.Spec.Version) {
    return std::nullopt;
  }
  std::optional<base::Time> latest;
  for (std::string_view type :
       {kConditionReady, kConditionProgressing, kConditionReconciling, kConditionStalled}) {
    const api::StandardCondition* c = api::FindCondition(s.Conditions, type);
    if (c == nullptr || !c->LastTransitionTime) continue;
    if (!latest || *c->LastTransitionTime > *latest) latest = c->LastTransitionTime;
  }
  return latest;
}

base::Result<api::ExtensionHealth> getExtensionHealth(kube::ObjectClient& client,
                                                      const logging::Logger& log,
                                                      const api::Extension& extension,
                                                      base::Time now) {
  logging::Logger entry = log.WithField("extension", extension.GetName());
  // Rendered exactly as deployed: a Deployment placed or named by the
  // template is found under the name it was deployed with.
  auto objects = operations::getKubernetesObjectsFromString(
      extension.Spec.Objects, extension.Spec.ImageRegistry, extension.GetNamespace());
  if (!objects) {
    return base::Fail(
        "unable to convert extension resources string blob to unstructured resources. error: " +
        objects.error().Message());
  }
  for (const kube::Unstructured& obj : *objects) {
    if (obj.GetKind() != "Deployment") continue;
    const std::string written_ns = obj.GetNamespace();
    const std::string name = obj.GetName();
    kube::Deployment d;
    if (auto read = client.Get(deploymentKey(extension, obj), d); !read) {
      return base::Fail(
          base::Wrap(read.error(), "reading deployment " + name + " in namespace " + written_ns));
    }
    if (auto checked = checkVersion(extension, d); !checked) return base::Fail(checked.error());

    const logging::Logger deployment = log.WithField("deployment", d.GetName());
    entry = deployment;
    // Conditions the controller wrote before it saw the current Deployment
    // judge the Deployment as it was before this run rewrote it (a rollback
    // judged by the failed version's conditions would end failed). Its
    // health is not known yet, and so not the extension's: a later
    // Deployment that looks healthy must not decide while this one may still
    // fail to roll out. The one condition that speaks of the current
    // generation unobserved decides as the table says.
    if (d.status.observed_generation < d.GetGeneration()) {
      if (const kube::Condition* failed = replicaSetCreateError(d)) {
        entry = deployment.WithField("condition", failed->ToJson());
        entry.Info("deployment in processing state");
        entry.Error("deployment is unhealthy");
        return api::EXTN_HEALTH_UNHEALTHY;
      }
      entry.Info("deployment not yet observed by its controller");
      return api::EXTN_HEALTH_UNKNOWN;
    }
    bool available = false;
    bool progressing = false;
    for (const kube::Condition& c : d.status.conditions) {
      entry = deployment.WithField("condition", c.ToJson());
      const bool is_available = c.type == kAvailable;
      if (!is_available && c.type != kProgressing) continue;
      entry.Info(is_available ? "deployment in available state" : "deployment in processing state");
      if (c.status == kFalse) {
        // A first installation whose pods are not up yet is not unhealthy.
        if (is_available && extension.Status.Version.empty()) continue;
        // Nor is an update whose new pods are still coming up within the
        // progress deadline (a Deployment the update added has no available
        // pod yet): whether it fails is not known until the controller says
        // so, and a later Deployment must not decide in its place. The
        // controller restarts its deadline whenever a pod becomes available,
        // so pods whose readiness comes and goes keep it from ever passing:
        // the wait ends when the deadline has passed since the version
        // changed.
        if (is_available && rollingOut(d)) {
          if (!deadlinePassed(extension, d, now)) {
            entry.Info("deployment rollout in progress");
            return api::EXTN_HEALTH_UNKNOWN;
          }
          entry.Info("deployment rollout past its progress deadline since the version changed");
        }
        entry.Error("deployment is unhealthy");
        return api::EXTN_HEALTH_UNHEALTHY;
      }
      if (c.status == kTrue && d.status.unavailable_replicas == 0) {
        entry.Debug("deployment is processing");
        (is_available ? available : progressing) = true;
      } else if (c.status == kUnknown) {
        entry.Error("deployment is unknown");
        return api::EXTN_HEALTH_UNKNOWN;
      }
    }
    if (available && progressing) return api::EXTN_HEALTH_HEALTHY;
  }
  entry.Debug("unable to determine extension health conclusively");
  return api::EXTN_HEALTH_UNKNOWN;
}

}  // namespace workload
