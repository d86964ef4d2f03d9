// The Deployment rules of workload/workload_health.h.
#include "workload/workload_health.h"

namespace workload {

namespace {

constexpr std::string_view kAvailable = "Available";
constexpr std::string_view kProgressing = "Progressing";
constexpr std::string_view kTrue = "True";
constexpr std::string_view kFalse = "False";
constexpr std::string_view kUnknown = "Unknown";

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

std::chrono::seconds progressDeadline(const kube::Deployment& d) {
  return d.spec.progress_deadline_seconds ? std::chrono::seconds(*d.spec.progress_deadline_seconds)
                                          : kDefaultProgressDeadline;
}

}  // namespace

api::ExtensionHealth DeploymentHealth(const kube::Deployment& d, const WorkloadContext& ctx,
                                      const logging::Logger& log) {
  logging::Logger entry = log;
  // Conditions the controller wrote before it saw the current Deployment
  // judge the Deployment as it was before this run rewrote it (a rollback
  // judged by the failed version's conditions would end failed): its health
  // is not known yet. The one condition that speaks of the current
  // generation unobserved decides as the table says.
  if (d.status.observed_generation < d.GetGeneration()) {
    if (const kube::Condition* failed = replicaSetCreateError(d)) {
      entry = log.WithField("condition", failed->ToJson());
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
    entry = log.WithField("condition", c.ToJson());
    const bool is_available = c.type == kAvailable;
    if (!is_available && c.type != kProgressing) continue;
    entry.Info(is_available ? "deployment in available state" : "deployment in processing state");
    if (c.status == kFalse) {
      // A first installation whose pods are not up yet is not unhealthy.
      if (is_available && ctx.firstInstall) continue;
      // Nor is an update whose new pods are still coming up within the
      // progress deadline (a Deployment the update added has no available
      // pod yet). The controller restarts its deadline whenever a pod
      // becomes available, so pods whose readiness comes and goes keep it
      // from ever passing: the wait ends when the deadline has passed since
      // the version changed.
      if (is_available && rollingOut(d)) {
        if (!ctx.Past(progressDeadline(d))) {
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
  // Observed, not failed by the controller's word and not complete: an
  // update stacked on one that never finished, or unavailable replicas the
  // controller keeps counting as progress. An update does not wait for it
  // longer than its progress deadline since the version changed.
  if (ctx.Past(progressDeadline(d))) {
    log.WithField(
           "why",
           "its rollout did not complete within its progress deadline since the version changed")
        .Error("deployment is unhealthy");
    return api::EXTN_HEALTH_UNHEALTHY;
  }
  log.Debug("deployment rollout not complete");
  return api::EXTN_HEALTH_UNKNOWN;
}

}  // namespace workload
