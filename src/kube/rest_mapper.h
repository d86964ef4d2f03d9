// REST mapping: from a kind to the REST resource that serves it, and back.
//
// The discovery-based mapper answers from one snapshot of the server's
// discovery data and prefers, among several versions of a group, the
// server's preferred version; the core group "v1" comes first of all.
// Its no-match and ambiguity errors carry distinct payloads, so callers
// classify them without reading text; the texts are the ones the reference
// client prints.
#ifndef QUILLON_KUBE_REST_MAPPER_H_
#define QUILLON_KUBE_REST_MAPPER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kube/object.h"

namespace kube {

struct DiscoverySnapshot;

// Scope names of a mapping.
inline constexpr std::string_view kScopeNamespace = "namespace";
inline constexpr std::string_view kScopeRoot = "root";

struct RESTMapping {
  GroupVersionResource resource;
  GroupVersionKind gvk;
  // "namespace" for namespaced resources, "root" for cluster-wide ones.
  std::string scope;
  bool Namespaced() const { return scope == kScopeNamespace; }
  bool operator==(const RESTMapping&) const = default;
};

// `no matches for kind "X" in version "g/v"` (or `in group "g"`, or
// `in versions [...]`).
struct NoKindMatchError : base::ErrorPayload {
  GroupKind group_kind;
  std::vector<std::string> searched_versions;
};
// `no matches for g/v, Resource=r`.
struct NoResourceMatchError : base::ErrorPayload {
  GroupVersionResource partial_resource;
};
// A partial resource that matched several resources or kinds.
struct AmbiguousResourceError : base::ErrorPayload {
  GroupVersionResource partial_resource;
  std::vector<GroupVersionResource> matching_resources;
  std::vector<GroupVersionKind> matching_kinds;
};
// A group and kind that matched several versions none of which is preferred.
struct AmbiguousKindError : base::ErrorPayload {
  GroupVersionKind partial_kind;
  std::vector<GroupVersionResource> matching_resources;
  std::vector<GroupVersionKind> matching_kinds;
};

base::Error NewNoKindMatchError(const GroupKind& gk, std::vector<std::string> versions);
base::Error NewNoResourceMatchError(const GroupVersionResource& partial);
base::Error NewAmbiguousResourceError(const GroupVersionResource& partial,
                                      std::vector<GroupVersionResource> resources,
                                      std::vector<GroupVersionKind> kinds);
base::Error NewAmbiguousKindError(const GroupVersionKind& partial,
                                  std::vector<GroupVersionResource> resources,
                                  std::vector<GroupVersionKind> kinds);

// Whether `err` ITSELF (not a cause it wraps) is a no-kind-match error.
bool IsExactNoKindMatch(const base::Error& err);
// Whether `err` itself is a no-kind-match or a no-resource-match error.
bool IsExactNoMatch(const base::Error& err);
// Whether a no-kind-match or no-resource-match error is anywhere on the
// wrapping chain.
bool IsNoMatchError(const base::Error& err);
// Whether an ambiguity error is anywhere on the wrapping chain.
bool IsAmbiguousError(const base::Error& err);

// The seven questions a resource mapper answers. Versions and resources may
// be partial: an empty group, version or resource matches any. Mapper
// operations are not const, since a mapper may refresh itself on a miss.
class RESTMapper {
 public:
  virtual ~RESTMapper() = default;
  // The preferred kind of a (partial) resource.
  virtual base::Result<GroupVersionKind> KindFor(const GroupVersionResource& resource) = 0;
  // All kinds of a (partial) resource, preferred first.
  virtual base::Result<std::vector<GroupVersionKind>> KindsFor(
      const GroupVersionResource& resource) = 0;
  // The preferred full resource of a partial one.
  virtual base::Result<GroupVersionResource> ResourceFor(const GroupVersionResource& resource) = 0;
  // All full resources of a partial one.
  virtual base::Result<std::vector<GroupVersionResource>> ResourcesFor(
      const GroupVersionResource& resource) = 0;
  // The mapping of a group and kind; `versions` in order of preference (an
  // empty list: the server's preference).
  virtual base::Result<kube::RESTMapping> RESTMapping(
      const GroupKind& gk, const std::vector<std::string>& versions = {}) = 0;
  // All mappings of a group and kind.
  virtual base::Result<std::vector<kube::RESTMapping>> RESTMappings(
      const GroupKind& gk, const std::vector<std::string>& versions = {}) = 0;
  // The singular name of a plural resource ("pods" -> "pod").
  virtual base::Result<std::string> ResourceSingularizer(std::string_view resource) = 0;
  // RESTMapping as the mapper can answer it now, without asking the server:
  // a mapper that reloads discovery data for kinds it does not know fails
  // here instead. For callers that only look ahead (reading objects before
  // they are asked for) and must not pay or cause a reload.
  virtual base::Result<kube::RESTMapping> KnownRESTMapping(
      const GroupKind& gk, const std::vector<std::string>& versions = {}) {
    return RESTMapping(gk, versions);
  }
};

// A mapper over one discovery snapshot. Subresources ("deployments/status")
// are not mapped. Safe for concurrent queries: it never changes.
std::shared_ptr<RESTMapper> NewDiscoveryRESTMapper(const DiscoverySnapshot& snapshot);

// The singular resource name the reference client guesses for a kind when
// the server names none ("Endpoints" -> "endpoints", "Policy" -> "policy").
std::string GuessSingularResource(std::string_view kind);

}  // namespace kube

#endif  // QUILLON_KUBE_REST_MAPPER_H_
