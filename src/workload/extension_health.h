// The health of an extension, judged by every workload among its objects.
// The objects text is rendered as the update operator renders it for
// deployment (so that templated names and namespaces name what was
// deployed); each object's kind is taken as the server's REST mapping
// resolves it (apps/Deployment, apps/StatefulSet, apps/DaemonSet), never as
// the manifest spells it; each workload is read from the cluster, checked
// for the extension's version and judged by the rules of its kind
// (workload/workload_health.h); CombineHealth makes one verdict of them.
#ifndef QUILLON_WORKLOAD_EXTENSION_HEALTH_H_
#define QUILLON_WORKLOAD_EXTENSION_HEALTH_H_

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/extension.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/system.h"
#include "kube/client.h"
#include "log/logger.h"
#include "workload/workload_health.h"

namespace workload {

class SeenWorkloads;  // workload/seen_workloads.h

// The annotation the update operator stamps on every object it deploys.
inline std::string ExtensionVersionAnnotation() {
  return std::string(base::kSystemDomain) + "/extension-version";
}

// When the status machine took on the extension's current version, as its
// status records it: the latest lastTransitionTime of its own standard
// conditions (Ready, Progressing, Reconciling, Stalled). Entering
// processing for a new version turns Progressing True, and the rollback's
// step turns Stalled True, so that time is the version change or, when a
// later step flipped a condition, somewhat after it: a deadline counted
// from it is never cut short. None when the status has no such condition
// yet, or when a processing extension's desired version has moved on from
// the one its status took on (the change is not recorded yet).
std::optional<base::Time> versionChangeTime(const api::Extension& extension);

// The workload kinds the health judges.
enum class WorkloadKind { kDeployment, kStatefulSet, kDaemonSet };

// One workload the objects text names: its kind as the server resolves it,
// and where the health reads it (its namespace as written, else the
// extension's).
struct WorkloadRef {
  WorkloadKind kind;
  kube::NamespacedName key;
  // apps/v1 and the kind.
  [[nodiscard]] kube::GroupVersionKind GVK() const;
  bool operator==(const WorkloadRef&) const = default;
};

// The workloads among the extension's objects, in document order. An
// object's kind is resolved by `mapper` from its group and kind (its
// version first, then the group's preferred one); an object the mapper
// cannot place is no workload (it was not deployed either). With
// `knownOnly`, the mapper answers from what it knows without asking the
// server (for readers ahead). Fails when the objects cannot be rendered or
// decoded, or the mapper fails otherwise than finding no match.
base::Result<std::vector<WorkloadRef>> extensionWorkloads(const api::Extension& extension,
                                                          kube::RESTMapper& mapper,
                                                          bool knownOnly = false);

// The extension's health from its workloads' verdicts: unhealthy when any
// is unhealthy; healthy when all are healthy; unknown otherwise. An
// extension with no workload is healthy once its current generation is
// wholly deployed (`whollyDeployed`), else unknown; so is one whose
// workloads are all healthy: what was not wholly deployed is never
// healthy.
api::ExtensionHealth CombineHealth(std::span<const api::ExtensionHealth> workloads,
                                   bool whollyDeployed);

// Reads the workloads through `client` and logs through `log` (entries with
// the fields "extension", and "deployment", "statefulset" or "daemonset").
// Changes nothing. Stops reading at the first unhealthy workload. Fails
// when the objects cannot be rendered or decoded, a workload cannot be
// read, or (once the extension has a status version and is not out of
// sync) a workload lacks the version annotation or carries another version
// than the desired one.
//
// Bounds, counted from versionChangeTime at `now` while the extension is
// processing or rolling back: each workload's own
// (workload/workload_health.h), and deploymentStrategy.processingTimeout
// (seconds; 0: none) on the combined verdict: an update whose health is
// still unknown that long is unhealthy.
//
// `seen` (when given) answers for the workloads the extension stage of
// this run saw as the server holds them (workload/seen_workloads.h); the
// others are read.
base::Result<api::ExtensionHealth> getExtensionHealth(kube::ObjectClient& client,
                                                      const logging::Logger& log,
                                                      const api::Extension& extension,
                                                      base::Time now, bool whollyDeployed = true,
                                                      const SeenWorkloads* seen = nullptr);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_EXTENSION_HEALTH_H_
