/*
 * Fills the caller's scheme by running a fixed list of registration functions.
 */
#include "workload/apis.h"

#include "api/register.h"

namespace workload {

const std::vector<kube::AddToSchemeFunc>& AddToSchemes() {
  static const std::vector<kube::AddToSchemeFunc> funcs = {api::AddToScheme};
  return funcs;
}

base::Result<void> AddToScheme(kube::Scheme& scheme) {
  for (const auto& add : AddToSchemes()) {
    // Registrations made before a failure are not undone here.
    if (auto r = add(scheme); !r) return r;
  }
  return base::Ok();
}

}  // namespace workload
