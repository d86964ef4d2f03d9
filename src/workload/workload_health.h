// The health of one workload, one kind per unit: the Deployment rules
// (workload_health_deployment.cc), the StatefulSet rules
// (workload_health_statefulset.cc) and the DaemonSet rules
// (workload_health_daemonset.cc). Each judges one object as read from the
// cluster; combining them into the extension's health is
// workload/extension_health.h's. Pure functions of the object and the
// context, apart from their log lines.
//
// A verdict is healthy (the controller has observed the current spec and
// reports it wholly rolled out), unhealthy (the controller reports the
// rollout failed, or an update has not completed within its bound since the
// extension's version changed) or unknown (on its way, or not observed yet).
#ifndef QUILLON_WORKLOAD_WORKLOAD_HEALTH_H_
#define QUILLON_WORKLOAD_WORKLOAD_HEALTH_H_

#include <chrono>
#include <optional>

#include "api/extension.h"
#include "base/clock.h"
#include "kube/builtin_types.h"
#include "log/logger.h"

namespace workload {

// The progress deadline of a Deployment that names none (the apps/v1
// default); also the bound of a StatefulSet or DaemonSet update when the
// extension sets no processing timeout (neither kind has a deadline of its
// own, and an update that can never become ready must still end).
inline constexpr std::chrono::seconds kDefaultProgressDeadline{600};

// What a workload's judgement knows besides the workload.
struct WorkloadContext {
  // The extension has no recorded version: a first installation, whose
  // Deployments' pods may not be up yet without anything being wrong.
  bool firstInstall = false;
  // The extension is processing or rolling back: an update is being judged,
  // and a workload that does not complete it within its bound fails it.
  bool updating = false;
  // When the extension took on its current version (versionChangeTime).
  std::optional<base::Time> since;
  base::Time now{};
  // The bound of a StatefulSet or DaemonSet update: the extension's
  // processing timeout when set, else kDefaultProgressDeadline.
  std::chrono::seconds rolloutBound = kDefaultProgressDeadline;

  // Whether an update has been under way for at least `bound`.
  [[nodiscard]] bool Past(std::chrono::seconds bound) const {
    return updating && since && now - *since >= bound;
  }
};

// Each logs through `log` (which carries the workload's name); an
// unhealthy verdict at error level as "<kind> is unhealthy".
api::ExtensionHealth DeploymentHealth(const kube::Deployment& d, const WorkloadContext& ctx,
                                      const logging::Logger& log);
api::ExtensionHealth StatefulSetHealth(const kube::StatefulSet& s, const WorkloadContext& ctx,
                                       const logging::Logger& log);
api::ExtensionHealth DaemonSetHealth(const kube::DaemonSet& d, const WorkloadContext& ctx,
                                     const logging::Logger& log);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_WORKLOAD_HEALTH_H_
