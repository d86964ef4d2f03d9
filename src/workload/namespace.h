// The namespace this program's pod runs in: every stage works only there.
#ifndef QUILLON_WORKLOAD_NAMESPACE_H_
#define QUILLON_WORKLOAD_NAMESPACE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace workload {

// The file the cluster mounts into every pod with a service account.
inline constexpr std::string_view kNamespaceFile =
    "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

// "POD_NAMESPACE" when set and not empty, else the content of the namespace
// file, unchanged (no trimming). Nothing is cached: each call looks again.
// `namespace_file` is only ever changed by tests.
base::Result<std::string> GetPodNamespace(std::string_view namespace_file = kNamespaceFile);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_NAMESPACE_H_
