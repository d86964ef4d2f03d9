/*
 * Answers kind and resource lookups from a discovery snapshot and swaps in a new one when a lookup
 * finds no match. Lookups pass through withReload, which asks the current delegate and lets
 * reloadOnError decide whether to pause, reload and ask again; KnownRESTMapping is the exception
 * and asks once. Successful RESTMapping answers are remembered, and KnownRESTMapping reads them
 * too. The mutex guards the delegate and these answers, and is not held during pauses or discovery
 * requests.
 */
#include "client/dynamic_rest_mapper.h"

#include "kube/http_transport.h"
#include "kube/log.h"

namespace client {

base::Result<std::unique_ptr<dynamicRestMapper>> dynamicRestMapper::New(
    std::shared_ptr<kube::DiscoveryInterface> client, int maxRetries, base::Clock& clock,
    const kube::DiscoverySnapshot* first) {
  std::unique_ptr<dynamicRestMapper> mapper(
      new dynamicRestMapper(std::move(client), maxRetries, clock));
  // No lock is taken for the delegate here because no other thread has the mapper yet. Both ways
  // out of New leave delegate_ set, which the queries rely on when they dereference it.
  if (first != nullptr) {
    mapper->delegate_ = kube::NewDiscoveryRESTMapper(*first);
    return mapper;
  }
  if (auto loaded = mapper->reload(); !loaded) return base::Fail(loaded.error());
  return mapper;
}

base::Result<std::unique_ptr<dynamicRestMapper>> newDynamicRESTMapper(
    const kube::RestConfig& config, int maxRetries, base::Clock& clock) {
  auto transport = kube::NewHttpTransport(config, clock);
  if (!transport) return base::Fail(transport.error());
  auto discovery = std::make_shared<kube::DiscoveryClient>(
      std::shared_ptr<kube::Transport>(std::move(*transport)));
  return dynamicRestMapper::New(std::move(discovery), maxRetries, clock);
}

base::Result<void> dynamicRestMapper::reload() {
  // The fetch runs without the lock; only the swap is guarded.
  auto snapshot = client_->ServerGroupsAndResources();
  if (!snapshot) return base::Fail(snapshot.error());
  std::shared_ptr<kube::RESTMapper> fresh = kube::NewDiscoveryRESTMapper(*snapshot);
  std::lock_guard<std::mutex> lock(mux_);
  delegate_ = std::move(fresh);
  mappings_.clear();
  return base::Ok();
}

std::shared_ptr<kube::RESTMapper> dynamicRestMapper::current() {
  std::lock_guard<std::mutex> lock(mux_);
  return delegate_;
}

bool dynamicRestMapper::reloadOnError(const base::Error& err, int remainingRetries) {
  if (remainingRetries <= 0) return false;
  // Only the delegate's own no-kind-match error, not one wrapped inside
  // another: anything else is an answer a new snapshot would not change.
  if (!kube::IsExactNoKindMatch(err)) return false;
  // With maxRetries_ 3 and a unit of 500 ms, remaining counts of 3, 2 and 1 give pauses of 500,
  // 1000 and 1500 ms.
  clock_.Sleep((maxRetries_ - remainingRetries + 1) * unitBackoffRetryTime);
  // A failed reload ends the retries. Its error goes to HandleError, while the caller of the query
  // gets the original no-match error.
  if (auto loaded = reload(); !loaded) {
    kube::HandleError(loaded.error());
    return false;
  }
  return true;
}

template <typename T, typename Query>
base::Result<T> dynamicRestMapper::withReload(Query query) {
  // A limit of 3 allows at most four queries: the first, and one after each reload. Calling
  // current() anew picks up the swapped delegate, and the temporary shared_ptr keeps that delegate
  // alive until the query returns, even if another thread reloads meanwhile.
  base::Result<T> result = query(*current());
  for (int remaining = maxRetries_; !result && reloadOnError(result.error(), remaining);
       --remaining) {
    result = query(*current());
  }
  return result;
}

base::Result<kube::GroupVersionKind> dynamicRestMapper::KindFor(
    const kube::GroupVersionResource& resource) {
  return withReload<kube::GroupVersionKind>(
      [&](kube::RESTMapper& m) { return m.KindFor(resource); });
}

base::Result<std::vector<kube::GroupVersionKind>> dynamicRestMapper::KindsFor(
    const kube::GroupVersionResource& resource) {
  return withReload<std::vector<kube::GroupVersionKind>>(
      [&](kube::RESTMapper& m) { return m.KindsFor(resource); });
}

base::Result<kube::GroupVersionResource> dynamicRestMapper::ResourceFor(
    const kube::GroupVersionResource& resource) {
  return withReload<kube::GroupVersionResource>(
      [&](kube::RESTMapper& m) { return m.ResourceFor(resource); });
}

base::Result<std::vector<kube::GroupVersionResource>> dynamicRestMapper::ResourcesFor(
    const kube::GroupVersionResource& resource) {
  return withReload<std::vector<kube::GroupVersionResource>>(
      [&](kube::RESTMapper& m) { return m.ResourcesFor(resource); });
}

base::Result<kube::RESTMapping> dynamicRestMapper::RESTMapping(
    const kube::GroupKind& gk, const std::vector<std::string>& versions) {
  // The order of the versions is part of the key, so the same versions in another order make a
  // separate entry.
  auto key = std::make_pair(gk, versions);
  {
    // The lock must end with this block: withReload takes mux_ again in current() and reload(),
    // and std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(mux_);
    if (auto it = mappings_.find(key); it != mappings_.end()) return it->second;
  }
  auto mapping = withReload<kube::RESTMapping>(
      [&](kube::RESTMapper& m) { return m.RESTMapping(gk, versions); });
  // Failures are not stored, so a kind installed later can still be found. If another thread has
  // stored the same key meanwhile, emplace keeps that entry.
  if (mapping) {
    std::lock_guard<std::mutex> lock(mux_);
    mappings_.emplace(std::move(key), *mapping);
  }
  return mapping;
}

base::Result<kube::RESTMapping> dynamicRestMapper::KnownRESTMapping(
    const kube::GroupKind& gk, const std::vector<std::string>& versions) {
  {
    std::lock_guard<std::mutex> lock(mux_);
    if (auto it = mappings_.find(std::make_pair(gk, versions)); it != mappings_.end()) {
      return it->second;
    }
  }
  return current()->RESTMapping(gk, versions);
}

base::Result<std::vector<kube::RESTMapping>> dynamicRestMapper::RESTMappings(
    const kube::GroupKind& gk, const std::vector<std::string>& versions) {
  return withReload<std::vector<kube::RESTMapping>>(
      [&](kube::RESTMapper& m) { return m.RESTMappings(gk, versions); });
}

base::Result<std::string> dynamicRestMapper::ResourceSingularizer(std::string_view resource) {
  return withReload<std::string>(
      [&](kube::RESTMapper& m) { return m.ResourceSingularizer(resource); });
}

}  // namespace client
