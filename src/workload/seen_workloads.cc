#include "workload/seen_workloads.h"

#include <optional>
#include <utility>

#include "json/json.h"

namespace workload {
namespace {

// The workload kind of a reported object of group apps, whatever version.
std::optional<WorkloadKind> KindOf(const kube::GroupVersionKind& gvk) {
  if (gvk.group != "apps") return std::nullopt;
  if (gvk.kind == "Deployment") return WorkloadKind::kDeployment;
  if (gvk.kind == "StatefulSet") return WorkloadKind::kStatefulSet;
  if (gvk.kind == "DaemonSet") return WorkloadKind::kDaemonSet;
  return std::nullopt;
}

// What the health reads of a workload: its identity, generation and
// version annotation, its spec but the pod template, and its status.
kube::Json CutDown(const kube::Unstructured& live) {
  kube::Json out = live.Object();
  if (auto meta = out.find("metadata"); meta != out.end() && meta->is_object()) {
    meta->erase("managedFields");
    if (auto annotations = meta->find("annotations");
        annotations != meta->end() && annotations->is_object()) {
      kube::Json kept = kube::Json::object();
      if (auto v = annotations->find(ExtensionVersionAnnotation()); v != annotations->end()) {
        kept[ExtensionVersionAnnotation()] = *v;
      }
      *annotations = std::move(kept);
    }
  }
  if (auto spec = out.find("spec"); spec != out.end() && spec->is_object()) {
    spec->erase("template");
    spec->erase("volumeClaimTemplates");
  }
  return out;
}

}  // namespace

void SeenWorkloads::Observe(const operations::ObjectReport& report) {
  if (report.gvk.group.empty() && report.gvk.kind == "Namespace") {
    // A namespace the stage wrote may have taken its workloads with it.
    if (report.action == operations::ObjectAction::kApplied && !report.changed) return;
    std::erase_if(seen_, [&](const auto& kept) { return std::get<1>(kept.first) == report.name; });
    return;
  }
  const std::optional<WorkloadKind> kind = KindOf(report.gvk);
  if (!kind) return;
  const Key key{*kind, report.namespace_, report.name};
  if (report.current != nullptr && report.gvk.version == "v1") {
    seen_[key] = json::Marshal(CutDown(*report.current));
  } else {
    seen_.erase(key);
  }
}

bool SeenWorkloads::Find(const WorkloadRef& ref, kube::Object& out) const {
  const auto it = seen_.find(KeyOf(ref));
  if (it == seen_.end()) return false;
  const kube::Json j = kube::Json::parse(it->second, nullptr, /*allow_exceptions=*/false);
  return !j.is_discarded() && out.FromJson(j).has_value();
}

bool SeenWorkloads::Contains(const WorkloadRef& ref) const { return seen_.contains(KeyOf(ref)); }

}  // namespace workload
