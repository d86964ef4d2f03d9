// JSON parsing and the canonical encoding.
//
// Parsing takes whole numbers that fit as 64-bit integers (signed, else
// unsigned) and all others as doubles, and refuses nesting deeper than a
// limit instead of overflowing the stack.
//
// The canonical encoding is the one a Go program writes with encoding/json
// for a map[string]interface{}: compact, object keys sorted, "<", ">" and "&"
// escaped as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, invalid UTF-8
// replaced by U+FFFD, whole floats without a fraction, exponent notation for
// very large and very small floats.
#ifndef QUILLON_JSON_JSON_H_
#define QUILLON_JSON_JSON_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace json {

using Json = nlohmann::json;

inline constexpr int kMaxDepth = 10000;

base::Result<Json> Parse(std::string_view text, int max_depth = kMaxDepth);

// Canonical encoding without a line end.
std::string Marshal(const Json& value);
// Canonical encoding followed by one "\n" (what Go's json.Encoder writes).
std::string Encode(const Json& value);

}  // namespace json

#endif  // QUILLON_JSON_JSON_H_
