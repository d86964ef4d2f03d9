// Fix-ups of a desired object before it is created or updated.
#include <set>

#include "operations/k8sutil.h"
#include "operations/keys.h"
#include "operations/ownership.h"

namespace operations {
namespace {

using Json = nlohmann::json;

// The kinds whose subjects get a namespace; fixed at start-up.
const std::set<std::string, std::less<>>& bindinds() {
  // Built once, on the first call. std::less<> makes the comparison transparent, so contains can
  // take a string_view without first building a std::string.
  static const std::set<std::string, std::less<>> kinds = {"RoleBinding", "ClusterRoleBinding"};
  return kinds;
}

// The map at metadata.<key> when every value is text; empty otherwise.
std::map<std::string, std::string> StringMapOrEmpty(const kube::Unstructured& obj,
                                                    std::string_view key) {
  std::map<std::string, std::string> out;
  const Json* m = obj.Find({"metadata", key});
  if (m == nullptr || !m->is_object()) return out;
  for (const auto& [k, v] : m->items()) {
    // All or nothing: a single value that is not text discards the entries already copied, so
    // {"a": "1", "b": 2} yields an empty map, not {"a": "1"}. fixDesiredState then starts from
    // nothing and sets only its own keys.
    if (!v.is_string()) return {};
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

}  // namespace

// The match is exact, including letter case: "RoleBinding" is found, "rolebinding" is not.
bool IsBindingKind(std::string_view kind) { return bindinds().contains(kind); }

base::Result<void> k8sutil::fixDesiredState(const api::Extension& extension,
                                            const api::ExtensionResourceOwner& owner,
                                            kube::Unstructured& desired) {
  // Runs first, so a failure here returns before annotations, labels or namespace are touched. A
  // later failure in fixNamespace returns with the annotations and labels already written to the
  // object.
  if (auto r = fixOwnerReference(owner, desired); !r) {
    return base::Fail(base::Wrap(r.error(), "fix owner reference"));
  }

  auto annotations = StringMapOrEmpty(desired, "annotations");
  annotations[kExtensionVersionAnnotation] = extension.Spec.Version;
  desired.SetAnnotations(annotations);

  auto labels = StringMapOrEmpty(desired, "labels");
  // Assignment through operator[] overwrites a value the manifest carried under the same key, so
  // these labels follow the extension's spec.
  labels[std::string(kExtensionNameLabel)] = extension.Spec.Name;
  labels[std::string(kExtensionVersionLabel)] = extension.Spec.Version;
  const auto extnLabels = extension.GetLabels();
  // Copied only when the extension has the label; otherwise a value already present on the desired
  // object stays.
  if (auto managed = extnLabels.find(kManagedLabel); managed != extnLabels.end()) {
    labels[kManagedLabel] = managed->second;
  }
  desired.SetLabels(labels);

  return fixNamespace(extension, desired);
}

base::Result<void> k8sutil::fixOwnerReference(const kube::RuntimeObject& owner,
                                              kube::Unstructured& desired) {
  const auto annotations = desired.GetAnnotations();
  // The opt-out is tested before the checks below, so an orphan succeeds without its owner or the
  // shape of its metadata being examined.
  if (auto orphan = annotations.find(kOrphanResourceAnnotation);
      orphan != annotations.end() && IsTrueText(orphan->second)) {
    return base::Ok();
  }
  // The cast serves only as a check: the owner must be a kube::Object as well, and the pointer
  // itself is not kept.
  if (dynamic_cast<const kube::Object*>(&owner) == nullptr) {
    return base::Fail(base::Wrap(base::Error(owner.TypeName() + " does not carry object metadata"),
                                 "access owner metadata"));
  }
  // Missing metadata passes; only metadata that is present and not a map, such as "metadata": "x",
  // is refused before the reference is set.
  if (const Json* meta = desired.Find({"metadata"}); meta != nullptr && !meta->is_object()) {
    return base::Fail(
        base::Wrap(base::Error("metadata is not a map"),
                   "access desired kubernetes object metadata for " + desired.GetName()));
  }
  if (auto r = UpdateControllerReference(owner, desired, scheme); !r) {
    return base::Fail(
        base::Wrap(r.error(), "set owner reference for kubernetes object " + desired.GetName()));
  }
  return base::Ok();
}

base::Result<void> k8sutil::fixNamespace(const api::Extension& extension,
                                         kube::Unstructured& desired) {
  // The scope is looked up for every kind, bindings included, so a failed lookup ends the call
  // before any subject is read.
  auto namespaced = k8sClient.IsNamespaceScoped(desired.GetGVK());
  if (!namespaced) {
    return base::Fail(
        base::Wrap(namespaced.error(), "identify whether object is namespace scoped"));
  }
  // A namespace the manifest names is kept, and a cluster-scoped object is not given one.
  if (*namespaced && desired.GetNamespace().empty()) {
    desired.SetNamespace(extension.GetNamespace());
    logger.Debugf("setting namespace for resource: %s, of kind %s for extension %s",
                  desired.GetName().c_str(), desired.GetKind().c_str(),
                  extension.GetName().c_str());
  }

  // Checked apart from the scope above, because a ClusterRoleBinding is itself cluster-scoped
  // while its subjects can still need a namespace.
  if (!IsBindingKind(desired.GetKind())) return base::Ok();
  Json& root = desired.Object();
  auto subjects = root.find("subjects");
  // A missing field is refused just like one of another type; an empty array passes.
  if (subjects == root.end() || !subjects->is_array()) {
    return base::Fail("subjects field is expected to be of type array");
  }
  // All subjects are checked before the first is changed, so [{}, "x"] fails with its first entry
  // still lacking a namespace.
  for (const Json& subject : *subjects) {
    if (!subject.is_object()) {
      return base::Fail(
          "subject field under subjects array should be of type map[string]interface {}");
    }
  }
  for (Json& subject : *subjects) {
    // Tests whether the key is there, not its value: a subject with "namespace": "" keeps the
    // empty text.
    if (!subject.contains("namespace")) subject["namespace"] = extension.GetNamespace();
  }
  return base::Ok();
}

base::Result<ResolvedKind> k8sutil::resolveKind(const kube::GroupVersionKind& gvk) {
  kube::RESTMapper& mapper = k8sClient.DynamicClient().RESTMapper();
  auto mapping = mapper.RESTMapping(gvk.GK(), {gvk.version});
  if (!mapping) return base::Fail(base::Wrap(mapping.error(), "get rest mapping"));
  // The mapping carries the kind as asked for; the resource it found names
  // the kind as the server does.
  auto kind = mapper.KindFor(mapping->resource);
  // Both lookups wrap their failure in the same words, so only the inner error tells which one
  // failed.
  if (!kind) return base::Fail(base::Wrap(kind.error(), "get rest mapping"));
  // Group and kind come from the server's answer, but the version stays the one asked for, even if
  // KindFor reports another.
  return ResolvedKind{{kind->group, gvk.version, kind->kind}, mapping->Namespaced()};
}

base::Result<NamespacedNameResult> k8sutil::getNamespacedName(const kube::Unstructured& obj,
                                                              std::string_view extnNamespace) {
  auto namespaced = k8sClient.IsNamespaceScoped(obj.GetGVK());
  if (!namespaced) {
    return base::Fail(base::Wrap(namespaced.error(), "identify whether kubernetes object " +
                                                         obj.GetName() + " is namespaced"));
  }
  // A namespace written on a cluster-scoped object is ignored here, so the same object gets one
  // identity whether or not its manifest names one.
  if (!*namespaced) return NamespacedNameResult{"", obj.GetName()};
  std::string ns = obj.GetNamespace();
  // The same default as in fixNamespace when the caller passes the extension's namespace, but the
  // object is left unchanged.
  if (ns.empty()) ns = std::string(extnNamespace);
  return NamespacedNameResult{std::move(ns), obj.GetName()};
}

}  // namespace operations
