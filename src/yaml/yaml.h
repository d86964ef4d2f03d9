// YAML to JSON, with the YAML 1.1 resolution of plain scalars that the usual
// Go YAML reader applies (booleans such as yes/no/on/off, octal with a
// leading 0, sexagesimal-free integers, .inf/.nan, merge keys, ...).
#ifndef QUILLON_YAML_YAML_H_
#define QUILLON_YAML_YAML_H_

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yaml {

// Converts the first (or only) document of `text` to JSON. An empty document
// gives null.
base::Result<nlohmann::json> ToJson(std::string_view text);

// Converts every document of a multi-document stream, in order.
base::Result<std::vector<nlohmann::json>> ToJsonAll(std::string_view text);

}  // namespace yaml

#endif  // QUILLON_YAML_YAML_H_
