// Fixed names of the system: its DNS subdomain (the API group and the
// annotation keys hang off it) and the image registry it pulls from by
// default.
#ifndef QUILLON_BASE_SYSTEM_H_
#define QUILLON_BASE_SYSTEM_H_

#include <string_view>

// The build sets this from the CMake cache variable of the same name.
#ifndef QUILLON_SYSTEM_DOMAIN
#define QUILLON_SYSTEM_DOMAIN "quillon.dev"
#endif

namespace base {

inline constexpr std::string_view kSystemDomain = QUILLON_SYSTEM_DOMAIN;

// The registry host that an extension's images come from when the
// extension names none.
inline constexpr std::string_view kDefaultImageRegistry = "registry.quillon.dev";

}  // namespace base

#endif  // QUILLON_BASE_SYSTEM_H_
