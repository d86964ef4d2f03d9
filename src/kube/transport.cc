#include "kube/transport.h"

#include <strings.h>

namespace kube {

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

bool IsRequestTimeout(const base::Error& err) { return err.As<TimeoutError>() != nullptr; }

}  // namespace kube
