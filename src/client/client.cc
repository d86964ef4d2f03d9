/*
 * Assembles a typed and a dynamic client over one transport and one discovery result, and puts
 * them behind a single handle. Construction goes from transport to discovery to the two clients,
 * and a failure at any of these steps returns before the handle exists. Afterwards the owner query
 * lists through the typed client and filters in memory, while the scope query asks the dynamic
 * client's mapper.
 */
#include "client/client.h"

#include "kube/discovery.h"
#include "kube/http_transport.h"
#include "kube/rest_mapper.h"

namespace client {

base::Result<std::unique_ptr<K8SClient>> NewK8SClient(const kube::RestConfig* config,
                                                      logging::Logger lg,
                                                      K8SClientOptions options) {
  if (config == nullptr) return base::Fail("must provide a non-nil connection configuration");

  std::shared_ptr<kube::Transport> transport = options.transport;
  if (!transport) {
    auto made = kube::NewHttpTransport(*config, options.clock ? *options.clock : base::RealClock());
    if (!made) return base::Fail(base::Wrap(made.error(), "create caching client"));
    transport = std::move(*made);
  }
  // Wrapped before discovery and before either client is built, so that all of them send through
  // the same wrapper, also when the caller supplied the transport.
  transport =
      std::make_shared<kube::ReadAheadTransport>(transport, options.max_concurrent_requests);

  // One full discovery serves both clients: the typed client's mapper keeps
  // this snapshot, the dynamic client's starts from it and reloads on its
  // own when it meets a kind it does not know. A second discovery, moments
  // later, could only say the same.
  auto discovered = kube::DiscoveryClient(transport).ServerGroupsAndResources();
  if (!discovered) return base::Fail(base::Wrap(discovered.error(), "create caching client"));

  kube::Client::Options typed;
  typed.scheme = options.scheme;
  typed.transport = transport;
  typed.mapper = kube::NewDiscoveryRESTMapper(*discovered);
  auto caching = kube::Client::New(*config, std::move(typed));
  if (!caching) return base::Fail(base::Wrap(caching.error(), "create caching client"));

  DynamicClientOptions dyn;
  dyn.transport = transport;
  dyn.clock = options.clock;
  dyn.scheme = options.scheme;
  // Points at the local snapshot, which lives until this function returns.
  dyn.discovered = &*discovered;
  // The logger is copied here, because the facade still needs it below.
  auto dynamic = newDynamicClient(*config, lg, std::move(dyn));
  if (!dynamic) return base::Fail(base::Wrap(dynamic.error(), "create dynamic client"));

  // std::make_unique could not call the private constructor; this function may, as a friend.
  std::unique_ptr<k8sClient> c(new k8sClient(std::move(lg)));
  c->cachingClient = std::move(*caching);
  c->dClient = std::move(*dynamic);
  c->config = *config;
  return std::unique_ptr<K8SClient>(std::move(c));
}

base::Result<bool> k8sClient::IsNamespaceScoped(const kube::GroupVersionKind& gvk) {
  // A kind that cannot be mapped gives an error, so false does mean that the mapper found the kind
  // and its scope is not the namespace.
  auto mapping = dClient->RESTMapper().RESTMapping(gvk.GK(), {gvk.version});
  if (!mapping) return base::Fail(base::Wrap(mapping.error(), "get rest mapping"));
  return mapping->scope == kube::kScopeNamespace;
}

base::Result<void> k8sClient::GetOwnedResources(const kube::RuntimeObject* owner,
                                                kube::RuntimeObject* ownedList,
                                                const std::vector<const kube::ListOptions*>& opts) {
  if (opts.size() > 1) {
    return base::Fail("method cannot accept more than one *client.ListOptions");
  }
  // Has to live as long as listOpts, which refers to it when the caller gives no option.
  const kube::ListOptions empty;
  const kube::ListOptions& listOpts = (opts.empty() || opts[0] == nullptr) ? empty : *opts[0];
  if (owner == nullptr) return base::Fail("nil owner instance passed");
  if (ownedList == nullptr) return base::Fail("nil owned-list passed");
  auto* list = dynamic_cast<kube::ObjectList*>(ownedList);
  if (list == nullptr) {
    return base::Fail("owned-list must be of type list, got " + ownedList->TypeName());
  }
  const auto* ownerMeta = dynamic_cast<const kube::Object*>(owner);
  if (ownerMeta == nullptr) {
    return base::Fail(base::Wrap(base::Error("object does not implement the Object interfaces"),
                                 "accessing owner meta"));
  }
  const std::string ownerUID = ownerMeta->GetUID();

  // The request is not narrowed by owner: the caller's options alone decide what is fetched, and
  // the filter below then removes the rest from `list` in place.
  if (auto listed = cachingClient->List(*list, listOpts); !listed) {
    return base::Fail(base::Wrap(listed.error(), "listing objects"));
  }
  // Only the first controller reference counts, and only its uid: a kind,
  // name or apiVersion that matches means nothing with another uid.
  list->FilterItems([&](const kube::Object& item) {
    for (const kube::OwnerReference& ref : item.GetOwnerReferences()) {
      // With references a (not controller), b (controller) and c (controller), the item is kept
      // for owner b and dropped for a and c. A reference without the flag counts as not
      // controlling, and an item without a controller is dropped.
      if (ref.controller.value_or(false)) return ref.uid == ownerUID;
    }
    return false;
  });
  return base::Ok();
}

}  // namespace client
