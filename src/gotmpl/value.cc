/*
 * Builds and reads the tagged values that templates work on. Each factory starts from an invalid
 * Value, sets its kind, then fills the inline union, the shared pointer ref_, or both for complex
 * numbers. The accessors cast ref_ back to the payload type without checking the kind, except
 * AsString, so callers must test kind() first. FromJson turns a parsed document into a tree of
 * such values, children before their container.
 */
#include <cmath>

#include "gotmpl/template.h"

namespace gotmpl {
namespace {

// Allocated once and never freed, so the reference that AsString hands out stays valid even while
// other statics are destroyed at exit.
const std::string& EmptyString() {
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}

}  // namespace

// Unlike a default Value, this one passes IsValid(); neither carries a payload.
Value Value::Nil() {
  Value v;
  v.kind_ = Kind::kNil;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}

Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint;
  v.u_ = u;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.f_ = f;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  // The pointer converts to shared_ptr<const void> but keeps the deleter of the real type, so the
  // string is still destroyed properly.
  v.ref_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

Value Value::MakeList(List items) {
  Value v;
  v.kind_ = Kind::kList;
  v.ref_ = std::make_shared<const List>(std::move(items));
  return v;
}

Value Value::MakeMap(Map entries) {
  Value v;
  v.kind_ = Kind::kMap;
  v.ref_ = std::make_shared<const Map>(std::move(entries));
  return v;
}

Value Value::Struct(std::string type_name, std::vector<std::pair<std::string, Value>> fields) {
  Value v;
  v.kind_ = Kind::kStruct;
  v.ref_ = std::make_shared<const StructData>(StructData{std::move(type_name), std::move(fields)});
  return v;
}

Value Value::Func(Function fn) {
  Value v;
  v.kind_ = Kind::kFunc;
  v.ref_ = std::make_shared<const Function>(std::move(fn));
  return v;
}

// The union has room for one double, so the imaginary part goes behind ref_: 2i is stored as f_ =
// 0 with ref_ pointing to 2.
Value Value::Complex(double real, double imag) {
  Value v;
  v.kind_ = Kind::kComplex;
  v.f_ = real;
  v.ref_ = std::make_shared<const double>(imag);
  return v;
}

double Value::AsImag() const { return *static_cast<const double*>(ref_.get()); }

const std::string& Value::AsString() const {
  if (kind_ != Kind::kString) return EmptyString();
  return *static_cast<const std::string*>(ref_.get());
}

const Value::List& Value::AsList() const { return *static_cast<const List*>(ref_.get()); }
const Value::Map& Value::AsMap() const { return *static_cast<const Map*>(ref_.get()); }
const Value::StructData& Value::AsStruct() const {
  return *static_cast<const StructData*>(ref_.get());
}
const Function& Value::AsFunc() const { return *static_cast<const Function*>(ref_.get()); }

// The pointer leads into the shared payload and lasts only while some Value holds that payload.
// Among struct fields of the same name the first wins.
const Value* Value::Field(std::string_view name) const {
  if (kind_ == Kind::kStruct) {
    for (const auto& [field, value] : AsStruct().fields) {
      if (field == name) return &value;
    }
  } else if (kind_ == Kind::kMap) {
    const Map& m = AsMap();
    auto it = m.find(name);
    if (it != m.end()) return &it->second;
  }
  return nullptr;
}

Value StructValue(std::string type_name, std::vector<std::pair<std::string, Value>> fields) {
  return Value::Struct(std::move(type_name), std::move(fields));
}

Value StringValue(std::string s) { return Value::String(std::move(s)); }

// Recurses once per nesting level, so stack use grows with the depth of the document.
Value FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value::Nil();
    case nlohmann::json::value_t::boolean:
      return Value::Bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value::Int(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      // 9223372036854775807 still becomes an Int; one more becomes a Float, which may round.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value::Int(static_cast<int64_t>(u));
      return Value::Float(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: {
      double d = j.get<double>();
      // A number parsed as floating stays a Float even when whole, such as 2.0.
      return Value::Float(d);
    }
    case nlohmann::json::value_t::string:
      return Value::String(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::List items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(FromJson(e));
      return Value::MakeList(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Value::Map entries;
      for (const auto& [k, e] : j.items()) entries.emplace(k, FromJson(e));
      return Value::MakeMap(std::move(entries));
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  return Value::Nil();
}

}  // namespace gotmpl
