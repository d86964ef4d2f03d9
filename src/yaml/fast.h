// The quick reader behind yaml::ToJson. Manifests are mostly the plain
// subset of YAML: block mappings and sequences of one-line plain or quoted
// scalars and small one-line flow collections, in ASCII. FastToJson reads
// exactly that subset and gives up (nullopt) on anything else: anchors,
// tags, block and multi-line scalars, escapes, directives, tabs, non-ASCII,
// doubtful indentation, and every input that might be an error. The full
// reader on libyaml events then does the work, so results never depend on
// which reader ran; the yaml fuzz target checks that they agree.
#ifndef QUILLON_YAML_FAST_H_
#define QUILLON_YAML_FAST_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "yaml/cost.h"

namespace yaml {

// With a meter, it also gives up once the value passes the meter's budget.
std::optional<nlohmann::json> FastToJson(std::string_view text, internal::Meter* meter = nullptr);

// The full reader alone (the first document of `text`).
base::Result<nlohmann::json> LibyamlToJson(std::string_view text, internal::Meter* meter = nullptr);

}  // namespace yaml

#endif  // QUILLON_YAML_FAST_H_
