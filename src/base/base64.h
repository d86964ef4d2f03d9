// Standard base64 (RFC 4648, with padding), as Kubernetes uses it for
// Secret data and kubeconfig "-data" fields. Line ends inside encoded text
// are skipped; anything else outside the alphabet is an error naming the
// offending byte, in Go's wording.
#ifndef QUILLON_BASE_BASE64_H_
#define QUILLON_BASE_BASE64_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

base::Result<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view data);

}  // namespace base

#endif  // QUILLON_BASE_BASE64_H_
