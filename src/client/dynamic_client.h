// The object client through which the system writes the objects of
// rendered manifests, whose kinds are known only at run time. Schemaless
// objects are created with their last-applied configuration recorded on
// them and updated by three-way apply; every other operation, and every
// operation on a typed record or a list, goes to a typed client that shares
// this client's resource mapper.
#ifndef QUILLON_CLIENT_DYNAMIC_CLIENT_H_
#define QUILLON_CLIENT_DYNAMIC_CLIENT_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "client/apply.h"
#include "kube/client.h"
#include "kube/config.h"
#include "kube/discovery.h"
#include "kube/object.h"
#include "kube/rest_mapper.h"
#include "log/logger.h"

namespace client {

// Settings of the apply path.
inline constexpr int applyRetries = 3;
inline constexpr std::chrono::seconds applyTimeout{5};

// The warning written when a refused patch of an unchanged configuration
// keeps the object as it is (the server's answer goes under "error").
inline constexpr std::string_view kKeptRefusedMessage =
    "object kept as it is: the server refused to change it and its configuration has not "
    "changed since it was last applied";

struct DynamicClientOptions {
  // Null: a new HTTP transport for the configuration. One transport (one
  // reused connection) serves discovery and every request.
  std::shared_ptr<kube::Transport> transport;
  // Serves the mapper's pauses and the apply's back-off and polling. Null:
  // the real clock. Must outlive the client.
  base::Clock* clock = nullptr;
  // Null: the process-wide registry.
  kube::Scheme* scheme = nullptr;
  // A full discovery of the server just taken through `transport`: the
  // mapper starts from it instead of taking its own. Null: it takes its own.
  const kube::DiscoverySnapshot* discovered = nullptr;
};

// What an apply did beside bringing the object to its configuration.
struct ApplyReport {
  // The server refused the patch of an object whose configuration had not
  // changed since it was last applied (see client/apply.h): the object was
  // kept as it is, and this is the server's answer.
  std::optional<base::Error> refused;
  // Fields left to other writers by the object's ignore-fields annotation
  // (client/ignore_fields.h) whose live value was kept against the
  // configured one, as JSON pointers.
  std::vector<std::string> kept;
};

// An object client that can three-way apply a schemaless object over a
// live copy the caller has just read, sparing the read that Update makes.
class LiveUpdater {
 public:
  virtual ~LiveUpdater() = default;
  // As Update of a schemaless object, with `live` as the current state;
  // tells what the apply kept.
  virtual base::Result<ApplyReport> UpdateOver(kube::Unstructured& obj,
                                               const kube::Unstructured& live) = 0;
};

class dynamicClient : public kube::ObjectClient, public LiveUpdater, public kube::Prefetcher {
 public:
  kube::Scheme& Scheme() override;
  kube::RESTMapper& RESTMapper() override;
  base::Result<void> Create(kube::Object& obj, const kube::CreateOptions& options = {}) override;
  base::Result<void> Delete(kube::Object& obj, const kube::DeleteOptions& options = {}) override;
  base::Result<void> DeleteAllOf(kube::Object& obj,
                                 const kube::DeleteAllOfOptions& options = {}) override;
  base::Result<void> Get(const kube::NamespacedName& key, kube::Object& obj) override;
  base::Result<void> List(kube::ObjectList& list, const kube::ListOptions& options = {}) override;
  base::Result<void> Patch(kube::Object& obj, const kube::PatchData& patch,
                           const kube::PatchOptions& options = {}) override;
  base::Result<void> Update(kube::Object& obj, const kube::UpdateOptions& options = {}) override;
  std::unique_ptr<kube::StatusWriter> Status() override;
  base::Result<ApplyReport> UpdateOver(kube::Unstructured& obj,
                                       const kube::Unstructured& live) override;
  // Reads ahead through the typed client, which serves this client's Get;
  // kinds the mapper would have to reload discovery data for are left to
  // their Get (and its reload).
  void Prefetch(std::span<const kube::ObjectRef> objects) override;
  void ForgetPrefetched() override;

