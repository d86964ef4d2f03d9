// K8SClient: the one handle through which every stage of a run reaches the
// cluster. It holds a typed client (the "caching" client: despite the name
// every read is a request), the dynamic object client, the connection
// configuration and the run logger.
#ifndef QUILLON_CLIENT_CLIENT_H_
#define QUILLON_CLIENT_CLIENT_H_

#include <memory>
#include <vector>

#include "base/error.h"
#include "client/dynamic_client.h"
#include "kube/client.h"
#include "kube/config.h"
#include "kube/object.h"
#include "kube/read_ahead_transport.h"
#include "log/logger.h"

namespace client {

class K8SClient {
 public:
  virtual ~K8SClient() = default;
  virtual kube::ObjectClient& CachingClient() = 0;
  virtual const kube::RestConfig& Config() const = 0;
  // The same dynamic client on every call.
  virtual kube::ObjectClient& DynamicClient() = 0;
  // Fills `ownedList` with the objects of its kind whose controller is
  // `owner` (compared by uid only). At most one list option; a null or
  // missing option lists in every namespace.
  virtual base::Result<void> GetOwnedResources(
      const kube::RuntimeObject* owner, kube::RuntimeObject* ownedList,
      const std::vector<const kube::ListOptions*>& opts) = 0;
  // Whether objects of the kind live in namespaces, as the dynamic client's
  // mapper sees it (it reloads discovery data for kinds it does not know).
  virtual base::Result<bool> IsNamespaceScoped(const kube::GroupVersionKind& gvk) = 0;
  virtual const logging::Logger& Log() const = 0;
};

struct K8SClientOptions {
  // Null: one new HTTP transport for the configuration, shared by both
  // clients (one reused connection for the whole run).
  std::shared_ptr<kube::Transport> transport;
  // Null: the real clock. Serves the dynamic client's pauses and polls.
  base::Clock* clock = nullptr;
  // Null: the process-wide registry.
  kube::Scheme* scheme = nullptr;
  // How many reads the clients send side by side when a caller reads
  // objects ahead (kube::Prefetcher); 1 or less: none, every request waits
  // for the one before it.
  size_t max_concurrent_requests = kube::kDefaultMaxConcurrentRequests;
};

class k8sClient : public K8SClient {
 public:
  kube::ObjectClient& CachingClient() override { return *cachingClient; }
  const kube::RestConfig& Config() const override { return config; }
  kube::ObjectClient& DynamicClient() override { return *dClient; }
  base::Result<void> GetOwnedResources(const kube::RuntimeObject* owner,
                                       kube::RuntimeObject* ownedList,
                                       const std::vector<const kube::ListOptions*>& opts) override;
  base::Result<bool> IsNamespaceScoped(const kube::GroupVersionKind& gvk) override;
  const logging::Logger& Log() const override { return log; }

  // The concrete clients, for callers that need more than the interface.
  kube::Client& typedClient() { return *cachingClient; }
  dynamicClient& dynamic() { return *dClient; }

 private:
  friend base::Result<std::unique_ptr<K8SClient>> NewK8SClient(const kube::RestConfig* config,
                                                               logging::Logger lg,
                                                               K8SClientOptions options);
  explicit k8sClient(logging::Logger lg) : log(std::move(lg)) {}

  std::unique_ptr<kube::Client> cachingClient;
  std::unique_ptr<dynamicClient> dClient;
  kube::RestConfig config;
  logging::Logger log;
};

// Builds the facade; a null configuration fails before any request. Both
// clients send through one ReadAheadTransport over the given (or a new)
// transport, and both are kube::Prefetcher.
// Construction does one full discovery, whose snapshot both clients' mappers
// start from.
base::Result<std::unique_ptr<K8SClient>> NewK8SClient(const kube::RestConfig* config,
                                                      logging::Logger lg,
                                                      K8SClientOptions options = {});

}  // namespace client

#endif  // QUILLON_CLIENT_CLIENT_H_
