// The type registry: which C++ record type serves which group, version and
// kind, and conversion between typed records and schemaless objects.
//
// Typed records derive from TypedObject. A record keeps the whole JSON it was
// read from and, on writing, lays its modelled fields over that JSON: every
// member it does not model, and the whole metadata map, go back to the
// server unchanged. An update through a typed record therefore never drops
// what another component stored on the object.
#ifndef QUILLON_KUBE_SCHEME_H_
#define QUILLON_KUBE_SCHEME_H_

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "kube/object.h"

namespace kube {

// Reads the members of one JSON object with type checks. The first type
// mismatch is remembered (shared by the readers of nested objects) and
// reported by Done(); missing and null members read as zero values.
class JsonReader {
 public:
  explicit JsonReader(const Json& object, std::string path = {});

  std::string String(std::string_view key) const;
  int64_t Int(std::string_view key) const;
  // A signed 32-bit number; a larger one is a type error.
  int32_t Int32(std::string_view key) const;
  bool Bool(std::string_view key) const;
  std::optional<bool> OptionalBool(std::string_view key) const;
  std::optional<int64_t> OptionalInt(std::string_view key) const;
  // A time stamp in RFC 3339; absent when missing or null.
  std::optional<base::Time> Time(std::string_view key) const;
  std::vector<std::string> Strings(std::string_view key) const;
  std::map<std::string, std::string> StringMap(std::string_view key) const;
  // A nested object; a reader over an empty object when missing or null.
  JsonReader Child(std::string_view key) const;
  // A list of objects.
  std::vector<JsonReader> Items(std::string_view key) const;
  // A map of objects.
  std::map<std::string, JsonReader> ChildMap(std::string_view key) const;
  // Whether the member is present and not null.
  bool Has(std::string_view key) const;
  // The member as it is (null when missing).
  const Json& Raw(std::string_view key) const;
  // The object this reader reads.
  const Json& Self() const { return *object_; }

  base::Result<void> Done() const;

 private:
  JsonReader(const Json& object, std::string path, std::shared_ptr<std::optional<base::Error>> err);
  const Json* Get(std::string_view key, Json::value_t want, std::string_view want_name) const;
  std::string PathOf(std::string_view key) const;
  void Fail(std::string_view key, const Json& got, std::string_view want_name) const;

  const Json* object_;
  std::string path_;
  std::shared_ptr<std::optional<base::Error>> err_;
};

// Writers that follow the usual omission rules of API types.
namespace field {
// `in` without the members named in `modelled`: what a record needs to keep
// of the JSON it was read from when it sets or erases each of those members
// on every write.
Json Unmodelled(const Json& in, std::initializer_list<std::string_view> modelled);
void String(Json& obj, std::string_view key, const std::string& v, bool omit_empty);
void Int(Json& obj, std::string_view key, int64_t v, bool omit_zero);
void Bool(Json& obj, std::string_view key, bool v, bool omit_false);
void OptionalBool(Json& obj, std::string_view key, const std::optional<bool>& v);
void OptionalInt(Json& obj, std::string_view key, const std::optional<int64_t>& v);
void Strings(Json& obj, std::string_view key, const std::vector<std::string>& v, bool omit_empty);
void StringMap(Json& obj, std::string_view key, const std::map<std::string, std::string>& v,
               bool omit_empty);
// Written as RFC 3339 text; an absent time is written as null unless
// `omit_absent`, then left out.
void Time(Json& obj, std::string_view key, const std::optional<base::Time>& v, bool omit_absent);
// The member `key` as an object (made one when missing or not an object),
// for laying modelled fields over what was read.
Json& Child(Json& obj, std::string_view key);
// The object member `key` of `base` (a copy), or an empty object.
Json ObjectOr(const Json& base, std::string_view key);
}  // namespace field

// Base of typed records with standard object metadata.
class TypedObject : public Object {
 public:
  GroupVersionKind GetGVK() const override;
  void SetGVK(const GroupVersionKind& gvk) override;
  const Json& MetadataJson() const override { return metadata_; }
  Json& MutableMetadataJson() override { return metadata_; }
  // The JSON read last, with type metadata, metadata and the modelled
  // fields laid over it.
  Json ToJson() const final;
  base::Result<void> FromJson(const Json& j) final;

