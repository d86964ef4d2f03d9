/*
 * Checks a JSON value against an OpenAPI-style schema and collects the findings, each a field path
 * with a text, instead of stopping at the first. ValidateAgainstSchema starts a Validator at the
 * root; Check tests the type, then the rules for that sort of value, and calls itself for array
 * items and object members with a longer path. The branches of allOf, anyOf, oneOf and not run in
 * Validators of their own, so that their findings can be counted, dropped or merged before they
 * reach the outer list.
 */
#include "kube/schema_validation.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <string_view>

namespace kube {
namespace {

using Json = nlohmann::json;
using Errors = std::vector<FieldError>;

// The root has an empty path, so its members start without a dot: "spec", then "spec.version".
// Index adds "[0]" with no dot.
std::string Child(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

std::string Index(const std::string& path, size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

// "spec.version in body", or "body" for the root, as the server says it.
std::string Where(const std::string& path) { return path.empty() ? "body" : path + " in body"; }

// A value as an error quotes it: JSON, a long text cut short (an objects
// text may be a megabyte).
std::string Quote(const Json& v) {
  constexpr size_t kMax = 80;
  std::string s = v.dump();
  if (s.size() > kMax) s = s.substr(0, kMax) + "...";
  return s;
}

// The integer test must precede the number test, since is_number also holds for integers.
std::string TypeOf(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  return "null";
}

// An integer satisfies "number", but a floating-point value does not satisfy "integer", not even
// 1.0.
bool HasType(const Json& v, std::string_view type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "integer") return v.is_number_integer();
  if (type == "number") return v.is_number();
  return true;  // no type, or one this validator does not know
}

// Characters as the server counts them for minLength and maxLength: code
// points of UTF-8.
size_t CodePoints(const std::string& s) {
  // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is the two bytes C3
  // A9 and counts as 1.
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A count of the schema (minLength, maxItems, ...), when it holds one;
// decoders give it as a signed or an unsigned number.
std::optional<size_t> Count(const Json& schema, const char* key) {
  // A missing, fractional or negative count sets no limit.
  auto it = schema.find(key);
  if (it == schema.end() || !it->is_number_integer() || it->get<int64_t>() < 0) {
    return std::nullopt;
  }
  return it->get<size_t>();
}

bool Flag(const Json& schema, const char* key) {
  auto it = schema.find(key);
  return it != schema.end() && it->is_boolean() && it->get<bool>();
}

// Gathers the findings of one run in errors_. Take moves them out, so each run needs a fresh
// object.
class Validator {
 public:
  // `in_junctor`: the schema is a branch of allOf, anyOf, oneOf or not,
  // whose properties restrict the declared ones and declare nothing new.
  void Check(const Json& schema, const Json& v, const std::string& path, bool in_junctor) {
    // A schema that is not an object, such as a bare true, sets no rules.
    if (!schema.is_object()) return;
    // A null is settled by CheckNull alone; neither enum nor the junctors see it.
    if (v.is_null()) {
      CheckNull(schema, path);
      return;
    }
    // After a type mismatch the remaining rules would only add noise, so the value yields this one
    // finding.
    if (!CheckType(schema, v, path)) return;
    CheckEnum(schema, v, path);
    if (v.is_string()) CheckString(schema, v.get_ref<const std::string&>(), v, path);
    if (v.is_number()) CheckNumber(schema, v, path);
    if (v.is_array()) CheckArray(schema, v, path, in_junctor);
    if (v.is_object()) CheckObject(schema, v, path, in_junctor);
    CheckJunctors(schema, v, path);
  }

  Errors Take() { return std::move(errors_); }

 private:
  void Add(const std::string& path, std::string detail) {
    errors_.push_back({path, std::move(detail)});
  }
  // A value of -1 at spec.replicas with a minimum of 0 reads "Invalid value: -1: spec.replicas in
  // body should be greater than or equal to 0".
  void Invalid(const std::string& path, const Json& v, const std::string& what) {
    Add(path, "Invalid value: " + Quote(v) + ": " + Where(path) + " " + what);
  }

  // Without a declared type a null passes. Otherwise the word is passed as a string, so it appears
  // in quotes in the text.
  void CheckNull(const Json& schema, const std::string& path) {
    if (Flag(schema, "nullable") || !schema.contains("type")) return;
    Invalid(path, "null", "must be of type " + schema["type"].get<std::string>());
  }

  // False when the value has the wrong type: nothing else is checked then.
  bool CheckType(const Json& schema, const Json& v, const std::string& path) {
    // This flag overrides the schema's "type" and "format", which are not looked at once it is
    // set.
    if (Flag(schema, "x-kubernetes-int-or-string")) {
      if (v.is_number_integer() || v.is_string()) return true;
      Invalid(path, TypeOf(v), "must be of type integer or string");
      return false;
    }
    auto type = schema.find("type");
    if (type == schema.end() || !type->is_string()) return true;
    const std::string& want = type->get_ref<const std::string&>();
    if (!HasType(v, want)) {
      // The text quotes the name of the type found and not the value: 5 where a string is due
      // gives "Invalid value: "integer": ... must be of type string: "integer"".
      Invalid(path, TypeOf(v), "must be of type " + want + ": " + Quote(TypeOf(v)));
      return false;
    }
    if (want == "integer" && schema.value("format", "") == "int32") {
      // Unsigned values are compared as unsigned because 18446744073709551615 would turn into -1
      // as an int64_t and pass as an int32.
      const bool fits = v.is_number_unsigned()
                            ? v.get<uint64_t>() <= std::numeric_limits<int32_t>::max()
                            : v.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                                  v.get<int64_t>() <= std::numeric_limits<int32_t>::max();
      if (!fits) {
        Invalid(path, v, "must be of type int32: " + Quote(v.dump()));
        return false;
      }
    }
    return true;
  }

  void CheckEnum(const Json& schema, const Json& v, const std::string& path) {
    auto values = schema.find("enum");
    if (values == schema.end() || !values->is_array()) return;
    std::string supported;
    for (const Json& e : *values) {
      // JSON equality compares numbers by value, so 1 matches an enum entry of 1.0. The list of
      // supported values is used only if no entry matches.
      if (e == v) return;
      supported += (supported.empty() ? "" : ", ") + e.dump();
    }
    Add(path, "Unsupported value: " + Quote(v) + ": supported values: " + supported);
  }

  void CheckString(const Json& schema, const std::string& s, const Json& v,
                   const std::string& path) {
    const size_t n = CodePoints(s);
    if (auto min = Count(schema, "minLength"); min && n < *min) {
      Invalid(path, v, "should be at least " + std::to_string(*min) + " chars long");
    }
    if (auto max = Count(schema, "maxLength"); max && n > *max) {
      Invalid(path, v, "should be at most " + std::to_string(*max) + " chars long");
    }
    if (auto pattern = schema.find("pattern"); pattern != schema.end() && pattern->is_string()) {
      const std::string& p = pattern->get_ref<const std::string&>();
      bool matches = false;
      try {
        // The search is unanchored: the pattern may match anywhere in the text unless it carries ^
        // and $ itself.
        matches = std::regex_search(s, std::regex(p, std::regex::ECMAScript));
      } catch (const std::regex_error&) {
        // A pattern that std::regex rejects becomes a finding, so the value does not pass
        // unchecked and no exception reaches the caller.
        Add(path, "the schema's pattern '" + p + "' is no regular expression this check can run");
        return;
      }
      if (!matches) Invalid(path, v, "should match '" + p + "'");
    }
  }

  void CheckNumber(const Json& schema, const Json& v, const std::string& path) {
    const double x = v.get<double>();
    if (auto min = schema.find("minimum");
        min != schema.end() && min->is_number() && x < min->get<double>()) {
      Invalid(path, v, "should be greater than or equal to " + min->dump());
    }
    if (auto max = schema.find("maximum");
        max != schema.end() && max->is_number() && x > max->get<double>()) {
      Invalid(path, v, "should be less than or equal to " + max->dump());
    }
  }

  void CheckArray(const Json& schema, const Json& v, const std::string& path, bool in_junctor) {
    if (auto min = Count(schema, "minItems"); min && v.size() < *min) {
      Invalid(path, v, "should have at least " + std::to_string(*min) + " items");
    }
    if (auto max = Count(schema, "maxItems"); max && v.size() > *max) {
      Invalid(path, v, "should have at most " + std::to_string(*max) + " items");
    }
    auto items = schema.find("items");
    if (items == schema.end()) return;
    // in_junctor is handed down, so that objects inside the items of a branch are not searched for
    // unknown fields either.
    for (size_t i = 0; i < v.size(); ++i) Check(*items, v[i], Index(path, i), in_junctor);
  }

  void CheckObject(const Json& schema, const Json& v, const std::string& path, bool in_junctor) {
    if (auto required = schema.find("required"); required != schema.end()) {
      for (const Json& key : *required) {
        // A key whose value is null counts as present; the null is then judged by the property's
        // own schema. The finding is filed under the missing key, not under the object.
        if (key.is_string() && !v.contains(key.get<std::string>())) {
          Add(Child(path, key.get<std::string>()), "Required value");
        }
      }
    }
    const Json* properties = nullptr;
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
      properties = &*it;
    }
    const auto additional = schema.find("additionalProperties");
    const bool open = Flag(schema, "x-kubernetes-preserve-unknown-fields") ||
                      (properties == nullptr && additional == schema.end());
    for (const auto& [key, value] : v.items()) {
      if (properties != nullptr) {
        // A declared property is checked against its own schema only; additionalProperties applies
        // to the remaining keys.
        if (auto p = properties->find(key); p != properties->end()) {
          Check(*p, value, Child(path, key), in_junctor);
          continue;
        }
      }
      if (additional != schema.end() && additional->is_object()) {
        Check(*additional, value, Child(path, key), in_junctor);
      } else if (!open && !in_junctor) {
        // Branches are exempt because they often name a single property. An anyOf branch about "a"
        // alone would otherwise reject every sibling of "a" that the outer schema declares.
        Add(Child(path, key), "unknown field");
      }
    }
  }

  // The findings of `branch` alone, for the junctors.
  static Errors Branch(const Json& branch, const Json& v, const std::string& path) {
    Validator inner;
    inner.Check(branch, v, path, /*in_junctor=*/true);
    return inner.Take();
  }

  void CheckJunctors(const Json& schema, const Json& v, const std::string& path) {
    if (auto all = schema.find("allOf"); all != schema.end() && all->is_array()) {
      for (const Json& branch : *all) {
        // Every branch must hold, so all findings are taken over as they are, with no line for the
        // allOf itself.
        for (FieldError& e : Branch(branch, v, path)) errors_.push_back(std::move(e));
      }
    }
    if (auto any = schema.find("anyOf"); any != schema.end() && any->is_array() && !any->empty()) {
      // None valid: the branch that came closest (fewest findings, the
      // first one on a tie, as the server picks) says what to change,
      // beside the anyOf itself.
      std::optional<Errors> closest;
      for (const Json& branch : *any) {
        Errors found = Branch(branch, v, path);
        if (found.empty()) {
          // One valid branch is enough: dropping what earlier branches left suppresses the report
          // below.
          closest.reset();
          break;
        }
        // The comparison is strict: with 3, 1 and 1 findings the second branch is kept, and the
        // report has two entries, the anyOf line and that one.
        if (!closest || found.size() < closest->size()) closest = std::move(found);
      }
      if (closest) {
        Invalid(path, v, "must validate at least one schema (anyOf)");
        for (FieldError& e : *closest) errors_.push_back(std::move(e));
      }
    }
    if (auto one = schema.find("oneOf"); one != schema.end() && one->is_array()) {
      size_t valid = 0;
      // Only the number of valid branches counts. Two valid ones fail just as none does, and the
      // branches' own findings are dropped.
      for (const Json& branch : *one) valid += Branch(branch, v, path).empty() ? 1 : 0;
      if (valid != 1) Invalid(path, v, "must validate one and only one schema (oneOf)");
    }
    // Here findings are the good outcome: a branch without any means that the value fits the
    // forbidden schema.
    if (auto no = schema.find("not"); no != schema.end() && Branch(*no, v, path).empty()) {
      Invalid(path, v, "must not validate the schema (not)");
    }
  }

  Errors errors_;
};

}  // namespace

// Gives for example "spec.version: Required value".
std::string FieldError::String() const { return field + ": " + detail; }

// An empty result means that no check failed. `path` is the prefix of all reported fields; an
// empty one makes the value the root, called "body" in the texts.
std::vector<FieldError> ValidateAgainstSchema(const nlohmann::json& schema,
                                              const nlohmann::json& value,
                                              const std::string& path) {
  Validator v;
  v.Check(schema, value, path, /*in_junctor=*/false);
  return v.Take();
}

}  // namespace kube
