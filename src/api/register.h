// The API group of the extension machinery: "clusters." + the system
// domain, version v1alpha1, and the registration of its kinds into a type
// registry.
#ifndef QUILLON_API_REGISTER_H_
#define QUILLON_API_REGISTER_H_

#include <string>

#include "base/error.h"
#include "kube/object.h"
#include "kube/scheme.h"

namespace api {

// "clusters.quillon.dev" (with the configured system domain).
const std::string& GroupName();
inline constexpr const char* kVersion = "v1alpha1";
// GroupName() / v1alpha1.
kube::GroupVersion SchemeGroupVersion();

// The builder of the group: Agent and AgentList, then Extension and
// ExtensionList, then ExtensionResourceOwner and ExtensionResourceOwnerList.
const kube::SchemeBuilder& SchemeBuilder();
// Runs the builder's functions in order; the first error stops them.
base::Result<void> AddToScheme(kube::Scheme& scheme);

}  // namespace api

#endif  // QUILLON_API_REGISTER_H_
