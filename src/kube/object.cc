#include "kube/object.h"

namespace kube {

std::string GroupVersion::String() const {
  return group.empty() ? version : group + "/" + version;
}

GroupVersion GroupVersion::Parse(std::string_view api_version) {
  const auto slash = api_version.find('/');
  if (slash == std::string_view::npos) return {"", std::string(api_version)};
  return {std::string(api_version.substr(0, slash)),
          std::string(api_version.substr(slash + 1))};
}

std::string GroupVersionKind::String() const {
  return group + "/" + version + ", Kind=" + kind;
}

std::string GroupVersionResource::String() const {
  return group + "/" + version + ", Resource=" + resource;
}

std::string NamespacedName::String() const {
  return namespace_.empty() ? name : namespace_ + "/" + name;
}

Json OwnerReference::ToJson() const {
  Json j = {{"apiVersion", api_version}, {"kind", kind}, {"name", name}, {"uid", uid}};
  if (controller) j["controller"] = *controller;
  if (block_owner_deletion) j["blockOwnerDeletion"] = *block_owner_deletion;
  return j;
}

OwnerReference OwnerReference::FromJson(const Json& j) {
  OwnerReference r;
  if (!j.is_object()) return r;
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = j.find(key);
    if (it != j.end() && it->is_boolean()) return it->get<bool>();
    return std::nullopt;
  };
  r.api_version = str("apiVersion");
  r.kind = str("kind");
  r.name = str("name");
  r.uid = str("uid");
  r.controller = flag("controller");
  r.block_owner_deletion = flag("blockOwnerDeletion");
  return r;
}

namespace {

std::string StringAt(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json& Metadata(Json& obj) {
  if (!obj.is_object()) obj = Json::object();
  Json& meta = obj["metadata"];
  if (!meta.is_object()) meta = Json::object();
  return meta;
}

}  // namespace

std::string Unstructured::GetApiVersion() const { return StringAt(object_, "apiVersion"); }
void Unstructured::SetApiVersion(std::string_view v) { object_["apiVersion"] = v; }
std::string Unstructured::GetKind() const { return StringAt(object_, "kind"); }
void Unstructured::SetKind(std::string_view v) { object_["kind"] = v; }

GroupVersionKind Unstructured::GetGVK() const {
  const GroupVersion gv = GroupVersion::Parse(GetApiVersion());
  return {gv.group, gv.version, GetKind()};
}

void Unstructured::SetGVK(const GroupVersionKind& gvk) {
  SetApiVersion(gvk.ApiVersion());
  SetKind(gvk.kind);
}

std::string Unstructured::GetMetaString(std::string_view key) const {
  const Json* meta = Find({"metadata"});
  return meta ? StringAt(*meta, key) : std::string();
}

void Unstructured::SetMetaString(std::string_view key, std::string_view value) {
  Json& meta = Metadata(object_);
  if (value.empty()) {
    meta.erase(std::string(key));
  } else {
    meta[std::string(key)] = value;
  }
}

std::string Unstructured::GetName() const { return GetMetaString("name"); }
void Unstructured::SetName(std::string_view v) { SetMetaString("name", v); }
std::string Unstructured::GetNamespace() const { return GetMetaString("namespace"); }
void Unstructured::SetNamespace(std::string_view v) { SetMetaString("namespace", v); }
std::string Unstructured::GetUID() const { return GetMetaString("uid"); }
std::string Unstructured::GetResourceVersion() const { return GetMetaString("resourceVersion"); }
void Unstructured::SetResourceVersion(std::string_view v) { SetMetaString("resourceVersion", v); }

std::map<std::string, std::string> Unstructured::GetStringMap(std::string_view key) const {
  std::map<std::string, std::string> out;
  const Json* m = Find({"metadata", key});
  if (m == nullptr || !m->is_object()) return out;
  for (const auto& [k, v] : m->items()) {
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  }
  return out;
}

void Unstructured::SetStringMap(std::string_view key,
                                const std::map<std::string, std::string>& m) {
  Json& meta = Metadata(object_);
  if (m.empty()) {
    meta.erase(std::string(key));
    return;
  }
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  meta[std::string(key)] = std::move(j);
}

std::map<std::string, std::string> Unstructured::GetLabels() const { return GetStringMap("labels"); }
void Unstructured::SetLabels(const std::map<std::string, std::string>& l) { SetStringMap("labels", l); }
std::map<std::string, std::string> Unstructured::GetAnnotations() const { return GetStringMap("annotations"); }
void Unstructured::SetAnnotations(const std::map<std::string, std::string>& a) { SetStringMap("annotations", a); }

std::vector<OwnerReference> Unstructured::GetOwnerReferences() const {
  std::vector<OwnerReference> out;
  const Json* refs = Find({"metadata", "ownerReferences"});
  if (refs == nullptr || !refs->is_array()) return out;
  for (const Json& r : *refs) out.push_back(OwnerReference::FromJson(r));
  return out;
}

void Unstructured::SetOwnerReferences(const std::vector<OwnerReference>& refs) {
  Json& meta = Metadata(object_);
  if (refs.empty()) {
    meta.erase("ownerReferences");
    return;
  }
  Json arr = Json::array();
  for (const auto& r : refs) arr.push_back(r.ToJson());
  meta["ownerReferences"] = std::move(arr);
}

const Json* Unstructured::Find(std::initializer_list<std::string_view> path) const {
  const Json* cur = &object_;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

}  // namespace kube
