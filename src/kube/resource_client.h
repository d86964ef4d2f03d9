// The schemaless resource client: requests on one REST resource (group,
// version, plural resource), optionally within one namespace, with objects
// as JSON. Every non-2xx answer comes back as a status error (kube/errors.h)
// that IsNotFound, IsConflict, ... classify.
#ifndef QUILLON_KUBE_RESOURCE_CLIENT_H_
#define QUILLON_KUBE_RESOURCE_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kube/object.h"
#include "kube/transport.h"

namespace kube {

// Patch content types.
inline constexpr std::string_view kMergePatchType = "application/merge-patch+json";
inline constexpr std::string_view kJSONPatchType = "application/json-patch+json";
inline constexpr std::string_view kStrategicMergePatchType =
    "application/strategic-merge-patch+json";

// Propagation policies of a delete.
inline constexpr std::string_view kPropagationForeground = "Foreground";
inline constexpr std::string_view kPropagationBackground = "Background";
inline constexpr std::string_view kPropagationOrphan = "Orphan";

struct ListOptions {
  // Restricts a typed List to one namespace; empty lists every namespace.
  // (A ResourceClient lists in its own namespace and ignores this.)
  std::string namespace_;
  std::string label_selector;
  std::string field_selector;
  int64_t limit = 0;
  std::string continue_;
  std::string resource_version;
};

struct GetOptions {
  std::string resource_version;
};

struct CreateOptions {
  bool dry_run = false;  // sends dryRun=All
  std::string field_manager;
  // A client-side ceiling for this request (the rest of a caller's time
  // window); zero: the transport's own.
  std::chrono::milliseconds timeout{0};
};

struct UpdateOptions {
  bool dry_run = false;
  std::string field_manager;
};

struct PatchOptions {
  bool dry_run = false;
  std::string field_manager;
  std::optional<bool> force;
};

struct DeleteOptions {
  // "Foreground", "Background" or "Orphan"; unset: the server's default.
  std::optional<std::string> propagation_policy;
  // Unset (or negative): the kind's default.
  std::optional<int64_t> grace_period_seconds;
  bool dry_run = false;
  std::optional<std::string> precondition_uid;
  std::optional<std::string> precondition_resource_version;
  // The DeleteOptions body, or null when nothing is set.
  Json ToJson() const;
};

// A patch of some content type, for example a merge patch.
struct PatchData {
  std::string type;
  std::string data;
  static PatchData Merge(std::string data) {
    return {std::string(kMergePatchType), std::move(data)};
  }
};

// Request building blocks shared by the clients of this library.
namespace rest {
// "/api/v1/namespaces/ns/pods/name/status" and the like; empty parts are left
// out.
std::string Path(const GroupVersionResource& gvr, std::string_view ns, std::string_view name = {},
                 std::string_view subresource = {});
// Percent-encoding of a query value.
std::string QueryEscape(std::string_view s);
// "?a=b&c=d" for the set options, or "".
std::string ListQuery(const ListOptions& o);
std::string WriteQuery(bool dry_run, std::string_view field_manager,
                       const std::optional<bool>& force = std::nullopt);
// Whether the request may be sent for the object `name`: neither the name
// nor a segment of the path is a dot segment or holds an encoded '/', which
// would make it reach another object than the one named.
base::Result<void> CheckPath(const Request& request, std::string_view name);
// The GET of one object of the mapped resource (`ns` ignored for a
// cluster-scoped one).
Request GetRequest(const GroupVersionResource& gvr, std::string_view ns, std::string_view name);
// Sends the request; a 2xx answer's body is parsed as JSON (an empty body
// gives null), any other answer becomes a status error naming `resource`
// and `name`.
base::Result<Json> Call(Transport& transport, const Request& request, const GroupResource& resource,
                        std::string_view name);
}  // namespace rest

class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<Transport> transport, GroupVersionResource resource,
                 std::string ns = {});

  // The same resource within another namespace (empty: none).
  ResourceClient Namespace(std::string ns) const;

  base::Result<Unstructured> Get(std::string_view name, const GetOptions& options = {},
                                 std::string_view subresource = {});
  base::Result<UnstructuredList> List(const ListOptions& options = {});
  base::Result<Unstructured> Create(const Unstructured& obj, const CreateOptions& options = {},
                                    std::string_view subresource = {});
  // Sends the whole object to its name (metadata.name).
  base::Result<Unstructured> Update(const Unstructured& obj, const UpdateOptions& options = {},
                                    std::string_view subresource = {});
  // Update of the status sub-resource.
  base::Result<Unstructured> UpdateStatus(const Unstructured& obj,
                                          const UpdateOptions& options = {});
  base::Result<Unstructured> Patch(std::string_view name, std::string_view patch_type,
                                   std::string_view data, const PatchOptions& options = {},
                                   std::string_view subresource = {});
  base::Result<void> Delete(std::string_view name, const DeleteOptions& options = {},
                            std::string_view subresource = {});
  base::Result<void> DeleteCollection(const DeleteOptions& options = {},
                                      const ListOptions& list_options = {});

  const GroupVersionResource& resource() const { return resource_; }
  const std::string& ns() const { return ns_; }

 private:
  base::Result<Unstructured> Send(const Request& request, std::string_view name);

  std::shared_ptr<Transport> transport_;
  GroupVersionResource resource_;
  std::string ns_;
};

}  // namespace kube

#endif  // QUILLON_KUBE_RESOURCE_CLIENT_H_
