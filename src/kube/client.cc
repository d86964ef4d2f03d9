/*
 * Turns calls on typed or schemaless objects into API server requests. An operation resolves its
 * object to a GVK through the scheme, then to a REST resource and scope through the mapper, and
 * leaves the namespace out when the resource is cluster-scoped. Creates, updates and status
 * updates share one write path, while patches and deletes go through a ResourceClient made for the
 * call. Reads, writes and patches decode the answer into the caller's object. Reading ahead has an
 * effect only when the transport supports it.
 */
#include "kube/client.h"

#include "json/json.h"
#include "kube/discovery.h"
#include "kube/http_transport.h"
#include "kube/read_ahead_transport.h"

namespace kube {
namespace {

// Keeps a reference, not a share of ownership, so a writer obtained from Status() must not outlive
// its client.
class ClientStatusWriter : public StatusWriter {
 public:
  explicit ClientStatusWriter(Client& client) : client_(client) {}
  base::Result<void> Update(Object& obj, const UpdateOptions& options) override {
    return client_.UpdateStatus(obj, options);
  }
  base::Result<void> Patch(Object& obj, const PatchData& patch,
                           const PatchOptions& options) override {
    return client_.PatchStatus(obj, patch, options);
  }

 private:
  Client& client_;
};

// Runs only after the server has answered. An error from here on a write therefore does not mean
// the write failed; `what` names the request so the caller can tell the two apart.
base::Result<void> Decode(const Json& answer, RuntimeObject& into, const std::string& what) {
  if (auto ok = into.FromJson(answer); !ok) {
    return base::Fail(base::Wrap(ok.error(), "decoding the answer to " + what));
  }
  return base::Ok();
}

}  // namespace

// The discovery client is local to this call: only its snapshot goes into the mapper. A discovery
// error is returned as it is, and no mapper is built.
base::Result<std::shared_ptr<RESTMapper>> NewMapperFromDiscovery(
    std::shared_ptr<Transport> transport) {
  DiscoveryClient discovery(std::move(transport));
  auto snapshot = discovery.ServerGroupsAndResources();
  if (!snapshot) return base::Fail(snapshot.error());
  return NewDiscoveryRESTMapper(*snapshot);
}

Client::Client(std::shared_ptr<Transport> transport, kube::Scheme& scheme,
               std::shared_ptr<kube::RESTMapper> mapper)
    : transport_(std::move(transport)), scheme_(scheme), mapper_(std::move(mapper)) {}

base::Result<std::unique_ptr<Client>> Client::New(const RestConfig& config) {
  return New(config, Options{});
}

// The transport has to be settled first, because building the default mapper already sends
// requests through it. `config` is read only when the options bring no transport.
base::Result<std::unique_ptr<Client>> Client::New(const RestConfig& config, Options options) {
  std::shared_ptr<Transport> transport = options.transport;
  if (!transport) {
    auto made = NewHttpTransport(config);
    if (!made) return base::Fail(made.error());
    transport = std::move(*made);
  }
  std::shared_ptr<kube::RESTMapper> mapper = options.mapper;
  if (!mapper) {
    // Passes a copy of the pointer, since the client below needs the same transport.
    auto made = NewMapperFromDiscovery(transport);
    if (!made) return base::Fail(made.error());
    mapper = std::move(*made);
  }
  kube::Scheme& scheme = options.scheme ? *options.scheme : DefaultScheme();
  return std::make_unique<Client>(std::move(transport), scheme, std::move(mapper));
}

// The target keeps the GVK that was asked for, which Write later stamps on the body. The one
// version is handed over as the list of versions to look for.
base::Result<Client::Target> Client::TargetOfGVK(const GroupVersionKind& gvk) {
  auto mapping = mapper_->RESTMapping({gvk.group, gvk.kind}, {gvk.version});
  if (!mapping) return base::Fail(mapping.error());
  return Target{gvk, *mapping};
}

// A list resolves to the kind of its items, because the mapper knows resources by item kind: a
// list of kind PodList is looked up as Pod. The GVK in the target is then the item's, not the
// list's.
base::Result<Client::Target> Client::TargetOf(const RuntimeObject& obj) {
  auto gvk = scheme_.ObjectKind(obj);
  if (!gvk) return base::Fail(gvk.error());
  if (dynamic_cast<const ObjectList*>(&obj) != nullptr) {
    GroupVersionKind item = *gvk;
    constexpr std::string_view kSuffix = "List";
    // The strict size test leaves a kind named exactly "List" alone instead of cutting it to an
    // empty kind. For "SecretList" the size goes from 10 to 6, which leaves "Secret".
    if (item.kind.size() > kSuffix.size() && item.kind.ends_with(kSuffix)) {
      item.kind.resize(item.kind.size() - kSuffix.size());
    }
    return TargetOfGVK(item);
  }
  return TargetOfGVK(*gvk);
}

base::Result<bool> Client::IsNamespaced(const GroupVersionKind& gvk) {
  auto target = TargetOfGVK(gvk);
  if (!target) return base::Fail(target.error());
  return target->mapping.Namespaced();
}

ResourceClient Client::Resource(const GroupVersionResource& gvr, std::string ns) const {
  return ResourceClient(transport_, gvr, std::move(ns));
}

// The shared path of Create, Update and UpdateStatus. `obj` is both input and output, and it is
// not touched until a successful answer is in hand.
base::Result<void> Client::Write(const char* method, Object& obj, std::string_view subresource,
                                 bool dry_run, std::string_view field_manager) {
  auto target = TargetOf(obj);
  if (!target) return base::Fail(target.error());
  const std::string ns = target->mapping.Namespaced() ? obj.GetNamespace() : std::string();
  const bool create = std::string_view(method) == "POST";
  const std::string name = obj.GetName();
  // A path without a name addresses the collection. That is right for a POST, but a PUT has to
  // address one object.
  if (!create && name.empty()) return base::Fail("resource name may not be empty");
  Json body = obj.ToJson();
  // Stamped after serialising, so that the body names the same version and kind as the path,
  // whatever the object itself wrote.
  body["apiVersion"] = target->gvk.ApiVersion();
  body["kind"] = target->gvk.kind;
  Request r;
  r.method = method;
  r.path =
      rest::Path(target->mapping.resource, ns, create ? std::string_view() : name, subresource) +
      rest::WriteQuery(dry_run, field_manager);
  r.body = json::Marshal(body);
  r.content_type = "application/json";
  auto answer = rest::Call(*transport_, r, target->mapping.resource.GR(), name);
  if (!answer) return base::Fail(answer.error());
  return Decode(*answer, obj, r.method + " " + r.path);
}

base::Result<void> Client::Create(Object& obj, const CreateOptions& options) {
  return Write("POST", obj, {}, options.dry_run, options.field_manager);
}

base::Result<void> Client::Update(Object& obj, const UpdateOptions& options) {
  return Write("PUT", obj, {}, options.dry_run, options.field_manager);
}

base::Result<void> Client::UpdateStatus(Object& obj, const UpdateOptions& options) {
  return Write("PUT", obj, "status", options.dry_run, options.field_manager);
}

// Only the kind, namespace and name of `obj` go into the request; the change itself is in `patch`.
// Other local edits to `obj` are not sent.
base::Result<void> Client::PatchStatus(Object& obj, const PatchData& patch,
                                       const PatchOptions& options) {
  auto target = TargetOf(obj);
  if (!target) return base::Fail(target.error());
  const std::string ns = target->mapping.Namespaced() ? obj.GetNamespace() : std::string();
  auto answer = ResourceClient(transport_, target->mapping.resource, ns)
                    .Patch(obj.GetName(), patch.type, patch.data, options, "status");
  if (!answer) return base::Fail(answer.error());
  return Decode(answer->Object(), obj, "PATCH");
}

base::Result<void> Client::Patch(Object& obj, const PatchData& patch, const PatchOptions& options) {
  auto target = TargetOf(obj);
  if (!target) return base::Fail(target.error());
  const std::string ns = target->mapping.Namespaced() ? obj.GetNamespace() : std::string();
  auto answer = ResourceClient(transport_, target->mapping.resource, ns)
                    .Patch(obj.GetName(), patch.type, patch.data, options);
  if (!answer) return base::Fail(answer.error());
  return Decode(answer->Object(), obj, "PATCH");
}

// The kind comes from `obj`, but the name and namespace come from `key`; those already in `obj`
// play no part.
base::Result<void> Client::Get(const NamespacedName& key, Object& obj) {
  auto target = TargetOf(obj);
  if (!target) return base::Fail(target.error());
  if (key.name.empty()) return base::Fail("resource name may not be empty");
  const std::string ns = target->mapping.Namespaced() ? key.namespace_ : std::string();
  const Request r = rest::GetRequest(target->mapping.resource, ns, key.name);
  auto answer = rest::Call(*transport_, r, target->mapping.resource.GR(), key.name);
  if (!answer) return base::Fail(answer.error());
  return Decode(*answer, obj, "GET " + r.path);
}

// The namespace comes from the options, since a list has none of its own.
base::Result<void> Client::List(ObjectList& list, const ListOptions& options) {
  auto target = TargetOf(list);
  if (!target) return base::Fail(target.error());
  const std::string ns = target->mapping.Namespaced() ? options.namespace_ : std::string();
  Request r;
  r.path = rest::Path(target->mapping.resource, ns) + rest::ListQuery(options);
  auto answer = rest::Call(*transport_, r, target->mapping.resource.GR(), "");
  if (!answer) return base::Fail(answer.error());
  return Decode(*answer, list, "GET " + r.path);
}

// `obj` only identifies what to delete and is not updated from the answer.
base::Result<void> Client::Delete(Object& obj, const DeleteOptions& options) {
  auto target = TargetOf(obj);
  if (!target) return base::Fail(target.error());
  const std::string ns = target->mapping.Namespaced() ? obj.GetNamespace() : std::string();
  return ResourceClient(transport_, target->mapping.resource, ns).Delete(obj.GetName(), options);
}

// Only the kind is taken from `obj`. Its name and namespace are ignored; the scope and selectors
// come from `options.list`.
base::Result<void> Client::DeleteAllOf(Object& obj, const DeleteAllOfOptions& options) {
  auto target = TargetOf(obj);
  if (!target) return base::Fail(target.error());
  const std::string ns = target->mapping.Namespaced() ? options.list.namespace_ : std::string();
  return ResourceClient(transport_, target->mapping.resource, ns)
      .DeleteCollection(options.del, options.list);
}

// Best effort: an entry that cannot be read ahead is skipped without an error, and its later Get
// reports the problem.
void Client::Prefetch(std::span<const ObjectRef> objects) {
  auto* read_ahead = dynamic_cast<ReadAheadTransport*>(transport_.get());
  if (read_ahead == nullptr || objects.empty()) return;
  std::vector<Request> reads;
  reads.reserve(objects.size());
  for (const ObjectRef& o : objects) {
    if (o.key.name.empty()) continue;
    // Asks only for what the mapper already knows, so that reading ahead does not set off a
    // discovery of its own.
    auto mapping = mapper_->KnownRESTMapping(o.gvk.GK(), {o.gvk.version});
    if (!mapping) continue;
    // The view points into the caller's `objects`, which outlive the building of the request.
    const std::string_view ns = mapping->Namespaced() ? o.key.namespace_ : std::string_view();
    // Built with the same call and the same namespace rule as in Get, so that the two requests
    // agree.
    Request r = rest::GetRequest(mapping->resource, ns, o.key.name);
    if (!rest::CheckPath(r, o.key.name)) continue;
    reads.push_back(std::move(r));
  }
  read_ahead->Prefetch(reads);
}

// Does nothing when the transport does not read ahead.
void Client::ForgetPrefetched() {
  if (auto* read_ahead = dynamic_cast<ReadAheadTransport*>(transport_.get())) read_ahead->Forget();
}

std::unique_ptr<StatusWriter> Client::Status() {
  return std::make_unique<ClientStatusWriter>(*this);
}

}  // namespace kube
