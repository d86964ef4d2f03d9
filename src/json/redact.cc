/*
 * Redaction works on a copy: member values become a placeholder, and annotation text holding JSON
 * is parsed, redacted the same way and written back as text, so RedactSecretValues and
 * TextForMessage call each other.
 */
#include "json/redact.h"

#include <utility>

namespace json {
namespace {

constexpr std::string_view kLastAppliedSuffix = "last-applied-configuration";

void ReplaceValues(Json& doc, const char* member) {
  auto it = doc.find(member);
  if (it == doc.end()) return;
  if (!it->is_object()) {
    if (!it->is_null()) *it = std::string(kRedacted);
    return;
  }
  for (auto& [key, value] : it->items()) {
    // Null stays null, because in a merge patch it marks a removal: {"a":"eA==","b":null} becomes
    // {"a":"REDACTED","b":null}.
    if (!value.is_null()) value = std::string(kRedacted);
  }
}

}  // namespace

bool IsSecret(const Json& doc) {
  if (!doc.is_object()) return false;
  auto kind = doc.find("kind");
  return kind != doc.end() && kind->is_string() && kind->get_ref<const std::string&>() == "Secret";
}

bool IsSecretText(std::string_view text) {
  auto parsed = Parse(text);
  // Text that fails to parse counts as not being a Secret.
  return parsed && IsSecret(*parsed);
}

Json RedactSecretValues(const Json& doc) {
  if (!doc.is_object()) return doc;
  Json out = doc;
  ReplaceValues(out, "data");
  ReplaceValues(out, "stringData");
  auto meta = out.find("metadata");
  if (meta == out.end() || !meta->is_object()) return out;
  auto annotations = meta->find("annotations");
  if (annotations == meta->end() || !annotations->is_object()) return out;
  for (auto& [key, value] : annotations->items()) {
    if (!std::string_view(key).ends_with(kLastAppliedSuffix) || !value.is_string()) continue;
    // Passing true turns an annotation that is not valid JSON into the placeholder instead of
    // quoting it.
    value = TextForMessage(value.get_ref<const std::string&>(), true);
  }
  return out;
}

std::string MarshalForMessage(const Json& doc, bool secret) {
  return Marshal(secret ? RedactSecretValues(doc) : doc);
}

std::string TextForMessage(std::string_view text, bool secret) {
  if (!secret) return std::string(text);
  auto parsed = Parse(text);
  if (!parsed) return std::string(kRedacted);
  return Marshal(RedactSecretValues(*parsed));
}

}  // namespace json