 protected:
  // Writes the modelled fields into `out`, which holds the original JSON:
  // each modelled key is set or, when omitted by its rule, erased.
  virtual void WriteFields(Json& out) const = 0;
  // Reads every modelled field (missing members give zero values). Type
  // mismatches go to the reader; other faults are returned.
  virtual base::Result<void> ReadFields(const JsonReader& in) = 0;

 private:
  void KeepUnmodelledOnly();

  std::string api_version_;
  std::string kind_;
  Json metadata_ = Json::object();
  // The members of the JSON read last that no modelled field holds.
  Json original_ = Json::object();
};

// Deep copies of a typed record: copying the record copies everything.
#define QUILLON_KUBE_TYPED_OBJECT(Type, go_name)                                   \
  std::unique_ptr<::kube::RuntimeObject> DeepCopyObject() const override {         \
    return std::make_unique<Type>(*this);                                          \
  }                                                                                \
  std::unique_ptr<Type> DeepCopy() const { return std::make_unique<Type>(*this); } \
  void DeepCopyInto(Type* out) const { *out = *this; }                             \
  std::string TypeName() const override { return go_name; }

// Lists of nested records that keep what they do not model: each element
// type T has `Json original`, `static T Read(const JsonReader&)` and
// `Json ToJson() const` (which starts from `original`).
template <typename T>
std::vector<T> ReadList(const JsonReader& in, std::string_view key) {
  std::vector<T> out;
  for (const JsonReader& item : in.Items(key)) out.push_back(T::Read(item));
  return out;
}
template <typename T>
void WriteList(Json& obj, std::string_view key, const std::vector<T>& items, bool omit_empty) {
  if (omit_empty && items.empty()) {
    obj.erase(std::string(key));
    return;
  }
  Json arr = Json::array();
  for (const T& item : items) arr.push_back(item.ToJson());
  obj[std::string(key)] = std::move(arr);
}

// A list of typed records.
template <typename T>
class TypedList : public ObjectList {
 public:
  std::vector<T> items;

  GroupVersionKind GetGVK() const override { return gvk_; }
  void SetGVK(const GroupVersionKind& gvk) override { gvk_ = gvk; }
  Json ToJson() const override {
    Json j = Json::object();
    if (!gvk_.version.empty()) j["apiVersion"] = gvk_.ApiVersion();
    if (!gvk_.kind.empty()) j["kind"] = gvk_.kind;
    j["metadata"] = meta_.ToJson();
    Json arr = Json::array();
    for (const T& item : items) arr.push_back(item.ToJson());
    j["items"] = std::move(arr);
    return j;
  }
  base::Result<void> FromJson(const Json& j) override {
    if (!j.is_object()) return base::Fail("decoding " + TypeName() + ": not a JSON object");
    items.clear();
    JsonReader r(j);
    const std::string api_version = r.String("apiVersion");
    const std::string kind = r.String("kind");
    if (!api_version.empty() || !kind.empty()) {
      const GroupVersion gv = GroupVersion::Parse(api_version);
      gvk_ = {gv.group, gv.version, kind};
    }
    meta_ = ListMeta::FromJson(r.Raw("metadata"));
    if (auto done = r.Done(); !done) return done;
    const Json& arr = r.Raw("items");
    if (arr.is_null()) return base::Ok();
    if (!arr.is_array())
      return base::Fail("decoding " + TypeName() + ": \"items\" is not an array");
    for (const Json& item : arr) {
      T record;
      if (auto read = record.FromJson(item); !read) return read;
      items.push_back(std::move(record));
    }
    return base::Ok();
  }
  std::unique_ptr<RuntimeObject> DeepCopyObject() const override {
    return std::make_unique<TypedList<T>>(*this);
  }
  std::string TypeName() const override { return T().TypeName() + "List"; }
  size_t Len() const override { return items.size(); }
  Object& ItemAt(size_t i) override { return items.at(i); }
  const Object& ItemAt(size_t i) const override { return items.at(i); }
  void FilterItems(const std::function<bool(const Object&)>& keep) override {
    std::vector<T> kept;
    for (T& item : items) {
      if (keep(item)) kept.push_back(std::move(item));
    }
    items = std::move(kept);
  }
  const ListMeta& GetListMeta() const override { return meta_; }
  void SetListMeta(const ListMeta& meta) override { meta_ = meta; }

