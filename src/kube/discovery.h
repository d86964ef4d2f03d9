// Discovery: which API groups, versions and resources the server offers.
//
// Where the server serves aggregated discovery (1.27 on) the whole picture
// comes in two requests (/api and /apis). Otherwise /api and /apis give the
// group versions, and the resources of every group version are fetched
// concurrently. A group version whose listing fails is left out of the
// snapshot (and logged); the rest is used.
#ifndef QUILLON_KUBE_DISCOVERY_H_
#define QUILLON_KUBE_DISCOVERY_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "kube/object.h"
#include "kube/transport.h"

namespace kube {

struct APIResource {
  // Plural name; subresources are "deployments/status".
  std::string name;
  std::string singular_name;  // may be empty on older servers
  bool namespaced = false;
  std::string kind;
  // Set when the resource's kind lives in another group or version than the
  // listing (as for some subresources); empty otherwise.
  std::string group;
  std::string version;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;

  bool IsSubresource() const { return name.find('/') != std::string::npos; }
  bool operator==(const APIResource&) const = default;
};

struct APIResourceList {
  GroupVersion group_version;
  std::vector<APIResource> resources;
};

struct APIGroup {
  std::string name;  // "" for the core group
  // In the server's order of preference.
  std::vector<std::string> versions;
  std::string preferred_version;
};

// A failed listing of one group version.
struct FailedGroupVersion {
  GroupVersion group_version;
  base::Error error;
};

struct DiscoverySnapshot {
  // The core group first, then the named groups in server order.
  std::vector<APIGroup> groups;
  // One entry per group version that could be listed.
  std::vector<APIResourceList> resources;
  std::vector<FailedGroupVersion> failed;

  // The resources of one group version, or nullptr when not listed.
  const APIResourceList* Find(const GroupVersion& gv) const;
};

// Where discovery data comes from. The mapper of the access layer takes it
// through this interface so that a refresh can be driven from anything.
class DiscoveryInterface {
 public:
  virtual ~DiscoveryInterface() = default;
  // All groups and the resources of every group version. Fails only when
  // the groups themselves cannot be had; failed group versions are listed
  // in the snapshot.
  virtual base::Result<DiscoverySnapshot> ServerGroupsAndResources() = 0;
};

class DiscoveryClient : public DiscoveryInterface {
 public:
  enum class Mode {
    kAuto,        // aggregated when the server offers it, else the legacy form
    kLegacyOnly,  // never ask for the aggregated form
    kSequential,  // legacy form, group versions one after another (benchmarks)
  };

  explicit DiscoveryClient(std::shared_ptr<Transport> transport, Mode mode = Mode::kAuto);

  base::Result<DiscoverySnapshot> ServerGroupsAndResources() override;
  // The groups only (legacy form: two requests).
  base::Result<std::vector<APIGroup>> ServerGroups();
  // The resources of one group version.
  base::Result<APIResourceList> ServerResourcesForGroupVersion(const GroupVersion& gv);

  Transport& transport() { return *transport_; }

 private:
  std::shared_ptr<Transport> transport_;
  Mode mode_;
};

// The Accept header that asks for aggregated discovery, with the legacy
// form as fallback.
inline constexpr const char* kAggregatedDiscoveryAccept =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,"
    "application/json;g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList,"
    "application/json";

// Parsers of the discovery documents, exposed for tests.
base::Result<APIResourceList> ParseAPIResourceList(const Json& j);
base::Result<std::vector<APIGroup>> ParseAPIGroupList(const Json& j);
// An APIGroupDiscoveryList: its groups and the resources of each version;
// versions marked stale are reported as failed.
base::Result<void> ParseAggregatedDiscovery(const Json& j, DiscoverySnapshot& out);

}  // namespace kube

#endif  // QUILLON_KUBE_DISCOVERY_H_
