// The object client: one interface over typed records and schemaless
// objects. The typed client finds an object's GVK through the type registry
// (a schemaless object names its own), its REST resource and scope through a
// resource mapper, and sends the request; the answer replaces the caller's
// object. Other object clients (for example one that applies schemaless
// objects three-way) implement the same interface.
//
// Classes deriving from ObjectClient see the member functions Scheme() and
// RESTMapper(); they name the types as kube::Scheme and kube::RESTMapper.
#ifndef QUILLON_KUBE_CLIENT_H_
#define QUILLON_KUBE_CLIENT_H_

#include <memory>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "kube/config.h"
#include "kube/object.h"
#include "kube/resource_client.h"
#include "kube/rest_mapper.h"
#include "kube/scheme.h"
#include "kube/transport.h"

namespace kube {

struct DeleteAllOfOptions {
  // Namespace and selectors of the objects to delete.
  ListOptions list;
  DeleteOptions del;
};

// Writes of the status sub-resource.
class StatusWriter {
 public:
  virtual ~StatusWriter() = default;
  virtual base::Result<void> Update(Object& obj, const UpdateOptions& options = {}) = 0;
  virtual base::Result<void> Patch(Object& obj, const PatchData& patch,
                                   const PatchOptions& options = {}) = 0;
};

class ObjectClient {
 public:
  virtual ~ObjectClient() = default;
  virtual kube::Scheme& Scheme() = 0;
  virtual kube::RESTMapper& RESTMapper() = 0;

  // Creates `obj`; on success `obj` holds the created object.
  virtual base::Result<void> Create(Object& obj, const CreateOptions& options = {}) = 0;
  // Deletes the object `obj` names (namespace and name).
  virtual base::Result<void> Delete(Object& obj, const DeleteOptions& options = {}) = 0;
  // Deletes every object of `obj`'s kind that the options select.
  virtual base::Result<void> DeleteAllOf(Object& obj, const DeleteAllOfOptions& options = {}) = 0;
  // Reads the object `key` into `obj` (whose type or GVK names the kind).
  virtual base::Result<void> Get(const NamespacedName& key, Object& obj) = 0;
  // Lists into `list` (whose type or GVK names the list kind).
  virtual base::Result<void> List(ObjectList& list, const ListOptions& options = {}) = 0;
  virtual base::Result<void> Patch(Object& obj, const PatchData& patch,
                                   const PatchOptions& options = {}) = 0;
  virtual base::Result<void> Update(Object& obj, const UpdateOptions& options = {}) = 0;
  // A writer of the status sub-resource; made per call.
  virtual std::unique_ptr<StatusWriter> Status() = 0;
};

// An object to read, and the kind to read it as.
struct ObjectRef {
  GroupVersionKind gvk;
  NamespacedName key;
};

// A client that can read objects ahead of the Get calls that will ask for
// them, side by side (kube/read_ahead_transport.h). Reading ahead never
// fails and changes nothing that Get answers: a read that cannot be made
// ahead (a kind the mapper does not know without asking the server, an
// empty or invalid name, a transport that does not read ahead) is made by
// its Get, and a failed read ahead fails that Get as it would have failed
// on its own.
class Prefetcher {
 public:
  virtual ~Prefetcher() = default;
  // Reads the objects ahead; a namespace given for a cluster-scoped kind is
  // ignored, as Get ignores it.
  virtual void Prefetch(std::span<const ObjectRef> objects) = 0;
  // Drops what was read ahead and not asked for yet.
  virtual void ForgetPrefetched() = 0;
};

// The typed client: requests straight to the API server (no cache).
class Client : public ObjectClient, public Prefetcher {
 public:
  // `scheme` must outlive the client.
  Client(std::shared_ptr<Transport> transport, kube::Scheme& scheme,
         std::shared_ptr<kube::RESTMapper> mapper);

  struct Options {
    // Null: the process-wide DefaultScheme().
    kube::Scheme* scheme = nullptr;
    // Null: a mapper over one full discovery of the server.
    std::shared_ptr<kube::RESTMapper> mapper;
    // Null: a transport for the configuration.
    std::shared_ptr<Transport> transport;
  };
  static base::Result<std::unique_ptr<Client>> New(const RestConfig& config);
  static base::Result<std::unique_ptr<Client>> New(const RestConfig& config, Options options);

  kube::Scheme& Scheme() override { return scheme_; }
  kube::RESTMapper& RESTMapper() override { return *mapper_; }
  base::Result<void> Create(Object& obj, const CreateOptions& options = {}) override;
  base::Result<void> Delete(Object& obj, const DeleteOptions& options = {}) override;
  base::Result<void> DeleteAllOf(Object& obj, const DeleteAllOfOptions& options = {}) override;
  base::Result<void> Get(const NamespacedName& key, Object& obj) override;
  base::Result<void> List(ObjectList& list, const ListOptions& options = {}) override;
  base::Result<void> Patch(Object& obj, const PatchData& patch,
                           const PatchOptions& options = {}) override;
  base::Result<void> Update(Object& obj, const UpdateOptions& options = {}) override;
  std::unique_ptr<StatusWriter> Status() override;
  // Reads ahead when the transport is a ReadAheadTransport; the mapping of
  // each kind is taken as the mapper knows it (KnownRESTMapping).
  void Prefetch(std::span<const ObjectRef> objects) override;
  void ForgetPrefetched() override;

  // The status sub-resource writes, also reachable through Status().
  base::Result<void> UpdateStatus(Object& obj, const UpdateOptions& options = {});
  base::Result<void> PatchStatus(Object& obj, const PatchData& patch,
                                 const PatchOptions& options = {});

  // Whether objects of this GVK live in namespaces.
  base::Result<bool> IsNamespaced(const GroupVersionKind& gvk);
  // The schemaless client of a resource.
  ResourceClient Resource(const GroupVersionResource& gvr, std::string ns = {}) const;
  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  struct Target {
    GroupVersionKind gvk;
    kube::RESTMapping mapping;
  };
  base::Result<Target> TargetOf(const RuntimeObject& obj);
  base::Result<Target> TargetOfGVK(const GroupVersionKind& gvk);
  base::Result<void> Write(const char* method, Object& obj, std::string_view subresource,
                           bool dry_run, std::string_view field_manager);

  std::shared_ptr<Transport> transport_;
  kube::Scheme& scheme_;
  std::shared_ptr<kube::RESTMapper> mapper_;
};

// A mapper over one full discovery through `transport`.
base::Result<std::shared_ptr<RESTMapper>> NewMapperFromDiscovery(
    std::shared_ptr<Transport> transport);

}  // namespace kube

#endif  // QUILLON_KUBE_CLIENT_H_
