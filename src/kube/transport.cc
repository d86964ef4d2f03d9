/*
 * Looks up headers, body names and time-out errors; a missing header or name gives an empty
 * string.
 */
#include "kube/transport.h"

#include <strings.h>

#include <nlohmann/json.hpp>

namespace kube {

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

std::string NameInBody(std::string_view body) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // gives the empty name.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return "";
  const auto meta = j.find("metadata");
  if (meta == j.end() || !meta->is_object()) return "";
  const auto name = meta->find("name");
  return name != meta->end() && name->is_string() ? name->get<std::string>() : "";
}

bool IsRequestTimeout(const base::Error& err) { return err.As<TimeoutError>() != nullptr; }

}  // namespace kube
