// One full discovery of the local control plane: the group versions fetched
// concurrently (DoAll) against one after another, and the cost of building
// the REST mapper from the snapshot. Run with QUILLON_CONTROLPLANE_DIR naming
// a started control plane (tools/controlplane/controlplane start DIR).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "kube/config.h"
#include "kube/discovery.h"
#include "kube/http_transport.h"
#include "kube/rest_mapper.h"

namespace {

// Times a full API discovery, warm and cold, concurrent and sequential, and the building of a REST
// mapper from one snapshot. Transport reads the kubeconfig and opens the HTTP transport; on
// failure it records the error in the state and returns null, so its callers only have to return.
// Discover keeps one transport for all its iterations, while the cold benchmarks make a new one in
// each.
std::shared_ptr<kube::Transport> Transport(benchmark::State& state) {
  const char* dir = std::getenv("QUILLON_CONTROLPLANE_DIR");
  if (dir == nullptr) {
    state.SkipWithError("QUILLON_CONTROLPLANE_DIR is not set");
    return nullptr;
  }
  auto cfg = kube::LoadKubeconfigFile(std::string(dir) + "/kubeconfig");
  if (!cfg) {
    state.SkipWithError(cfg.error().Message().c_str());
    return nullptr;
  }
  auto t = kube::NewHttpTransport(*cfg);
  if (!t) {
    state.SkipWithError(t.error().Message().c_str());
    return nullptr;
  }
  return std::shared_ptr<kube::Transport>(std::move(*t));
}

void Discover(benchmark::State& state, kube::DiscoveryClient::Mode mode) {
  auto transport = Transport(state);
  if (!transport) return;
  kube::DiscoveryClient discovery(transport, mode);
  // Connections are set up before timing, as a long-lived client has them.
  if (!discovery.ServerGroupsAndResources()) {
    state.SkipWithError("discovery failed");
    return;
  }
  // Read after the warm-up discovery, so that one is not counted. If a discovery sends 20
  // requests, ten iterations move the total from 20 to 220, and the counter shows (220 - 20) / 10
  // = 20.
  const uint64_t before = transport->Stats().requests;
  size_t group_versions = 0;
  for (auto _ : state) {
    auto snapshot = discovery.ServerGroupsAndResources();
    if (!snapshot) {
      state.SkipWithError(snapshot.error().Message().c_str());
      return;
    }
    group_versions = snapshot->resources.size();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["requests_per_discovery"] =
      double(transport->Stats().requests - before) / double(state.iterations());
  state.counters["group_versions"] = double(group_versions);
}

void BM_DiscoveryConcurrent(benchmark::State& state) {
  Discover(state, kube::DiscoveryClient::Mode::kAuto);
}
void BM_DiscoverySequential(benchmark::State& state) {
  Discover(state, kube::DiscoveryClient::Mode::kSequential);
}

// A cold start: new transport (TLS handshakes included) and discovery.
void BM_DiscoveryColdConcurrent(benchmark::State& state) {
  for (auto _ : state) {
    // Inside the timed loop on purpose: the cold figure also holds the kubeconfig read and the
    // transport's construction.
    auto transport = Transport(state);
    if (!transport) return;
    kube::DiscoveryClient discovery(transport);
    benchmark::DoNotOptimize(discovery.ServerGroupsAndResources());
  }
}
void BM_DiscoveryColdSequential(benchmark::State& state) {
  for (auto _ : state) {
    auto transport = Transport(state);
    if (!transport) return;
    kube::DiscoveryClient discovery(transport, kube::DiscoveryClient::Mode::kSequential);
    benchmark::DoNotOptimize(discovery.ServerGroupsAndResources());
  }
}

void BM_MapperBuild(benchmark::State& state) {
  auto transport = Transport(state);
  if (!transport) return;
  // Fetched once before the loop, so no network traffic is in the timed part.
  auto snapshot = kube::DiscoveryClient(transport).ServerGroupsAndResources();
  if (!snapshot) {
    state.SkipWithError("discovery failed");
    return;
  }
  for (auto _ : state) {
    auto mapper = kube::NewDiscoveryRESTMapper(*snapshot);
    // One lookup makes use of the finished mapper; its cost is part of the reported time.
    benchmark::DoNotOptimize(mapper->RESTMapping({"apps", "Deployment"}));
  }
}

// Wall time, because a discovery mostly waits for the server, and the CPU time of this thread
// would leave that wait out.
BENCHMARK(BM_DiscoveryConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiscoverySequential)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed count keeps the library from choosing its own, which would set the number of new
// connections by how fast each pass is.
BENCHMARK(BM_DiscoveryColdConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_DiscoveryColdSequential)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_MapperBuild)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
