// Helpers shared by the reconciler tests: a logger whose entries can be read
// back, and Extension records built in a few lines.
#ifndef QUILLON_TESTS_WORKLOAD_RECONCILE_SUPPORT_H_
#define QUILLON_TESTS_WORKLOAD_RECONCILE_SUPPORT_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "api/extension.h"
#include "api/register.h"
#include "log/logger.h"
#include "testing/captured_log.h"

namespace workload_testing {

using testing_support::CapturedLog;

inline api::Extension MakeExtension(const std::string& ns, const std::string& name,
                                    const std::string& objects,
                                    const std::string& version = "1.0.0") {
  api::Extension e;
  e.SetGVK(api::SchemeGroupVersion().WithKind("Extension"));
  e.SetNamespace(ns);
  e.SetName(name);
  e.Spec.Name = name;
  e.Spec.Version = version;
  e.Spec.Objects = objects;
  e.Spec.DeploymentStrategy.Type = "rolling";
  e.Spec.DeploymentStrategy.ExtensionLifecycleOwner = "quillon";
  return e;
}

// Objects text with one Deployment of this name (and namespace, when given).
inline std::string DeploymentYaml(const std::string& name, const std::string& ns = {}) {
  std::string y = "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: " + name + "\n";
  if (!ns.empty()) y += "  namespace: " + ns + "\n";
  y += "spec:\n  replicas: 0\n  selector:\n    matchLabels: {app: " + name +
       "}\n  template:\n    metadata:\n      labels: {app: " + name +
       "}\n    spec:\n      containers:\n      - {name: c, image: busybox}\n";
  return y;
}

}  // namespace workload_testing

#endif  // QUILLON_TESTS_WORKLOAD_RECONCILE_SUPPORT_H_
