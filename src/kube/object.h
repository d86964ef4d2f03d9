// The object model: group/version/kind names, resources, namespaced names,
// and Unstructured, one Kubernetes object held schemaless as JSON.
#ifndef QUILLON_KUBE_OBJECT_H_
#define QUILLON_KUBE_OBJECT_H_

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kube {

using Json = nlohmann::json;

struct GroupVersion {
  std::string group;
  std::string version;
  // "v1" for the core group, "apps/v1" otherwise.
  std::string String() const;
  // Parses an apiVersion: "v1" -> {"", "v1"}, "apps/v1" -> {"apps", "v1"}.
  static GroupVersion Parse(std::string_view api_version);
  bool operator==(const GroupVersion&) const = default;
  auto operator<=>(const GroupVersion&) const = default;
};

struct GroupKind {
  std::string group;
  std::string kind;
  bool operator==(const GroupKind&) const = default;
  auto operator<=>(const GroupKind&) const = default;
};

struct GroupResource {
  std::string group;
  std::string resource;
  bool operator==(const GroupResource&) const = default;
  auto operator<=>(const GroupResource&) const = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  GroupVersion GV() const { return {group, version}; }
  GroupKind GK() const { return {group, kind}; }
  std::string ApiVersion() const { return GV().String(); }
  // "apps/v1, Kind=Deployment", as the reference client prints it.
  std::string String() const;
  bool Empty() const { return group.empty() && version.empty() && kind.empty(); }
  bool operator==(const GroupVersionKind&) const = default;
  auto operator<=>(const GroupVersionKind&) const = default;
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
  GroupVersion GV() const { return {group, version}; }
  GroupResource GR() const { return {group, resource}; }
  // "apps/v1, Resource=deployments".
  std::string String() const;
  bool operator==(const GroupVersionResource&) const = default;
  auto operator<=>(const GroupVersionResource&) const = default;
};

struct NamespacedName {
  std::string namespace_;
  std::string name;
  // "ns/name", or "name" for cluster-scoped objects.
  std::string String() const;
  bool operator==(const NamespacedName&) const = default;
  auto operator<=>(const NamespacedName&) const = default;
};

struct OwnerReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;
  Json ToJson() const;
  static OwnerReference FromJson(const Json& j);
  bool operator==(const OwnerReference&) const = default;
};

// One object of any kind. Accessors read and write the usual paths; a
// missing or wrongly typed member reads as empty.
class Unstructured {
 public:
  Unstructured() : object_(Json::object()) {}
  explicit Unstructured(Json object) : object_(std::move(object)) {}

  Json& Object() { return object_; }
  const Json& Object() const { return object_; }

  std::string GetApiVersion() const;
  void SetApiVersion(std::string_view v);
  std::string GetKind() const;
  void SetKind(std::string_view v);
  GroupVersionKind GetGVK() const;
  void SetGVK(const GroupVersionKind& gvk);

  std::string GetName() const;
  void SetName(std::string_view v);
  std::string GetNamespace() const;
  void SetNamespace(std::string_view v);
  std::string GetUID() const;
  std::string GetResourceVersion() const;
  void SetResourceVersion(std::string_view v);
  NamespacedName GetNamespacedName() const { return {GetNamespace(), GetName()}; }

  // Label and annotation maps; values that are not text are left out.
  std::map<std::string, std::string> GetLabels() const;
  void SetLabels(const std::map<std::string, std::string>& labels);
  std::map<std::string, std::string> GetAnnotations() const;
  void SetAnnotations(const std::map<std::string, std::string>& annotations);

  std::vector<OwnerReference> GetOwnerReferences() const;
  void SetOwnerReferences(const std::vector<OwnerReference>& refs);

  // The member at a path of keys, or nullptr.
  const Json* Find(std::initializer_list<std::string_view> path) const;

 private:
  std::string GetMetaString(std::string_view key) const;
  void SetMetaString(std::string_view key, std::string_view value);
  std::map<std::string, std::string> GetStringMap(std::string_view key) const;
  void SetStringMap(std::string_view key, const std::map<std::string, std::string>& m);

  Json object_;
};

}  // namespace kube

#endif  // QUILLON_KUBE_OBJECT_H_
