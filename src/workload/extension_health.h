// The health of an extension, judged by the Deployments among its objects:
// the objects text is rendered as the update operator renders it for
// deployment (so that templated names and namespaces name what was
// deployed), every object of kind "Deployment" is read from the cluster,
// checked for the extension's version, and judged by its "Available" and
// "Progressing" conditions. The first Deployment, in document order, with a
// deciding condition decides for the whole extension.
#ifndef QUILLON_WORKLOAD_EXTENSION_HEALTH_H_
#define QUILLON_WORKLOAD_EXTENSION_HEALTH_H_

#include <string>

#include "api/extension.h"
#include "base/error.h"
#include "base/system.h"
#include "kube/client.h"
#include "log/logger.h"

namespace workload {

// The annotation the update operator stamps on every object it deploys.
inline std::string ExtensionVersionAnnotation() {
  return std::string(base::kSystemDomain) + "/extension-version";
}

// Reads Deployments through `client` and logs through `log` (entries with
// the fields "extension", "deployment" and "condition"). Changes nothing.
// Fails when the objects cannot be rendered or decoded, a Deployment cannot
// be read, or (once the extension has a status version and is not out of
// sync) a Deployment lacks the version annotation or carries another
// version than the desired one.
base::Result<api::ExtensionHealth> getExtensionHealth(kube::ObjectClient& client,
                                                      const logging::Logger& log,
                                                      const api::Extension& extension);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_EXTENSION_HEALTH_H_