  // The REST mapping of the object's group and kind, the object's version
  // preferred.
  base::Result<kube::RESTMapping> getRestMapping(const kube::Unstructured& obj);
  // The resource client for the object: within its namespace when the kind
  // is namespaced, cluster-wide otherwise (whatever namespace it names).
  base::Result<kube::ResourceClient> getResourceInterface(const kube::Unstructured& obj);
  // Three-way applies the object to its live counterpart (read here unless
  // `live` is given) and returns the result; the object gets its
  // last-applied annotation recomputed. The namespace a manifest names for
  // a cluster-scoped object is dropped first: the server keeps none, so
  // comparing it would patch the object on every apply. The fields its
  // ignore-fields annotation names are left as they are live. A refused
  // patch of an unchanged configuration returns the live object and fills
  // `report` (when given) with the refusal; so do the fields kept.
  base::Result<kube::Unstructured> apply(kube::Unstructured* unstructuredObj,
                                         const kube::Unstructured* live = nullptr,
                                         ApplyReport* report = nullptr);

  kube::Client& defaultClientRef() { return *defaultClient; }
  const std::shared_ptr<kube::Transport>& transport() const {
    return dynamicInterface->transport();
  }
  const logging::Logger& logger() const { return log; }

 private:
  friend base::Result<std::unique_ptr<dynamicClient>> newDynamicClient(
      const kube::RestConfig& config, logging::Logger log, DynamicClientOptions options);
  friend class statusWriter;
  dynamicClient(logging::Logger log) : log(std::move(log)) {}

  std::unique_ptr<kube::Client> defaultClient;
  std::shared_ptr<DynamicInterface> dynamicInterface;
  kube::RestConfig config;
  std::shared_ptr<kube::RESTMapper> mapper;
  std::shared_ptr<kube::DiscoveryInterface> discoveryInterface;
  logging::Logger log;
  base::Clock* clock = nullptr;
};

// Builds the mapper (one full discovery), the schemaless resource client and
// the typed client over that mapper.
base::Result<std::unique_ptr<dynamicClient>> newDynamicClient(const kube::RestConfig& config,
                                                              logging::Logger log,
                                                              DynamicClientOptions options = {});

// Writes of the status sub-resource: schemaless updates go to the status
// sub-resource of the object's resource, the rest to the typed client.
class statusWriter : public kube::StatusWriter {
 public:
  statusWriter(dynamicClient* dClient, logging::Logger log)
      : dClient(dClient), log(std::move(log)) {}
  base::Result<void> Update(kube::Object& obj, const kube::UpdateOptions& options = {}) override;
  base::Result<void> Patch(kube::Object& obj, const kube::PatchData& patch,
                           const kube::PatchOptions& options = {}) override;

 private:
  dynamicClient* dClient;
  logging::Logger log;
};

// The helper of the apply path: reads, patches and creates objects of one
// kind through the dynamic client's schemaless resource clients.
class dynamicHelper : public helper {
 public:
  dynamicHelper(dynamicClient* c, kube::GroupVersionKind gvk) : c(c), gvk(std::move(gvk)) {}
  base::Result<kube::Unstructured> Create(std::string_view ns, bool modify,
                                          const kube::RuntimeObject& obj,
                                          const kube::CreateOptions* options) override;
  base::Result<kube::Unstructured> Get(std::string_view ns, std::string_view name,
                                       bool export_) override;
  base::Result<kube::Unstructured> Patch(std::string_view ns, std::string_view name,
                                         std::string_view pt, std::string_view data,
                                         const kube::PatchOptions* options) override;

 private:
  base::Result<kube::ResourceClient> resourceFor(std::string_view ns);
  dynamicClient* c;
  kube::GroupVersionKind gvk;
};

// Whether an object takes the schemaless paths: it is exactly a single
// schemaless object (not a list, not a typed record).
bool IsSchemaless(const kube::RuntimeObject& obj);

// Removes metadata.namespace (for an object of a cluster-scoped kind).
void dropNamespace(kube::Unstructured& obj);

// "Deployment.apps", or the kind alone for the core group.
std::string GroupKindString(const kube::GroupKind& gk);

}  // namespace client

#endif  // QUILLON_CLIENT_DYNAMIC_CLIENT_H_
