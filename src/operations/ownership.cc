/*
 * Edits owner references and extension labels on objects in memory: each editor reads the list or
 * map, changes it and sets it back. A change lasts only if the caller then writes the object to
 * the cluster. UpdateControllerReference uses referSameObject to recognise the owner among the
 * references already there.
 */
#include "operations/ownership.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "client/dynamic_client.h"
#include "operations/keys.h"

namespace operations {
namespace {

// Go's schema.ParseGroupVersion: "", "v1" and "group/version" parse; more
// than one slash does not.
std::optional<kube::GroupVersion> ParseGroupVersion(std::string_view api_version) {
  if (std::count(api_version.begin(), api_version.end(), '/') > 1) return std::nullopt;
  return kube::GroupVersion::Parse(api_version);
}

}  // namespace

bool IsTrueText(std::string_view value) {
  // The size test keeps std::equal within both texts. Only ASCII letters of `value` are folded:
  // "TRUE" matches, " true" does not.
  constexpr std::string_view kTrue = "true";
  return value.size() == kTrue.size() &&
         std::equal(value.begin(), value.end(), kTrue.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

base::Result<void> UpdateControllerReference(const kube::RuntimeObject& owner, kube::Object& object,
                                             const kube::Scheme& scheme) {
  const auto* ownerMeta = dynamic_cast<const kube::Object*>(&owner);
  if (ownerMeta == nullptr) {
    return base::Fail(owner.TypeName() +
                      " is not a runtime.Object, cannot call SetControllerReference");
  }
  kube::GroupVersionKind gvk;
  // A schemaless object carries its own kind; a typed one is looked up in the scheme.
  if (client::IsSchemaless(owner)) {
    gvk = owner.GetGVK();
  } else {
    auto kind = scheme.ObjectKind(owner);
    if (!kind) return base::Fail(kind.error());
    gvk = *kind;
  }
  kube::OwnerReference ref;
  ref.api_version = gvk.ApiVersion();
  ref.kind = gvk.kind;
  ref.name = ownerMeta->GetName();
  // The uid takes part in the match, so an owner made anew under the same name counts as another
  // owner.
  ref.uid = ownerMeta->GetUID();
  ref.controller = true;
  ref.block_owner_deletion = true;

  std::vector<kube::OwnerReference> refs;
  bool found = false;
  // With references [controller X, plain Y] and owner Z, X is skipped, Y stays and Z is appended:
  // [Y, Z].
  for (kube::OwnerReference& existing : object.GetOwnerReferences()) {
    if (referSameObject(ref, existing)) {
      found = true;
    } else if (existing.controller.value_or(false)) {
      continue;
    }
    refs.push_back(std::move(existing));
  }
  if (!found) refs.push_back(std::move(ref));
  object.SetOwnerReferences(refs);
  return base::Ok();
}

bool referSameObject(const kube::OwnerReference& a, const kube::OwnerReference& b) {
  auto agv = ParseGroupVersion(a.api_version);
  auto bgv = ParseGroupVersion(b.api_version);
  // Even two identical malformed versions, such as "a/b/c", do not match.
  if (!agv || !bgv) return false;
  return agv->group == bgv->group && agv->version == bgv->version && a.kind == b.kind &&
         a.uid == b.uid;
}

bool removeExtensionLabels(kube::Object& object) {
  auto labels = object.GetLabels();
  // The sum runs both erases; a short-circuiting || would leave the version label behind whenever
  // the name label was found.
  const bool removed = labels.erase(std::string(kExtensionNameLabel)) +
                           labels.erase(std::string(kExtensionVersionLabel)) >
                       0;
  object.SetLabels(labels);
  return removed;
}

bool removeExtensionOwnerReference(kube::Object& object, std::string_view uid) {
  std::vector<kube::OwnerReference> refs = object.GetOwnerReferences();
  // An empty `uid` matches every owner of this kind. The references that stay keep their order.
  const auto kept = std::remove_if(refs.begin(), refs.end(), [&](const kube::OwnerReference& r) {
    return r.kind == "ExtensionResourceOwner" && (uid.empty() || r.uid == uid);
  });
  if (kept == refs.end()) return false;
  refs.erase(kept, refs.end());
  object.SetOwnerReferences(refs);
  return true;
}

base::Result<std::string> ExtensionResourceOwnerName(std::string_view namespace_,
                                                     std::string_view extnName) {
  // Existing records are found by this name, so the constants and byte order must not change.
  // Unsigned bytes avoid sign extension, and the product wraps modulo 2^64. Different names can
  // share a hash, which is why extensionResourceOwner also compares the record's labels.
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : extnName) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return std::string(namespace_) + "-" + std::to_string(hash);
}

}  // namespace operations
