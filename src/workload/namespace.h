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
// The file is kNamespaceFile unless a ScopedNamespaceFile names another.
base::Result<std::string> GetPodNamespace();
base::Result<std::string> GetPodNamespace(std::string_view namespace_file);

// Points GetPodNamespace() at another file while it lives, so tests of the
// stages run alike on a host and inside a pod (which has the real file).
// Not for concurrent use with GetPodNamespace().
class ScopedNamespaceFile {
 public:
  explicit ScopedNamespaceFile(std::string path);
  ScopedNamespaceFile(const ScopedNamespaceFile&) = delete;
  ScopedNamespaceFile& operator=(const ScopedNamespaceFile&) = delete;
  ~ScopedNamespaceFile();

 private:
  std::string previous_;
};

}  // namespace workload

#endif  // QUILLON_WORKLOAD_NAMESPACE_H_
