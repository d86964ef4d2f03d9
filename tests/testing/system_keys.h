// The names under the system domain that tests build requests and
// expectations from: annotation keys as the program writes them, and the
// group version of the system's kinds.
#ifndef QUILLON_TESTING_SYSTEM_KEYS_H_
#define QUILLON_TESTING_SYSTEM_KEYS_H_

#include <string>
#include <string_view>

#include "base/system.h"

namespace testing_support {

// "<domain>/<suffix>".
inline std::string Key(std::string_view suffix) {
  return std::string(base::kSystemDomain) + "/" + std::string(suffix);
}

// "clusters.<domain>/v1alpha1".
inline const std::string kGroupVersion =
    "clusters." + std::string(base::kSystemDomain) + "/v1alpha1";

}  // namespace testing_support

#endif  // QUILLON_TESTING_SYSTEM_KEYS_H_
