// Secret values kept out of messages. Some errors quote a whole object or
// patch so that a reader can see what went wrong; for a Kubernetes Secret
// that text would carry the Secret's data in the clear into error chains and
// log lines. The helpers here write every value of a Secret's "data" and
// "stringData" members as a fixed placeholder (keys stay, so the message
// still shows which entries were involved), also inside the
// last-applied-configuration annotations that hold a copy of the object.
#ifndef QUILLON_JSON_REDACT_H_
#define QUILLON_JSON_REDACT_H_

#include <string>
#include <string_view>

#include "json/json.h"

namespace json {

inline constexpr std::string_view kRedacted = "REDACTED";

// Whether `doc` is a Secret (an object whose kind is "Secret").
bool IsSecret(const Json& doc);
// Whether `text` is the JSON of a Secret.
bool IsSecretText(std::string_view text);

// `doc` with each value under "data" and "stringData" (and inside every
// annotation whose key ends in "last-applied-configuration") replaced by
// kRedacted. Works on patches too, which seldom name their kind.
Json RedactSecretValues(const Json& doc);

// The canonical encoding of `doc` for a message: redacted when `secret`.
std::string MarshalForMessage(const Json& doc, bool secret);
// The same for JSON text; a text that does not parse is not quoted at all
// when `secret`.
std::string TextForMessage(std::string_view text, bool secret);

}  // namespace json

#endif  // QUILLON_JSON_REDACT_H_
