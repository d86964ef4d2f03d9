// The StatefulSet rules of workload/workload_health.h, as kstatus judges a
// StatefulSet: the controller has observed the current generation; with
// the RollingUpdate strategy, as many replicas as desired exist, are ready
// (and available, where the server reports it) and updated (down to the
// partition, when one is set), and the current revision is the update
// revision. OnDelete updates only when pods are deleted: observed is done.
// kstatus never calls a StatefulSet failed; an update still under way after
// its bound (WorkloadContext::rolloutBound) since the version changed is.
#include <string>

#include "workload/workload_health.h"

namespace workload {

namespace {

// Why the StatefulSet is not (yet) at its desired state; empty when it is.
std::string Pending(const kube::StatefulSet& s) {
  if (s.spec.update_strategy_type == "OnDelete") return "";
  const int64_t want = s.spec.replicas.value_or(1);
  const auto of = [want](int64_t n) { return std::to_string(n) + "/" + std::to_string(want); };
  if (s.status.replicas < want) return "replicas " + of(s.status.replicas);
  if (s.status.replicas > want) return "pending termination: replicas " + of(s.status.replicas);
  if (s.status.ready_replicas < want) return "ready " + of(s.status.ready_replicas);
  if (s.status.available_replicas && *s.status.available_replicas < want) {
    return "available " + of(*s.status.available_replicas);
  }
  if (s.spec.partition && *s.spec.partition > 0) {
    const int64_t partitioned = std::max<int64_t>(0, want - *s.spec.partition);
    if (s.status.updated_replicas < partitioned) {
      return "updated " + std::to_string(s.status.updated_replicas) + "/" +
             std::to_string(partitioned) + " above the partition";
    }
    return "";
  }
  if (s.status.updated_replicas < want) return "updated " + of(s.status.updated_replicas);
  if (s.status.current_revision != s.status.update_revision) {
    return "current revision " + s.status.current_revision + " is not the update revision " +
           s.status.update_revision;
  }
  return "";
}

}  // namespace

api::ExtensionHealth StatefulSetHealth(const kube::StatefulSet& s, const WorkloadContext& ctx,
                                       const logging::Logger& log) {
  if (s.status.observed_generation < s.GetGeneration()) {
    log.Info("statefulset not yet observed by its controller");
    return api::EXTN_HEALTH_UNKNOWN;
  }
  const std::string pending = Pending(s);
  if (pending.empty()) {
    log.Debug("statefulset is healthy");
    return api::EXTN_HEALTH_HEALTHY;
  }
  const logging::Logger entry = log.WithField("pending", pending);
  if (ctx.Past(ctx.rolloutBound)) {
    entry.WithField("why", "its update did not complete within its bound since the version changed")
        .Error("statefulset is unhealthy");
    return api::EXTN_HEALTH_UNHEALTHY;
  }
  entry.Info("statefulset rollout in progress");
  return api::EXTN_HEALTH_UNKNOWN;
}

}  // namespace workload
