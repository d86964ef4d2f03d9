// Resolution of YAML scalars to typed values, the YAML 1.1 way the usual Go
// YAML reader does it, and the conversions of those values to JSON members
// and to JSON object keys.
#ifndef QUILLON_YAML_RESOLVE_H_
#define QUILLON_YAML_RESOLVE_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace yaml {

inline constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

struct Scalar {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;
};

// Resolves a scalar with its (long form) tag; an empty tag means an untagged
// plain scalar. Explicit tags that do not fit the text ("!!int abc") fail
// with the reader's "cannot decode ..." text (without the "yaml: " prefix).
base::Result<Scalar> ResolveScalar(std::string_view tag, std::string_view value);

// Whether `in` reads as a YAML timestamp (the forms the Go reader accepts).
bool LooksLikeTimestamp(std::string_view in);

// The JSON member a resolved scalar becomes. Whole floats that the Go JSON
// encoder writes without a fraction become integers, as they read back.
// Infinities and NaN cannot be written: that gives an error.
base::Result<nlohmann::json> ScalarToJson(const Scalar& s);

// The text a scalar mapping key becomes: numbers and booleans as Go formats
// them ("1", "1.5", "1e+06", "true"); null and values beyond int64 cannot be
// keys and give an error, which names the key but never the entry's value
// (manifests hold Secrets, and the text reaches events and conditions).
base::Result<std::string> ScalarToKey(const Scalar& s);

// Go's %#v rendering of a decoded value, for error texts.
std::string GoSyntax(const nlohmann::json& v);
std::string GoSyntax(const Scalar& s);

}  // namespace yaml

#endif  // QUILLON_YAML_RESOLVE_H_
