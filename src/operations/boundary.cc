#include "operations/boundary.h"

#include <algorithm>
#include <initializer_list>

#include "base/system.h"
#include "operations/keys.h"

namespace operations {
namespace {

using Json = nlohmann::json;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string SystemGroup() { return "clusters." + std::string(base::kSystemDomain); }

std::string TextAt(const Json& root, std::initializer_list<const char*> path) {
  const Json* at = &root;
  for (const char* key : path) {
    if (!at->is_object()) return {};
    auto it = at->find(key);
    if (it == at->end()) return {};
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

bool IsSecret(const kube::GroupKind& gk) {
  return gk.group.empty() && EqualFold(gk.kind, "Secret");
}

bool IsRecord(const kube::GroupKind& gk, const kube::Unstructured& object) {
  if (!IsSecret(gk)) return false;
  return TextAt(object.Object(), {"type"}) == RecordSecretType() ||
         object.GetName().starts_with(kRecordSecretPrefix);
}

base::Result<void> Refusal(const kube::GroupKind& gk, const kube::Unstructured& object,
                           std::string_view why) {
  return base::Fail(ObjectName(gk, object.GetNamespace(), object.GetName()) +
                    ": extensions may not deploy " + std::string(why));
}

}  // namespace

std::string RecordSecretType() { return DomainKey("deployed-configuration"); }

std::string ObjectName(const kube::GroupKind& gk, std::string_view namespace_,
                       std::string_view name) {
  std::string out = gk.kind;
  if (!gk.group.empty()) out += "." + gk.group;
  out += " ";
  if (!namespace_.empty()) out += std::string(namespace_) + "/";
  return out + std::string(name);
}

base::Result<void> RefuseReservedKind(const kube::GroupKind& gk, const kube::Unstructured& object) {
  if (EqualFold(gk.group, SystemGroup())) {
    return Refusal(
        gk, object,
        "objects of the API group " + SystemGroup() + " (the program's own records of extensions)");
  }
  if ((gk.group.empty() || EqualFold(gk.group, "events.k8s.io")) && EqualFold(gk.kind, "Event")) {
    return Refusal(gk, object, "Events (the program's own account of what it did)");
  }
  if (IsRecord(gk, object)) {
    return Refusal(gk, object,
                   "the program's deployed-configuration records (Secrets of type " +
                       RecordSecretType() + " or named " + std::string(kRecordSecretPrefix) +
                       "...)");
  }
  return base::Ok();
}

base::Result<void> RefuseReserved(const kube::Unstructured& object) {
  return RefuseReservedKind(object.GetGVK().GK(), object);
}

base::Result<void> RefuseProgramServiceAccount(const kube::GroupKind& gk,
                                               const kube::Unstructured& object,
                                               std::string_view namespace_,
                                               const ProgramObjects& program) {
  if (program.namespace_.empty() || namespace_ != program.namespace_) return base::Ok();
  const Json& root = object.Object();
  const bool pod = gk.group.empty() && gk.kind == "Pod";
  for (const char* field : {"serviceAccountName", "serviceAccount"}) {
    const std::string names[] = {
        pod ? TextAt(root, {"spec", field}) : std::string(),
        TextAt(root, {"spec", "template", "spec", field}),
        TextAt(root, {"spec", "jobTemplate", "spec", "template", "spec", field}),
    };
    for (const std::string& name : names) {
      if (name == program.service_account) {
        return base::Fail(ObjectName(gk, namespace_, object.GetName()) +
                          ": its pods would run as the program's own ServiceAccount " +
                          program.service_account + "; extensions may not use it");
      }
    }
  }
  return base::Ok();
}

bool IsProgramObject(const kube::GroupKind& gk, const kube::Unstructured& object,
                     std::string_view namespace_, const ProgramObjects& program) {
  const auto labels = object.GetLabels();
  if (auto it = labels.find(std::string(kProgramLabelKey));
      it != labels.end() && it->second == kProgramName) {
    return true;
  }
  if (IsRecord(gk, object)) return true;
  const std::string& name = object.GetName();
  const bool ownNamespace = !program.namespace_.empty() && namespace_ == program.namespace_;
  if (gk.group == "rbac.authorization.k8s.io") {
    const bool clusterWide = gk.kind == "ClusterRole" || gk.kind == "ClusterRoleBinding";
    const bool local = ownNamespace && (gk.kind == "Role" || gk.kind == "RoleBinding");
    return (clusterWide || local) && name == kProgramName;
  }
  if (gk.group == "batch" && gk.kind == "CronJob") return ownNamespace && name == kProgramName;
  if (!gk.group.empty() || !ownNamespace) return false;
  if (gk.kind == "ServiceAccount") return name == program.service_account;
  if (gk.kind != "Secret") return false;
  if (!program.pull_secret.empty() && name == program.pull_secret) return true;
  const auto annotations = object.GetAnnotations();
  auto sa = annotations.find("kubernetes.io/service-account.name");
  return TextAt(object.Object(), {"type"}) == "kubernetes.io/service-account-token" &&
         sa != annotations.end() && sa->second == program.service_account;
}

std::optional<kube::OwnerReference> ControllerOf(const kube::Object& object) {
  for (kube::OwnerReference& ref : object.GetOwnerReferences()) {
    if (ref.controller.value_or(false)) return std::move(ref);
  }
  return std::nullopt;
}

Claim ClaimOf(const kube::Object& live, std::string_view ownerUID) {
  const auto controller = ControllerOf(live);
  if (!controller) return Claim::kFree;
  return !ownerUID.empty() && controller->uid == ownerUID ? Claim::kOurs : Claim::kForeign;
}

bool DeployedByExtension(const kube::Unstructured& live, std::string_view ownerUID,
                         std::string_view extensionSpecName) {
  switch (ClaimOf(live, ownerUID)) {
    case Claim::kOurs:
      return true;
    case Claim::kForeign:
      return false;
    case Claim::kFree:
      break;
  }
  const auto labels = live.GetLabels();
  const auto annotations = live.GetAnnotations();
  const auto name = labels.find(std::string(kExtensionNameLabel));
  const auto version = labels.find(std::string(kExtensionVersionLabel));
  const auto stamped = annotations.find(kExtensionVersionAnnotation);
  return name != labels.end() && name->second == extensionSpecName && version != labels.end() &&
         !version->second.empty() && stamped != annotations.end() &&
         stamped->second == version->second;
}

}  // namespace operations
