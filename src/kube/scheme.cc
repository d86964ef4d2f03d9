/*
 * Converts API objects between JSON and typed records, and keeps the registry that says which
 * record type serves which group, version and kind. Decoding runs from Scheme::Decode through New,
 * which makes an empty record, to TypedObject::FromJson, where a JsonReader feeds ReadFields and
 * the unmodelled rest stays in original_. Nested readers share one error slot with their parent,
 * so a mismatch does not stop the reading and Done reports the first one at the end. ToJson goes
 * the other way, laying the record's values over original_. A type must be registered before New
 * or SetDefaultKind can use it.
 */
#include "kube/scheme.h"

#include "kube/builtin_types.h"
#include "kube/log.h"

namespace kube {
namespace {

std::string_view JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// Allocated once and never destroyed, so the references that Raw hands out for missing members
// stay valid until the process ends.
const Json& NullJson() {
  static const Json* null = new Json();
  return *null;
}

const Json& EmptyObjectJson() {
  static const Json* empty = new Json(Json::object());
  return *empty;
}

}  // namespace

// ---- JsonReader ----

JsonReader::JsonReader(const Json& object, std::string path)
    : JsonReader(object, std::move(path), std::make_shared<std::optional<base::Error>>()) {}

// The reader holds a bare pointer to the JSON, which must outlive it and every reader derived from
// it. The error slot is shared by pointer, which is also what lets const methods record a failure.
JsonReader::JsonReader(const Json& object, std::string path,
                       std::shared_ptr<std::optional<base::Error>> err)
    : object_(&object), path_(std::move(path)), err_(std::move(err)) {}

std::string JsonReader::PathOf(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void JsonReader::Fail(std::string_view key, const Json& got, std::string_view want_name) const {
  // The first mismatch wins; later ones, from this reader or a nested one, are dropped.
  if (err_->has_value()) return;
  *err_ = base::Error("json: cannot unmarshal " + std::string(JsonTypeName(got)) + " into field " +
                      PathOf(key) + " of type " + std::string(want_name));
}

// The common path of the typed getters: null when there is no usable member, and an error is
// recorded only when a non-null member has the wrong type.
const Json* JsonReader::Get(std::string_view key, Json::value_t want,
                            std::string_view want_name) const {
  if (!object_->is_object()) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  // The JSON library stores a parsed 3 as unsigned and -3 as signed, so comparing the type tag
  // with number_integer would reject 3. is_number_integer accepts both but not 3.0, which is a
  // float.
  const bool ok =
      want == Json::value_t::number_integer ? (it->is_number_integer()) : it->type() == want;
  if (!ok) {
    Fail(key, *it, want_name);
    return nullptr;
  }
  return &*it;
}

std::string JsonReader::String(std::string_view key) const {
  const Json* v = Get(key, Json::value_t::string, "string");
  return v ? v->get<std::string>() : std::string();
}

int64_t JsonReader::Int(std::string_view key) const { return OptionalInt(key).value_or(0); }

std::optional<int64_t> JsonReader::OptionalInt(std::string_view key) const {
  const Json* v = Get(key, Json::value_t::number_integer, "int64");
  if (v == nullptr) return std::nullopt;
  // A value such as 9223372036854775808 is held as unsigned and would turn negative in the
  // conversion below, so it is reported as a type error instead.
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
    Fail(key, *v, "int64");
    return std::nullopt;
  }
  return v->get<int64_t>();
}

int32_t JsonReader::Int32(std::string_view key) const {
  const Json* v = Get(key, Json::value_t::number_integer, "int32");
  if (v == nullptr) return 0;
  // The unsigned case is compared as unsigned: 18446744073709551615 would become -1 as int64_t and
  // pass the signed test. 2147483647 fits, while 2147483648 records an error and reads as 0.
  const bool fits = v->is_number_unsigned()
                        ? v->get<uint64_t>() <= uint64_t(INT32_MAX)
                        : v->get<int64_t>() >= INT32_MIN && v->get<int64_t>() <= INT32_MAX;
  if (!fits) {
    Fail(key, *v, "int32");
    return 0;
  }
  return static_cast<int32_t>(v->get<int64_t>());
}

bool JsonReader::Bool(std::string_view key) const { return OptionalBool(key).value_or(false); }

std::optional<bool> JsonReader::OptionalBool(std::string_view key) const {
  const Json* v = Get(key, Json::value_t::boolean, "bool");
  if (v == nullptr) return std::nullopt;
  return v->get<bool>();
}

std::optional<base::Time> JsonReader::Time(std::string_view key) const {
  const Json* v = Get(key, Json::value_t::string, "Time");
  if (v == nullptr) return std::nullopt;
  auto t = ParseTime(v->get<std::string>());
  if (!t) {
    // The text is a string but not a valid time, so the parser's own error is kept with the field
    // path added, again only if nothing failed earlier.
    if (!err_->has_value()) *err_ = base::Wrap(t.error(), "field " + PathOf(key));
    return std::nullopt;
  }
  return *t;
}

std::vector<std::string> JsonReader::Strings(std::string_view key) const {
  std::vector<std::string> out;
  const Json* v = Get(key, Json::value_t::array, "[]string");
  if (v == nullptr) return out;
  for (const Json& s : *v) {
    // A null element is an error here, unlike a null member, which Get treats as missing. One bad
    // element discards the whole list, so callers never see part of it.
    if (!s.is_string()) {
      Fail(key, s, "string");
      return {};
    }
    out.push_back(s.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> JsonReader::StringMap(std::string_view key) const {
  std::map<std::string, std::string> out;
  const Json* v = Get(key, Json::value_t::object, "map[string]string");
  if (v == nullptr) return out;
  for (const auto& [k, s] : v->items()) {
    if (!s.is_string()) {
      Fail(k, s, "string");
      return {};
    }
    out.emplace(k, s.get<std::string>());
  }
  return out;
}

// Always returns a usable reader, so calls can be chained without checks. For a missing, null or
// mistyped member it reads an empty object, and every getter on it then gives its zero value; only
// the mistyped case records an error.
JsonReader JsonReader::Child(std::string_view key) const {
  const Json* v = Get(key, Json::value_t::object, "object");
  return JsonReader(v ? *v : EmptyObjectJson(), PathOf(key), err_);
}

std::vector<JsonReader> JsonReader::Items(std::string_view key) const {
  std::vector<JsonReader> out;
  const Json* v = Get(key, Json::value_t::array, "array");
  if (v == nullptr) return out;
  for (size_t i = 0; i < v->size(); ++i) {
    const Json& item = (*v)[i];
    // For a reader at path "spec", the third element of "ports" gets the path "spec.ports[2]", so
    // errors found inside it name the element.
    const std::string path = PathOf(key) + "[" + std::to_string(i) + "]";
    if (!item.is_object()) {
      if (!err_->has_value()) {
        *err_ = base::Error("json: cannot unmarshal " + std::string(JsonTypeName(item)) +
                            " into field " + path + " of type object");
      }
      return {};
    }
    // The constructor that takes the shared slot is private, so the reader is built here and moved
    // in; emplace_back could not reach it.
    out.push_back(JsonReader(item, path, err_));
  }
  return out;
}

std::map<std::string, JsonReader> JsonReader::ChildMap(std::string_view key) const {
  std::map<std::string, JsonReader> out;
  const Json* v = Get(key, Json::value_t::object, "map");
  if (v == nullptr) return out;
  for (const auto& [k, item] : v->items()) {
    const std::string path = PathOf(key) + "." + k;
    if (!item.is_object()) {
      if (!err_->has_value()) {
        *err_ = base::Error("json: cannot unmarshal " + std::string(JsonTypeName(item)) +
                            " into field " + path + " of type object");
      }
      return {};
    }
    out.emplace(k, JsonReader(item, path, err_));
  }
  return out;
}

// Looks only at presence: a member of the wrong type counts as present and records no error.
bool JsonReader::Has(std::string_view key) const {
  if (!object_->is_object()) return false;
  auto it = object_->find(key);
  return it != object_->end() && !it->is_null();
}

// Bypasses the type checks and records nothing, so the caller must test the type itself. The
// reference points into the source JSON or to the shared null.
const Json& JsonReader::Raw(std::string_view key) const {
  if (!object_->is_object()) return NullJson();
  auto it = object_->find(key);
  return it == object_->end() ? NullJson() : *it;
}

// Call it after the last read, on any reader of the tree: the slot is shared, so the root also
// reports what nested readers found.
base::Result<void> JsonReader::Done() const {
  if (err_->has_value()) return base::Fail(**err_);
  return base::Ok();
}

// ---- writers ----

namespace field {

Json Unmodelled(const Json& in, std::initializer_list<std::string_view> modelled) {
  Json out = in;
  // Erasing by key throws on a JSON value that is not an object, so other values are returned as
  // they came.
  if (!out.is_object()) return out;
  for (std::string_view key : modelled) out.erase(std::string(key));
  return out;
}

// Like the writers below, it erases an omitted member rather than skipping it, because `obj` may
// still hold the value read earlier, which would otherwise come back on write. `obj` must be an
// object.
void String(Json& obj, std::string_view key, const std::string& v, bool omit_empty) {
  if (omit_empty && v.empty()) {
    obj.erase(std::string(key));
  } else {
    obj[std::string(key)] = v;
  }
}

void Int(Json& obj, std::string_view key, int64_t v, bool omit_zero) {
  if (omit_zero && v == 0) {
    obj.erase(std::string(key));
  } else {
    obj[std::string(key)] = v;
  }
}

void Bool(Json& obj, std::string_view key, bool v, bool omit_false) {
  if (omit_false && !v) {
    obj.erase(std::string(key));
  } else {
    obj[std::string(key)] = v;
  }
}

// Only an absent value is omitted: an explicit false is written, so the two stay distinct for the
// receiver.
void OptionalBool(Json& obj, std::string_view key, const std::optional<bool>& v) {
  if (!v) {
    obj.erase(std::string(key));
  } else {
    obj[std::string(key)] = *v;
  }
}

void OptionalInt(Json& obj, std::string_view key, const std::optional<int64_t>& v) {
  if (!v) {
    obj.erase(std::string(key));
  } else {
    obj[std::string(key)] = *v;
  }
}

void Strings(Json& obj, std::string_view key, const std::vector<std::string>& v, bool omit_empty) {
  if (omit_empty && v.empty()) {
    obj.erase(std::string(key));
  } else {
    obj[std::string(key)] = v;
  }
}

void StringMap(Json& obj, std::string_view key, const std::map<std::string, std::string>& v,
               bool omit_empty) {
  if (omit_empty && v.empty()) {
    obj.erase(std::string(key));
    return;
  }
  // The map is built afresh and replaces the old member whole; merging into it would bring back
  // keys that the record has dropped. An empty map that is not omitted is written as {} rather
  // than null.
  Json m = Json::object();
  for (const auto& [k, s] : v) m[k] = s;
  obj[std::string(key)] = std::move(m);
}

void Time(Json& obj, std::string_view key, const std::optional<base::Time>& v, bool omit_absent) {
  if (v) {
    obj[std::string(key)] = FormatTime(*v);
  } else if (omit_absent) {
    obj.erase(std::string(key));
  } else {
    obj[std::string(key)] = nullptr;
  }
}

Json& Child(Json& obj, std::string_view key) {
  Json& child = obj[std::string(key)];
  // A value of another type is discarded, but an existing object is kept with its members, so
  // unmodelled ones inside it survive. The returned reference points into `obj` and must not
  // outlive it.
  if (!child.is_object()) child = Json::object();
  return child;
}

Json ObjectOr(const Json& base, std::string_view key) {
  if (base.is_object()) {
    auto it = base.find(key);
    if (it != base.end() && it->is_object()) return *it;
  }
  return Json::object();
}

}  // namespace field

// ---- TypedObject ----

GroupVersionKind TypedObject::GetGVK() const {
  const GroupVersion gv = GroupVersion::Parse(api_version_);
  return {gv.group, gv.version, kind_};
}

void TypedObject::SetGVK(const GroupVersionKind& gvk) {
  // An empty group and version clear the text, and ToJson then leaves apiVersion out.
  api_version_ = gvk.version.empty() && gvk.group.empty() ? std::string() : gvk.ApiVersion();
  kind_ = gvk.kind;
}

Json TypedObject::ToJson() const {
  // Starts from a copy of the unmodelled members. It may still hold the apiVersion and kind that
  // were read, so the two calls below must set or erase them.
  Json out = original_.is_object() ? original_ : Json::object();
  field::String(out, "apiVersion", api_version_, true);
  field::String(out, "kind", kind_, true);
  out["metadata"] = metadata_.is_object() ? metadata_ : Json::object();
  WriteFields(out);
  return out;
}

namespace {

// Erases from `original` every member that `written` sets to a value other
// than an object: WriteFields sets or erases each of those on every write.
// An object is merged into member by member, so the walk goes into it.
void EraseOverwritten(Json& original, const Json& written) {
  for (auto it = written.begin(); it != written.end(); ++it) {
    auto o = original.find(it.key());
    if (o == original.end()) continue;
    // With original {"spec":{"a":1,"x":2}} and written {"spec":{"a":1}}, the walk goes into spec
    // and leaves {"spec":{"x":2}}. Arrays are erased whole, so list elements must keep their own
    // unmodelled members.
    if (it->is_object() && o->is_object()) {
      EraseOverwritten(*o, *it);
    } else {
      original.erase(o);
    }
  }
}

}  // namespace

// A record keeps of the JSON it was read from only what its modelled
// fields do not hold: the metadata lives in metadata_, and every modelled
// member is written again from the record. The namespace's records (the
// Extensions above all, whose manifests and last-applied copies are long
// texts) are held for a whole run, so each held copy counts.
void TypedObject::KeepUnmodelledOnly() {
  original_.erase("metadata");
  Json written = Json::object();
  // Writing into an empty object shows which members the record sets now. Those it omits do not
  // appear and so stay in original_; WriteFields erases them when ToJson runs.
  WriteFields(written);
  EraseOverwritten(original_, written);
}

base::Result<void> TypedObject::FromJson(const Json& j) {
  if (!j.is_object()) {
    return base::Fail("decoding " + TypeName() + ": not a JSON object");
  }
  JsonReader r(j);
  api_version_ = r.String("apiVersion");
  kind_ = r.String("kind");
  // Called only for its type check: it records an error when metadata is present but not an
  // object, which Raw below would let pass.
  r.Child("metadata");
  const Json& meta = r.Raw("metadata");
  metadata_ = meta.is_object() ? meta : Json::object();
  auto fields = ReadFields(r);
  original_ = j;
  // A fault returned by ReadFields takes precedence over a type mismatch held by the reader. On
  // either failure the record has already been partly overwritten.
  if (!fields) return base::Fail(base::Wrap(fields.error(), "decoding " + TypeName()));
  // Must follow ReadFields, since WriteFields works from the values just read. The reader looks at
  // `j`, not original_, so erasing here does not disturb it.
  KeepUnmodelledOnly();
  if (auto done = r.Done(); !done) {
    return base::Fail(base::Wrap(done.error(), "decoding " + TypeName()));
  }
  return base::Ok();
}

// ---- Scheme ----

base::Result<void> Scheme::AddKnownType(const GroupVersionKind& gvk, std::type_index type,
                                        Factory factory) {
  if (gvk.version.empty() || gvk.kind.empty()) {
    return base::Fail("version and kind are required to register a type, got " + gvk.String());
  }
  auto it = gvk_to_type_.find(gvk);
  if (it != gvk_to_type_.end()) {
    // Registering the same pair again is harmless: the first factory stays and the type's list of
    // kinds gets no duplicate.
    if (it->second == type) return base::Ok();
    return base::Fail("double registration of different types for " + gvk.String() +
                      " in scheme \"" + name_ + "\"");
  }
  // The three maps must change together: New looks in factories_, Recognizes in gvk_to_type_ and
  // ObjectKind in type_to_gvks_.
  gvk_to_type_.emplace(gvk, type);
  factories_.emplace(gvk, std::move(factory));
  type_to_gvks_[type].push_back(gvk);
  return base::Ok();
}

base::Result<void> Scheme::SetDefaultKind(const GroupVersionKind& gvk, std::type_index type) {
  auto it = gvk_to_type_.find(gvk);
  if (it == gvk_to_type_.end() || it->second != type) {
    return base::Fail("cannot make " + gvk.String() +
                      " a default kind: it is not registered for "
                      "that type in scheme \"" +
                      name_ + "\"");
  }
  // A later call replaces the earlier default for the type.
  default_kind_.insert_or_assign(type, gvk);
  return base::Ok();
}

void Scheme::AddStandardKinds(const GroupVersion& gv) {
  for (const char* kind : {"ListOptions", "GetOptions", "DeleteOptions", "CreateOptions",
                           "UpdateOptions", "PatchOptions", "WatchEvent"}) {
    standard_kinds_.insert(gv.WithKind(kind));
  }
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const {
  return gvk_to_type_.count(gvk) > 0 || standard_kinds_.count(gvk) > 0;
}

bool Scheme::IsRegisteredType(const RuntimeObject& obj) const {
  // typeid on a reference to a polymorphic object gives its dynamic type, so the derived record
  // type is what gets looked up.
  return type_to_gvks_.count(std::type_index(typeid(obj))) > 0;
}

std::vector<GroupVersionKind> Scheme::KindsFor(std::type_index type) const {
  auto it = type_to_gvks_.find(type);
  return it == type_to_gvks_.end() ? std::vector<GroupVersionKind>{} : it->second;
}

base::Result<GroupVersionKind> Scheme::ObjectKind(const RuntimeObject& obj) const {
  const std::vector<GroupVersionKind> kinds = KindsFor(std::type_index(typeid(obj)));
  const GroupVersionKind own = obj.GetGVK();
  if (kinds.empty()) {
    // Schemaless objects have no registered type, so they must name both kind and version
    // themselves.
    if (dynamic_cast<const Unstructured*>(&obj) != nullptr ||
        dynamic_cast<const UnstructuredList*>(&obj) != nullptr) {
      if (own.kind.empty()) return base::Fail("Object 'Kind' is missing in unstructured object");
      if (own.version.empty()) {
        return base::Fail("Object 'apiVersion' is missing in unstructured object");
      }
      return own;
    }
    return base::Fail("no kind is registered for the type " + obj.TypeName() + " in scheme \"" +
                      name_ + "\"");
  }
  // A type with a single registration gets that kind whatever its own type metadata says, even
  // when it is empty or different.
  if (kinds.size() == 1) return kinds.front();
  for (const GroupVersionKind& k : kinds) {
    if (k == own) return k;
  }
  if (own.version.empty()) {
    auto def = default_kind_.find(std::type_index(typeid(obj)));
    // The default applies only where it does not contradict the record: an empty group or kind
    // matches anything, but a group other than the default's rules it out.
    if (def != default_kind_.end() && (own.group.empty() || own.group == def->second.group) &&
        (own.kind.empty() || own.kind == def->second.kind)) {
      return def->second;
    }
  }
  // A record named by group only (no version) picks its group's first.
  std::vector<GroupVersionKind> in_group;
  for (const GroupVersionKind& k : kinds) {
    if (!own.group.empty() && k.group == own.group && (own.kind.empty() || own.kind == k.kind)) {
      in_group.push_back(k);
    }
  }
  // Taken only when exactly one candidate is left. With apps/v1 and extensions/v1beta1 registered,
  // group "apps" gives apps/v1; with apps/v1 and apps/v1beta1 it stays ambiguous and ends in the
  // error below.
  if (own.version.empty() && in_group.size() == 1) return in_group.front();
  return base::Fail("multiple group-version-kinds associated with type " + obj.TypeName() +
                    ", refusing to guess at one");
}

base::Result<std::unique_ptr<RuntimeObject>> Scheme::New(const GroupVersionKind& gvk) const {
  auto it = factories_.find(gvk);
  // Standard kinds end here too: Recognizes knows them, but they have no factory.
  if (it == factories_.end()) {
    return base::Fail("no kind \"" + gvk.kind + "\" is registered for version \"" +
                      gvk.ApiVersion() + "\" in scheme \"" + name_ + "\"");
  }
  std::unique_ptr<RuntimeObject> obj = it->second();
  obj->SetGVK(gvk);
  return obj;
}

std::vector<GroupVersionKind> Scheme::AllKnownKinds() const {
  // The set sorts the result and merges a kind that is both standard and registered.
  std::set<GroupVersionKind> all(standard_kinds_.begin(), standard_kinds_.end());
  for (const auto& [gvk, type] : gvk_to_type_) all.insert(gvk);
  return {all.begin(), all.end()};
}

base::Result<Unstructured> Scheme::ToUnstructured(const RuntimeObject& obj) const {
  auto gvk = ObjectKind(obj);
  if (!gvk) return base::Fail(gvk.error());
  Unstructured u(obj.ToJson());
  // The resolved kind is written over the copy, so the result names its kind even when the
  // record's own type metadata is empty.
  u.SetGVK(*gvk);
  return u;
}

base::Result<void> Scheme::FromUnstructured(const Unstructured& in, RuntimeObject& out) const {
  return out.FromJson(in.Object());
}

base::Result<std::unique_ptr<RuntimeObject>> Scheme::Decode(const Json& j) const {
  // The probe reads the JSON only to learn its apiVersion and kind; the record that New picks then
  // reads the same JSON in full.
  Unstructured probe;
  if (auto ok = probe.FromJson(j); !ok) return base::Fail(ok.error());
  auto obj = New(probe.GetGVK());
  if (!obj) return base::Fail(obj.error());
  if (auto read = (*obj)->FromJson(j); !read) return base::Fail(read.error());
  return obj;
}

base::Result<void> Scheme::Apply(const std::vector<AddToSchemeFunc>& funcs) {
  for (const AddToSchemeFunc& f : funcs) {
    // Kinds added by earlier functions stay registered after a failure; nothing is rolled back.
    if (auto r = f(*this); !r) return r;
  }
  return base::Ok();
}

base::Result<void> SchemeBuilder::AddToScheme(Scheme& scheme) const { return scheme.Apply(funcs_); }

Scheme& DefaultScheme() {
  // Initialised once, on first use, even with concurrent callers, and never destroyed, so it can
  // still be used while other statics are torn down at exit.
  static Scheme* scheme = [] {
    auto* s = new Scheme("default");
    // The built-in kinds are fixed; failing to register them is a bug.
    if (auto r = AddBuiltinTypes(*s); !r) HandleError(r.error());
    return s;
  }();
  return *scheme;
}

}  // namespace kube
