// The access layer's resource mapper: answers from a snapshot of the
// server's discovery data and, when a kind is not in the snapshot, takes a
// new snapshot (a resource definition may have been installed since) before
// giving up. Reloads happen only on the mapper's own no-kind-match error,
// at most maxRetries times per query, each after a growing pause.
#ifndef QUILLON_CLIENT_DYNAMIC_REST_MAPPER_H_
#define QUILLON_CLIENT_DYNAMIC_REST_MAPPER_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "kube/config.h"
#include "kube/discovery.h"
#include "kube/rest_mapper.h"

namespace client {

// The retry limit of the mapper that the dynamic client builds.
inline constexpr int dynamicRestMapperMaxRetries = 3;
// Unit of the pause before a reload: the n-th reload of a query waits n
// units.
inline constexpr std::chrono::milliseconds unitBackoffRetryTime{500};

class dynamicRestMapper : public kube::RESTMapper {
 public:
  // Takes the first snapshot; its failure is returned unchanged. `clock`
  // serves the pauses and must outlive the mapper. With `first`, a snapshot
  // the caller has just taken through the same client, that one is the
  // first and nothing is asked of the server.
  static base::Result<std::unique_ptr<dynamicRestMapper>> New(
      std::shared_ptr<kube::DiscoveryInterface> client, int maxRetries,
      base::Clock& clock = base::RealClock(), const kube::DiscoverySnapshot* first = nullptr);

  base::Result<kube::GroupVersionKind> KindFor(const kube::GroupVersionResource& resource) override;
  base::Result<std::vector<kube::GroupVersionKind>> KindsFor(
      const kube::GroupVersionResource& resource) override;
  base::Result<kube::GroupVersionResource> ResourceFor(
      const kube::GroupVersionResource& resource) override;
  base::Result<std::vector<kube::GroupVersionResource>> ResourcesFor(
      const kube::GroupVersionResource& resource) override;
  base::Result<kube::RESTMapping> RESTMapping(const kube::GroupKind& gk,
                                              const std::vector<std::string>& versions) override;
  base::Result<std::vector<kube::RESTMapping>> RESTMappings(
      const kube::GroupKind& gk, const std::vector<std::string>& versions) override;
  base::Result<std::string> ResourceSingularizer(std::string_view resource) override;
  // From the current snapshot alone: a kind it lacks fails with the
  // snapshot's no-match error, without a pause or a reload.
  base::Result<kube::RESTMapping> KnownRESTMapping(
      const kube::GroupKind& gk, const std::vector<std::string>& versions) override;

  // The discovery client the mapper reloads from.
  const std::shared_ptr<kube::DiscoveryInterface>& discovery() const { return client_; }

 private:
  dynamicRestMapper(std::shared_ptr<kube::DiscoveryInterface> client, int maxRetries,
                    base::Clock& clock)
      : client_(std::move(client)), maxRetries_(maxRetries), clock_(clock) {}

  // A new snapshot; on failure the current one stays.
  base::Result<void> reload();
  // Whether the query that failed with `err` should be asked again (after a
  // pause and a successful reload).
  bool reloadOnError(const base::Error& err, int remainingRetries);
  std::shared_ptr<kube::RESTMapper> current();

  // Asks the delegate, reloading on a no-kind-match as long as the budget
  // lasts.
  template <typename T, typename Query>
  base::Result<T> withReload(Query query);

  std::shared_ptr<kube::DiscoveryInterface> client_;
  std::shared_ptr<kube::RESTMapper> delegate_;
  // The RESTMapping answers of the current snapshot: a run asks for the same
  // few kinds for every object it deploys. Cleared with each reload.
  std::map<std::pair<kube::GroupKind, std::vector<std::string>>, kube::RESTMapping> mappings_;
  int maxRetries_;
  std::mutex mux_;
  base::Clock& clock_;
};

// Builds the mapper for a connection configuration: a discovery client over
// a transport of its own, and the first snapshot.
base::Result<std::unique_ptr<dynamicRestMapper>> newDynamicRESTMapper(
    const kube::RestConfig& config, int maxRetries, base::Clock& clock = base::RealClock());

}  // namespace client

#endif  // QUILLON_CLIENT_DYNAMIC_REST_MAPPER_H_
