/*
 * Keeps API objects and lists as JSON and gives typed access to their type names, metadata and
 * time stamps. The metadata accessors of Object all work through MetadataJson for reading and
 * MutableMetadataJson for writing; Unstructured implements that pair over its own document, where
 * reading leaves the document unchanged and writing creates the metadata map on demand. Getters
 * treat a missing or wrongly typed field as empty, while FromJson of the list and of Unstructured
 * reports a wrong overall shape as an error. A list passes its own type, less the "List" suffix,
 * to items that arrive without a kind.
 */
#include "kube/object.h"

#include <cstdio>
#include <ctime>

namespace kube {

std::string GroupVersion::String() const {
  return group.empty() ? version : group + "/" + version;
}

// Splits at the first slash: "apps/v1" gives group "apps" and version "v1", while a plain "v1"
// gives an empty group, which String() turns back into "v1".
GroupVersion GroupVersion::Parse(std::string_view api_version) {
  const auto slash = api_version.find('/');
  if (slash == std::string_view::npos) return {"", std::string(api_version)};
  return {std::string(api_version.substr(0, slash)),
          std::string(api_version.substr(slash + 1))};
}

GroupVersionKind GroupVersion::WithKind(std::string_view kind) const {
  return {group, version, std::string(kind)};
}

GroupVersionResource GroupVersion::WithResource(std::string_view resource) const {
  return {group, version, std::string(resource)};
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

// The two flags are written only when set, so an explicit false stays distinct from an absent flag
// after a round trip through FromJson.
Json OwnerReference::ToJson() const {
  Json j = {{"apiVersion", api_version}, {"kind", kind}, {"name", name}, {"uid", uid}};
  if (controller) j["controller"] = *controller;
  if (block_owner_deletion) j["blockOwnerDeletion"] = *block_owner_deletion;
  return j;
}

// Reading does not fail: a missing or wrongly typed string becomes empty, a flag that is not a
// boolean stays unset, and a non-object gives an empty reference.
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

// Makes both levels objects before returning, discarding any other value found there. The
// reference points into `obj`, so it is good only until that document is reassigned.
Json& Metadata(Json& obj) {
  if (!obj.is_object()) obj = Json::object();
  Json& meta = obj["metadata"];
  if (!meta.is_object()) meta = Json::object();
  return meta;
}

// Allocated once and deliberately not deleted, so references to it stay valid even while other
// static objects are being destroyed.
const Json& EmptyObject() {
  static const Json* empty = new Json(Json::object());
  return *empty;
}

}  // namespace

// ---- Object: metadata accessors over the metadata map ----

std::string Object::GetMetaString(std::string_view key) const {
  return StringAt(MetadataJson(), key);
}

// An empty value removes the key instead of storing "". GetMetaString returns empty for both, so
// readers see no difference, but the serialized object does.
void Object::SetMetaString(std::string_view key, std::string_view value) {
  Json& meta = MutableMetadataJson();
  // Keyed erase and assignment raise an error on a JSON value of another type, so the map has to
  // be an object first.
  if (!meta.is_object()) meta = Json::object();
  if (value.empty()) {
    meta.erase(std::string(key));
  } else {
    meta[std::string(key)] = value;
  }
}

std::string Object::GetName() const { return GetMetaString("name"); }
void Object::SetName(std::string_view v) { SetMetaString("name", v); }
std::string Object::GetGenerateName() const { return GetMetaString("generateName"); }
void Object::SetGenerateName(std::string_view v) { SetMetaString("generateName", v); }
std::string Object::GetNamespace() const { return GetMetaString("namespace"); }
void Object::SetNamespace(std::string_view v) { SetMetaString("namespace", v); }
std::string Object::GetUID() const { return GetMetaString("uid"); }
void Object::SetUID(std::string_view v) { SetMetaString("uid", v); }
std::string Object::GetResourceVersion() const { return GetMetaString("resourceVersion"); }
void Object::SetResourceVersion(std::string_view v) { SetMetaString("resourceVersion", v); }
std::string Object::GetCreationTimestamp() const { return GetMetaString("creationTimestamp"); }
std::string Object::GetDeletionTimestamp() const { return GetMetaString("deletionTimestamp"); }

int64_t Object::GetGeneration() const {
  const Json& meta = MetadataJson();
  if (!meta.is_object()) return 0;
  auto it = meta.find("generation");
  // A number written with a fraction, such as 3.0, does not count as an integer and reads as 0,
  // just like an absent field.
  return it != meta.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::map<std::string, std::string> Object::GetStringMap(std::string_view key) const {
  std::map<std::string, std::string> out;
  const Json& meta = MetadataJson();
  if (!meta.is_object()) return out;
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    // Values that are not strings are skipped, so reading a map, changing it and storing it with
    // SetStringMap drops them from the object.
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  }
  return out;
}

// Replaces the whole map instead of merging: keys absent from `m` are gone afterwards, and an
// empty `m` removes the field itself.
void Object::SetStringMap(std::string_view key, const std::map<std::string, std::string>& m) {
  Json& meta = MutableMetadataJson();
  if (!meta.is_object()) meta = Json::object();
  if (m.empty()) {
    meta.erase(std::string(key));
    return;
  }
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  meta[std::string(key)] = std::move(j);
}

std::map<std::string, std::string> Object::GetLabels() const { return GetStringMap("labels"); }
void Object::SetLabels(const std::map<std::string, std::string>& l) { SetStringMap("labels", l); }
std::map<std::string, std::string> Object::GetAnnotations() const { return GetStringMap("annotations"); }
void Object::SetAnnotations(const std::map<std::string, std::string>& a) { SetStringMap("annotations", a); }

std::vector<OwnerReference> Object::GetOwnerReferences() const {
  std::vector<OwnerReference> out;
  const Json& meta = MetadataJson();
  if (!meta.is_object()) return out;
  auto it = meta.find("ownerReferences");
  if (it == meta.end() || !it->is_array()) return out;
  // Each array element yields one entry, so positions match the JSON; an element that is not an
  // object becomes an empty reference.
  for (const Json& r : *it) out.push_back(OwnerReference::FromJson(r));
  return out;
}

void Object::SetOwnerReferences(const std::vector<OwnerReference>& refs) {
  Json& meta = MutableMetadataJson();
  if (!meta.is_object()) meta = Json::object();
  if (refs.empty()) {
    meta.erase("ownerReferences");
    return;
  }
  Json arr = Json::array();
  for (const auto& r : refs) arr.push_back(r.ToJson());
  meta["ownerReferences"] = std::move(arr);
}

std::vector<std::string> Object::GetFinalizers() const {
  std::vector<std::string> out;
  const Json& meta = MetadataJson();
  if (!meta.is_object()) return out;
  auto it = meta.find("finalizers");
  if (it == meta.end() || !it->is_array()) return out;
  for (const Json& f : *it) {
    if (f.is_string()) out.push_back(f.get<std::string>());
  }
  return out;
}

// Stores the given order, which GetFinalizers returns unchanged; an empty list removes the field
// instead of leaving an empty array.
void Object::SetFinalizers(const std::vector<std::string>& finalizers) {
  Json& meta = MutableMetadataJson();
  if (!meta.is_object()) meta = Json::object();
  if (finalizers.empty()) {
    meta.erase("finalizers");
    return;
  }
  meta["finalizers"] = finalizers;
}

// ---- lists ----

Json ListMeta::ToJson() const {
  // Empty strings are left out, but a remaining count of 0 is written when set, since the optional
  // tells "none left" from "not reported".
  Json j = Json::object();
  if (!self_link.empty()) j["selfLink"] = self_link;
  if (!resource_version.empty()) j["resourceVersion"] = resource_version;
  if (!continue_.empty()) j["continue"] = continue_;
  if (remaining_item_count) j["remainingItemCount"] = *remaining_item_count;
  return j;
}

ListMeta ListMeta::FromJson(const Json& j) {
  ListMeta m;
  m.self_link = StringAt(j, "selfLink");
  m.resource_version = StringAt(j, "resourceVersion");
  m.continue_ = StringAt(j, "continue");
  if (j.is_object()) {
    auto it = j.find("remainingItemCount");
    if (it != j.end() && it->is_number_integer()) m.remaining_item_count = it->get<int64_t>();
  }
  return m;
}

GroupVersionKind ObjectList::ItemGVK() const {
  GroupVersionKind gvk = GetGVK();
  constexpr std::string_view kSuffix = "List";
  // The size must exceed the suffix, so "PodList" becomes "Pod" while a kind of just "List" is
  // kept and does not turn into an empty kind.
  if (gvk.kind.size() > kSuffix.size() &&
      gvk.kind.compare(gvk.kind.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    gvk.kind.resize(gvk.kind.size() - kSuffix.size());
  }
  return gvk;
}

Json UnstructuredList::ToJson() const {
  Json j = Json::object();
  if (!gvk_.version.empty()) j["apiVersion"] = gvk_.ApiVersion();
  if (!gvk_.kind.empty()) j["kind"] = gvk_.kind;
  j["metadata"] = meta_.ToJson();
  Json arr = Json::array();
  for (const auto& item : items) arr.push_back(item.ToJson());
  // Written even without items, so the output always carries an "items" array, never null or a
  // missing key.
  j["items"] = std::move(arr);
  return j;
}

// Replaces the list's contents. An error found after the first check leaves it partly loaded: the
// new metadata is in place, along with the items that came before the bad one.
base::Result<void> UnstructuredList::FromJson(const Json& j) {
  if (!j.is_object()) return base::Fail("unstructured list: not a JSON object");
  items.clear();
  const std::string api_version = StringAt(j, "apiVersion");
  const std::string kind = StringAt(j, "kind");
  // A document that names neither version nor kind keeps the type the list already had, so a type
  // set earlier can still supply the item kind below.
  if (!api_version.empty() || !kind.empty()) {
    const GroupVersion gv = GroupVersion::Parse(api_version);
    gvk_ = {gv.group, gv.version, kind};
  }
  auto meta = j.find("metadata");
  // Missing metadata resets the old values, so no resource version or continue token from an
  // earlier load remains.
  meta_ = meta != j.end() ? ListMeta::FromJson(*meta) : ListMeta{};
  auto it = j.find("items");
  // A missing or null "items" counts as an empty list, not as an error.
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Fail("unstructured list: \"items\" is not an array");
  // Has to follow the update of gvk_, from which the item type is derived.
  const GroupVersionKind item_gvk = ItemGVK();
  for (const Json& item : *it) {
    if (!item.is_object()) return base::Fail("unstructured list: an item is not a JSON object");
    Unstructured u(item);
    // The server leaves type metadata off the items of a list.
    if (u.GetKind().empty() && !item_gvk.kind.empty()) u.SetGVK(item_gvk);
    items.push_back(std::move(u));
  }
  return base::Ok();
}

// Survivors keep their order and are moved, not copied. The predicate sees each item before it is
// moved from, and pointers into the old vector are invalid afterwards.
void UnstructuredList::FilterItems(const std::function<bool(const kube::Object&)>& keep) {
  std::vector<Unstructured> kept;
  for (auto& item : items) {
    if (keep(item)) kept.push_back(std::move(item));
  }
  items = std::move(kept);
}

// ---- Unstructured ----

std::string Unstructured::GetApiVersion() const { return StringAt(object_, "apiVersion"); }
// Unlike the metadata setters, this stores an empty value as "" and does not erase the key; a
// document that is not an object is replaced by a new one first.
void Unstructured::SetApiVersion(std::string_view v) {
  if (!object_.is_object()) object_ = Json::object();
  object_["apiVersion"] = v;
}
std::string Unstructured::GetKind() const { return StringAt(object_, "kind"); }
void Unstructured::SetKind(std::string_view v) {
  if (!object_.is_object()) object_ = Json::object();
  object_["kind"] = v;
}

GroupVersionKind Unstructured::GetGVK() const {
  const GroupVersion gv = GroupVersion::Parse(GetApiVersion());
  return {gv.group, gv.version, GetKind()};
}

void Unstructured::SetGVK(const GroupVersionKind& gvk) {
  SetApiVersion(gvk.ApiVersion());
  SetKind(gvk.kind);
}

// Returns a shared empty object when there is no usable metadata, so a read neither fails nor adds
// a "metadata" key to the document.
const Json& Unstructured::MetadataJson() const {
  if (!object_.is_object()) return EmptyObject();
  auto it = object_.find("metadata");
  return it != object_.end() && it->is_object() ? *it : EmptyObject();
}

Json& Unstructured::MutableMetadataJson() { return Metadata(object_); }

// The check comes before the assignment, so a failed call leaves the current document as it was.
base::Result<void> Unstructured::FromJson(const Json& j) {
  if (!j.is_object()) return base::Fail("unstructured object: not a JSON object");
  object_ = j;
  return base::Ok();
}

// Walks down object keys only; array elements cannot be addressed. An empty path returns the whole
// document, and a key holding null returns a pointer to that null, not nullptr. The pointer is
// into object_ and must not be kept across changes to it.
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

// ---- time stamps ----

std::string FormatTime(base::Time t) {
  // The fraction of a second is cut off here, so formatting a parsed time with nanoseconds does
  // not give back the same text.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  // Converts to UTC whatever the local time zone is, which the literal Z in the format relies on.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Reads a fixed 19-character date and time, then an optional fraction, then a required zone;
// anything left over after the zone is an error.
base::Result<base::Time> ParseTime(std::string_view text) {
  auto bad = [&] { return base::Fail("parsing time \"" + std::string(text) + "\": not RFC 3339"); };
  int y, mo, d, h, mi, s;
  int consumed = 0;
  const std::string str(text);
  // The count from %n is not part of the return value, hence the separate check. It rejects short
  // fields: "2024-1-2T3:4:5" fills all six numbers but consumes only 14 characters. It also
  // ensures that the substr(19) below stays in range.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s,
                  &consumed) != 6 ||
      consumed != 19) {
    return bad();
  }
  std::string_view rest = text.substr(19);
  int64_t nanos = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Digits past the ninth are consumed but ignored, which limits the precision to nanoseconds
      // and keeps the value from overflowing.
      if (digits < 9) nanos = nanos * 10 + (rest.front() - '0');
      ++digits;
      rest.remove_prefix(1);
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".25" gives 25 with two digits, and seven
    // multiplications make it 250000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  // UTC needs no adjustment, so the offset stays 0.
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2) return bad();
    // The offset is how far local time is ahead of UTC and is subtracted below: "+02:00" gives
    // 7200, so 12:00:00+02:00 becomes 10:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return bad();
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, where mktime would apply the machine's local zone.
  const int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace kube
