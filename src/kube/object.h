// The object model: group/version/kind names, resources, namespaced names,
// and Unstructured, one Kubernetes object held schemaless as JSON.
#ifndef QUILLON_KUBE_OBJECT_H_
#define QUILLON_KUBE_OBJECT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kube {

using Json = nlohmann::json;

struct GroupVersionKind;
struct GroupVersionResource;

struct GroupVersion {
  std::string group;
  std::string version;
  // "v1" for the core group, "apps/v1" otherwise.
  std::string String() const;
  // Parses an apiVersion: "v1" -> {"", "v1"}, "apps/v1" -> {"apps", "v1"}.
  static GroupVersion Parse(std::string_view api_version);
  GroupVersionKind WithKind(std::string_view kind) const;
  GroupVersionResource WithResource(std::string_view resource) const;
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

// The root of everything the clients read and write: single objects and
// lists, typed records and schemaless ones alike.
class RuntimeObject {
 public:
  virtual ~RuntimeObject() = default;
  // The type metadata as the object carries it (apiVersion and kind);
  // empty when the object does not say.
  virtual GroupVersionKind GetGVK() const = 0;
  virtual void SetGVK(const GroupVersionKind& gvk) = 0;
  // The object's JSON form.
  virtual Json ToJson() const = 0;
  // Replaces the whole content with `j`. On failure the content is
  // unspecified but valid.
  virtual base::Result<void> FromJson(const Json& j) = 0;
  virtual std::unique_ptr<RuntimeObject> DeepCopyObject() const = 0;
  // The type as Go names it in messages: "*v1.Pod",
  // "*unstructured.Unstructured".
  virtual std::string TypeName() const = 0;
};

// One object with standard object metadata. The metadata lives as a JSON map,
// so that every field the server sent (finalizers, managedFields, ...)
// survives a read-modify-write; the accessors read and write its usual paths.
// A missing or wrongly typed member reads as empty.
class Object : public RuntimeObject {
 public:
  // The "metadata" map (an object, possibly empty).
  virtual const Json& MetadataJson() const = 0;
  virtual Json& MutableMetadataJson() = 0;

  std::string GetName() const;
  void SetName(std::string_view v);
  std::string GetGenerateName() const;
  void SetGenerateName(std::string_view v);
  std::string GetNamespace() const;
  void SetNamespace(std::string_view v);
  std::string GetUID() const;
  void SetUID(std::string_view v);
  std::string GetResourceVersion() const;
  void SetResourceVersion(std::string_view v);
  int64_t GetGeneration() const;
  // RFC 3339 texts as the server wrote them; empty when unset.
  std::string GetCreationTimestamp() const;
  std::string GetDeletionTimestamp() const;
  NamespacedName GetNamespacedName() const { return {GetNamespace(), GetName()}; }

  // Label and annotation maps; values that are not text are left out.
  // Setting an empty map removes the member.
  std::map<std::string, std::string> GetLabels() const;
  void SetLabels(const std::map<std::string, std::string>& labels);
  std::map<std::string, std::string> GetAnnotations() const;
  void SetAnnotations(const std::map<std::string, std::string>& annotations);

  std::vector<OwnerReference> GetOwnerReferences() const;
  void SetOwnerReferences(const std::vector<OwnerReference>& refs);
  std::vector<std::string> GetFinalizers() const;
  void SetFinalizers(const std::vector<std::string>& finalizers);

 private:
  std::string GetMetaString(std::string_view key) const;
  void SetMetaString(std::string_view key, std::string_view value);
  std::map<std::string, std::string> GetStringMap(std::string_view key) const;
  void SetStringMap(std::string_view key, const std::map<std::string, std::string>& m);
};

// Standard list metadata.
struct ListMeta {
  std::string resource_version;
  std::string continue_;
  std::optional<int64_t> remaining_item_count;
  std::string self_link;
  Json ToJson() const;
  static ListMeta FromJson(const Json& j);
};

// A list of objects of one kind. The GVK of a list names the list kind
// ("PodList"); its items' kind is that name without the "List" suffix.
class ObjectList : public RuntimeObject {
 public:
  virtual size_t Len() const = 0;
  virtual Object& ItemAt(size_t i) = 0;
  virtual const Object& ItemAt(size_t i) const = 0;
  // Keeps the items for which `keep` answers true, in their order.
  virtual void FilterItems(const std::function<bool(const Object&)>& keep) = 0;
  virtual const ListMeta& GetListMeta() const = 0;
  virtual void SetListMeta(const ListMeta& meta) = 0;
  // The GVK of the items: the list's GVK without the "List" suffix.
  GroupVersionKind ItemGVK() const;
};

// One object of any kind, held schemaless as JSON.
class Unstructured : public Object {
 public:
  Unstructured() : object_(Json::object()) {}
  explicit Unstructured(Json object) : object_(std::move(object)) {}

  Json& Object() { return object_; }
  const Json& Object() const { return object_; }

  std::string GetApiVersion() const;
  void SetApiVersion(std::string_view v);
  std::string GetKind() const;
  void SetKind(std::string_view v);
  GroupVersionKind GetGVK() const override;
  void SetGVK(const GroupVersionKind& gvk) override;

  const Json& MetadataJson() const override;
  Json& MutableMetadataJson() override;
  Json ToJson() const override { return object_; }
  // Takes any JSON object; a value that is not an object is refused.
  base::Result<void> FromJson(const Json& j) override;
  std::unique_ptr<RuntimeObject> DeepCopyObject() const override {
    return std::make_unique<Unstructured>(*this);
  }
  std::string TypeName() const override { return "*unstructured.Unstructured"; }

  // The member at a path of keys, or nullptr.
  const Json* Find(std::initializer_list<std::string_view> path) const;

 private:
  Json object_;
};

// A list of schemaless objects, in list order.
class UnstructuredList : public ObjectList {
 public:
  std::vector<Unstructured> items;

  GroupVersionKind GetGVK() const override { return gvk_; }
  void SetGVK(const GroupVersionKind& gvk) override { gvk_ = gvk; }
  Json ToJson() const override;
  base::Result<void> FromJson(const Json& j) override;
  std::unique_ptr<RuntimeObject> DeepCopyObject() const override {
    return std::make_unique<UnstructuredList>(*this);
  }
  std::string TypeName() const override { return "*unstructured.UnstructuredList"; }
  size_t Len() const override { return items.size(); }
  Object& ItemAt(size_t i) override { return items.at(i); }
  const Object& ItemAt(size_t i) const override { return items.at(i); }
  void FilterItems(const std::function<bool(const Object&)>& keep) override;
  const ListMeta& GetListMeta() const override { return meta_; }
  void SetListMeta(const ListMeta& meta) override { meta_ = meta; }

 private:
  GroupVersionKind gvk_;
  ListMeta meta_;
};

// Time stamps in the API's standard form: RFC 3339 in UTC, whole seconds
// ("2024-05-01T10:00:00Z").
std::string FormatTime(base::Time t);
// Accepts RFC 3339 with or without fraction, "Z" or a numeric offset.
base::Result<base::Time> ParseTime(std::string_view text);

}  // namespace kube

#endif  // QUILLON_KUBE_OBJECT_H_
