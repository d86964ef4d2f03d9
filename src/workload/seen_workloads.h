// The workloads the extension stage of a run saw, carried in memory to the
// status stage of the same run, so that the status stage does not read
// again what the extension stage read a moment before.
//
// Only what the health judges is kept (apps/v1 Deployments, StatefulSets
// and DaemonSets), and only as the server holds it: an object the stage
// applied without changing it (its copy as read is the server's). An
// object the stage created, changed, deleted or stripped, or whose
// namespace it wrote, is not kept (and a copy kept before is dropped): the
// status stage reads it as before, and so sees the controller's first
// answer to the write. Each copy is cut down to what the health reads
// (no managed fields, no pod template, only the version annotation), so
// that a namespace of many extensions holds little.
//
// Thread safety: filled and read by the run's one thread.
#ifndef QUILLON_WORKLOAD_SEEN_WORKLOADS_H_
#define QUILLON_WORKLOAD_SEEN_WORKLOADS_H_

#include <cstddef>
#include <map>
#include <string>
#include <tuple>

#include "kube/object.h"
#include "operations/object_report.h"
#include "workload/extension_health.h"

namespace workload {

class SeenWorkloads {
 public:
  // Takes note of one object report of the extension stage.
  void Observe(const operations::ObjectReport& report);
  // The workload `ref` (its namespace filled in) as seen, decoded into
  // `out`; false when none is kept (or it does not decode).
  [[nodiscard]] bool Find(const WorkloadRef& ref, kube::Object& out) const;
  [[nodiscard]] bool Contains(const WorkloadRef& ref) const;
  [[nodiscard]] size_t Size() const { return seen_.size(); }

 private:
  using Key = std::tuple<WorkloadKind, std::string, std::string>;  // kind, namespace, name
  static Key KeyOf(const WorkloadRef& ref) { return {ref.kind, ref.key.namespace_, ref.key.name}; }
  // The cut-down copies, as compact JSON text.
  std::map<Key, std::string> seen_;
};

}  // namespace workload

#endif  // QUILLON_WORKLOAD_SEEN_WORKLOADS_H_
