// The DaemonSet rules of workload/workload_health.h, as kstatus judges a
// DaemonSet: the controller has observed the current generation, and every
// node that should run the pod runs it, updated, ready and available
// (desiredNumberScheduled equals currentNumberScheduled,
// updatedNumberScheduled, numberReady and numberAvailable), with no pod on
// a node that should not run it (numberMisscheduled 0). kstatus never calls
// a DaemonSet failed; an update still under way after its bound
// (WorkloadContext::rolloutBound) since the version changed is.
#include <string>

#include "workload/workload_health.h"

namespace workload {

namespace {

// Why the DaemonSet is not (yet) at its desired state; empty when it is.
std::string Pending(const kube::DaemonSet& d) {
  const int64_t want = d.status.desired_number_scheduled;
  const auto of = [want](int64_t n) { return std::to_string(n) + "/" + std::to_string(want); };
  if (d.status.current_number_scheduled < want) {
    return "scheduled " + of(d.status.current_number_scheduled);
  }
  if (d.status.updated_number_scheduled < want) {
    return "updated " + of(d.status.updated_number_scheduled);
  }
  if (d.status.number_ready < want) return "ready " + of(d.status.number_ready);
  if (d.status.number_available < want) return "available " + of(d.status.number_available);
  if (d.status.number_misscheduled > 0) {
    return std::to_string(d.status.number_misscheduled) + " misscheduled";
  }
  return "";
}

}  // namespace

api::ExtensionHealth DaemonSetHealth(const kube::DaemonSet& d, const WorkloadContext& ctx,
                                     const logging::Logger& log) {
  if (d.status.observed_generation < d.GetGeneration()) {
    log.Info("daemonset not yet observed by its controller");
    return api::EXTN_HEALTH_UNKNOWN;
  }
  const std::string pending = Pending(d);
  if (pending.empty()) {
    log.Debug("daemonset is healthy");
    return api::EXTN_HEALTH_HEALTHY;
  }
  const logging::Logger entry = log.WithField("pending", pending);
  if (ctx.Past(ctx.rolloutBound)) {
    entry.WithField("why", "its update did not complete within its bound since the version changed")
        .Error("daemonset is unhealthy");
    return api::EXTN_HEALTH_UNHEALTHY;
  }
  entry.Info("daemonset rollout in progress");
  return api::EXTN_HEALTH_UNKNOWN;
}

}  // namespace workload