 private:
  GroupVersionKind gvk_;
  ListMeta meta_;
};

class Scheme;
// A registration function: adds kinds to a registry.
using AddToSchemeFunc = std::function<base::Result<void>(Scheme&)>;

class Scheme {
 public:
  using Factory = std::function<std::unique_ptr<RuntimeObject>()>;

  explicit Scheme(std::string name = "scheme") : name_(std::move(name)) {}
  Scheme(const Scheme&) = delete;
  Scheme& operator=(const Scheme&) = delete;

  // Registers record type T under `gvk`. A type may serve several GVKs;
  // a GVK is served by one type (registering another is an error).
  template <typename T>
  base::Result<void> AddKnownType(const GroupVersionKind& gvk) {
    return AddKnownType(gvk, std::type_index(typeid(T)),
                        [] { return std::unique_ptr<RuntimeObject>(std::make_unique<T>()); });
  }
  base::Result<void> AddKnownType(const GroupVersionKind& gvk, std::type_index type,
                                  Factory factory);
  // Names the GVK a record of type T gets when it names no version of its
  // own, for a type registered under several versions (the version that
  // current servers serve); `gvk` must be registered for T.
  template <typename T>
  base::Result<void> SetDefaultKind(const GroupVersionKind& gvk) {
    return SetDefaultKind(gvk, std::type_index(typeid(T)));
  }
  base::Result<void> SetDefaultKind(const GroupVersionKind& gvk, std::type_index type);
  // The standard option and event kinds of a group version (ListOptions,
  // GetOptions, DeleteOptions, CreateOptions, UpdateOptions, PatchOptions,
  // WatchEvent): known by name, served by no record type.
  void AddStandardKinds(const GroupVersion& gv);

  bool Recognizes(const GroupVersionKind& gvk) const;
  // Whether the object's type is a registered record type (schemaless
  // objects are not).
  bool IsRegisteredType(const RuntimeObject& obj) const;
  // The GVKs a record type is registered under, in registration order.
  std::vector<GroupVersionKind> KindsFor(std::type_index type) const;
  // The GVK of an object: schemaless objects name their own; a typed record
  // the one its type is registered under (when several, the one the record
  // names in its type metadata, else the type's default kind when the
  // record names no version).
  base::Result<GroupVersionKind> ObjectKind(const RuntimeObject& obj) const;
  // A new, empty record of a registered GVK, with its type metadata set.
  base::Result<std::unique_ptr<RuntimeObject>> New(const GroupVersionKind& gvk) const;
  // Every registered GVK (record types and standard kinds), sorted.
  std::vector<GroupVersionKind> AllKnownKinds() const;

  // Typed record to schemaless object, with apiVersion and kind set.
  base::Result<Unstructured> ToUnstructured(const RuntimeObject& obj) const;
  // Schemaless object into a typed record (or any object).
  base::Result<void> FromUnstructured(const Unstructured& in, RuntimeObject& out) const;
  // A typed record of the kind the JSON names.
  base::Result<std::unique_ptr<RuntimeObject>> Decode(const Json& j) const;

  // Runs registration functions in order; the first error stops them.
  base::Result<void> Apply(const std::vector<AddToSchemeFunc>& funcs);

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::map<GroupVersionKind, std::type_index> gvk_to_type_;
  std::map<GroupVersionKind, Factory> factories_;
  std::map<std::type_index, std::vector<GroupVersionKind>> type_to_gvks_;
  std::map<std::type_index, GroupVersionKind> default_kind_;
  std::set<GroupVersionKind> standard_kinds_;
};

// Collects the registration functions of one group version; AddToScheme
// runs them in the order they were registered.
class SchemeBuilder {
 public:
  SchemeBuilder() = default;
  explicit SchemeBuilder(GroupVersion gv) : gv_(std::move(gv)) {}
  void Register(AddToSchemeFunc f) { funcs_.push_back(std::move(f)); }
  base::Result<void> AddToScheme(Scheme& scheme) const;
  const GroupVersion& group_version() const { return gv_; }

 private:
  GroupVersion gv_;
  std::vector<AddToSchemeFunc> funcs_;
};

// The process-wide registry; it holds the built-in kinds from the start.
Scheme& DefaultScheme();

}  // namespace kube

#endif  // QUILLON_KUBE_SCHEME_H_
