// The health of an extension, judged by the Deployments among its objects:
// the objects text is rendered as the update operator renders it for
// deployment (so that templated names and namespaces name what was
// deployed), every object of kind "Deployment" is read from the cluster,
// checked for the extension's version, and judged by its "Available" and
// "Progressing" conditions. The first Deployment, in document order, with a
// deciding condition decides for the whole extension.
#ifndef QUILLON_WORKLOAD_EXTENSION_HEALTH_H_
#define QUILLON_WORKLOAD_EXTENSION_HEALTH_H_

#include <optional>
#include <string>
#include <vector>

#include "api/extension.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/system.h"
#include "kube/client.h"
#include "log/logger.h"

namespace workload {

// The annotation the update operator stamps on every object it deploys.
inline std::string ExtensionVersionAnnotation() {
  return std::string(base::kSystemDomain) + "/extension-version";
}

// The progress deadline of a Deployment that names none (the apps/v1
// default).
inline constexpr std::chrono::seconds kDefaultProgressDeadline{600};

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

// Where the health judgement reads a Deployment the objects text names
// (`deployment` is one of the rendered objects, of kind "Deployment"): its
// namespace as written, else the extension's.
kube::NamespacedName deploymentKey(const api::Extension& extension,
                                   const kube::Unstructured& deployment);

// The Deployments getExtensionHealth reads for the extension, in document
// order; none when the objects text cannot be rendered or decoded (the
// judgement then fails before reading anything).
std::vector<kube::NamespacedName> extensionDeployments(const api::Extension& extension);

// Reads Deployments through `client` and logs through `log` (entries with
// the fields "extension", "deployment" and "condition"). Changes nothing.
// Fails when the objects cannot be rendered or decoded, a Deployment cannot
// be read, or (once the extension has a status version and is not out of
// sync) a Deployment lacks the version annotation or carries another
// version than the desired one.
//
// Besides the condition table: a Deployment whose controller has not
// observed its current generation is not judged by its conditions (they
// may describe the desired state this run replaced), unless it shows Progressing
// False for ReplicaSetCreateError one generation behind, which the
// controller reports for the current generation without ever observing it:
// unhealthy. An update's Deployment whose new pods are still coming up
// (Available False while Progressing True for a rollout) is unknown while
// its progressDeadlineSeconds, counted from versionChangeTime, has not
// passed at `now`; after that it is judged by the table, so that readiness
// that comes and goes cannot keep the controller's own deadline from ever
// passing and the update from ever being judged.
base::Result<api::ExtensionHealth> getExtensionHealth(kube::ObjectClient& client,
                                                      const logging::Logger& log,
                                                      const api::Extension& extension,
                                                      base::Time now);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_EXTENSION_HEALTH_H_
