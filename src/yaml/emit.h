// JSON to YAML text, in the layout kubectl prints objects in (the Go YAML
// writer's): two spaces per level, object keys in sorted order, the items of
// a list at the indentation of the key that holds it, "{}" and "[]" for
// empty collections. A string is written plain when this module's reader
// (yaml.h, with the YAML 1.1 rules) reads the plain text back as that same
// string, as a literal block ("|", "|-" or "|+") when it spans lines, and
// double-quoted with JSON escapes otherwise. So yaml::ToJson(Emit(v)) == v
// for every JSON value v without infinities or NaN.
//
// The preview diffs objects in this form: one field per line, so that a
// unified diff of two objects shows each changed field with its old and new
// value.
#ifndef QUILLON_YAML_EMIT_H_
#define QUILLON_YAML_EMIT_H_

#include <nlohmann/json.hpp>
#include <string>

namespace yaml {

// The YAML document of `value`, ending in "\n".
std::string Emit(const nlohmann::json& value);

}  // namespace yaml

#endif  // QUILLON_YAML_EMIT_H_
