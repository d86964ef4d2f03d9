// Validation of a JSON value against the OpenAPI v3 schema of a custom
// resource definition (its openAPIV3Schema), offline, as the API server
// validates a custom object on create and update: so that a file can be
// checked before it reaches a cluster, with the same schema text.
//
// Covered are the keys a structural schema may hold: type, nullable, format
// (int32, int64), properties, additionalProperties, items, required, enum,
// minLength, maxLength, pattern, minimum, maximum, minItems, maxItems, allOf,
// anyOf, oneOf, not, x-kubernetes-preserve-unknown-fields and
// x-kubernetes-int-or-string. Other keys (descriptions, defaults, validation
// rules in CEL) are ignored.
//
// Differences from the server, by intent:
// - A field that the schema does not declare is reported ("unknown field"),
//   as kubectl does with strict field validation on Kubernetes 1.25 and
//   later; older servers drop such a field silently, which is worse for a
//   writer who misspelt a key.
// - An object schema without properties and without additionalProperties
//   (such as `metadata: {type: object}`) accepts any content: the server
//   validates object metadata with rules of its own.
// - Patterns run as ECMAScript regular expressions (std::regex), the server
//   runs them as RE2; the two agree on the character classes, anchors and
//   counted repetitions that resource definitions use.
//
// Thread safety: the functions keep no state; call them from any thread.
#ifndef QUILLON_KUBE_SCHEMA_VALIDATION_H_
#define QUILLON_KUBE_SCHEMA_VALIDATION_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kube {

// One finding, as the API server words a field error: the path of the field
// ("spec.version", "spec.items[0].name") and what is wrong with it.
struct FieldError {
  std::string field;
  std::string detail;

  // "field: detail".
  [[nodiscard]] std::string String() const;
  bool operator==(const FieldError&) const = default;
};

// The findings of `value` against `schema`, in document order of the schema
// walk; empty when the value is valid. `path` is the path of `value` itself
// (empty for the root of an object).
[[nodiscard]] std::vector<FieldError> ValidateAgainstSchema(const nlohmann::json& schema,
                                                            const nlohmann::json& value,
                                                            const std::string& path = "");

}  // namespace kube

#endif  // QUILLON_KUBE_SCHEMA_VALIDATION_H_
