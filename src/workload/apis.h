// The registration aggregator: every kind group the program reads and
// writes as typed records, registered into a type registry in one call.
#ifndef QUILLON_WORKLOAD_APIS_H_
#define QUILLON_WORKLOAD_APIS_H_

#include <vector>

#include "base/error.h"
#include "kube/scheme.h"

namespace workload {

// The registration functions, in order: the extension resource group.
const std::vector<kube::AddToSchemeFunc>& AddToSchemes();

// Runs AddToSchemes() in order; the first error stops the rest and is
// returned.
base::Result<void> AddToScheme(kube::Scheme& scheme);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_APIS_H_
