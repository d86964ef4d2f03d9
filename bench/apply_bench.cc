// Apply through the dynamic client against the local control plane: an
// update that changes nothing (expected: one read, no patch) and one that
// changes a field (one read, one patch), and the construction of the
// K8SClient facade (two full discoveries over one transport). Run with
// QUILLON_CONTROLPLANE_DIR naming a started control plane
// (tools/controlplane/controlplane start DIR).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "client/client.h"
#include "client/dynamic_client.h"
#include "kube/builtin_types.h"
#include "kube/config.h"
#include "kube/errors.h"

namespace {

std::string g_namespace;

logging::Logger Discard() {
  static std::ostringstream sink;
  return logging::Logger(std::make_shared<logging::Output>(sink), logging::Level::kInfo,
                         std::make_shared<logging::JSONFormatter>());
}

std::optional<kube::RestConfig> Config(benchmark::State& state) {
  const char* dir = std::getenv("QUILLON_CONTROLPLANE_DIR");
  if (dir == nullptr) {
    state.SkipWithError("QUILLON_CONTROLPLANE_DIR is not set");
    return std::nullopt;
  }
  auto cfg = kube::LoadKubeconfigFile(std::string(dir) + "/kubeconfig");
  if (!cfg) {
    state.SkipWithError(cfg.error().Message().c_str());
    return std::nullopt;
  }
  return *cfg;
}

// A ConfigMap of 50 keys, the size of a typical rendered manifest object.
kube::Unstructured Manifest(const std::string& name, int version) {
  kube::Unstructured obj;
  obj.SetApiVersion("v1");
  obj.SetKind("ConfigMap");
  obj.SetName(name);
  obj.SetNamespace(g_namespace);
  obj.SetLabels({{"app", name}, {"corva-extension-name", "bench"}});
  for (int i = 0; i < 50; ++i) {
    obj.Object()["data"]["key-" + std::to_string(i)] = "value-" + std::to_string(i);
  }
  obj.Object()["data"]["version"] = std::to_string(version);
  return obj;
}

std::unique_ptr<client::dynamicClient> Client(benchmark::State& state) {
  auto cfg = Config(state);
  if (!cfg) return nullptr;
  auto c = client::newDynamicClient(*cfg, Discard());
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return nullptr;
  }
  if (g_namespace.empty()) {
    g_namespace = "apply-bench-" + std::to_string(::getpid());
    kube::Namespace ns;
    ns.SetName(g_namespace);
    if (auto made = (*c)->Create(ns); !made) {
      state.SkipWithError(made.error().Message().c_str());
      return nullptr;
    }
  }
  return std::move(*c);
}

void Apply(benchmark::State& state, bool change) {
  auto c = Client(state);
  if (!c) return;
  const std::string name = change ? "changed" : "unchanged";
  kube::Unstructured first = Manifest(name, 0);
  // The benchmark body runs more than once; the object may exist already.
  if (auto made = c->Create(first); !made && !kube::IsAlreadyExists(made.error())) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  const uint64_t before = c->transport()->Stats().requests;
  int version = 0;
  for (auto _ : state) {
    if (change) ++version;
    kube::Unstructured desired = Manifest(name, version);
    if (auto applied = c->Update(desired); !applied) {
      state.SkipWithError(applied.error().Message().c_str());
      return;
    }
  }
  state.counters["requests_per_apply"] =
      double(c->transport()->Stats().requests - before) / double(state.iterations());
  state.counters["expected"] = change ? 2 : 1;
}

void BM_ApplyUnchanged(benchmark::State& state) { Apply(state, false); }
void BM_ApplyChanged(benchmark::State& state) { Apply(state, true); }
BENCHMARK(BM_ApplyUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyChanged)->Unit(benchmark::kMillisecond);

// The facade as a run builds it: two full discoveries over one transport.
void BM_NewK8SClient(benchmark::State& state) {
  auto cfg = Config(state);
  if (!cfg) return;
  uint64_t requests = 0;
  for (auto _ : state) {
    auto c = client::NewK8SClient(&*cfg, Discard());
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    requests += static_cast<client::k8sClient&>(**c).typedClient().transport()->Stats().requests;
  }
  state.counters["requests"] = double(requests) / double(state.iterations());
}
BENCHMARK(BM_NewK8SClient)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_namespace.empty()) {
    if (const char* dir = std::getenv("QUILLON_CONTROLPLANE_DIR")) {
      if (auto cfg = kube::LoadKubeconfigFile(std::string(dir) + "/kubeconfig")) {
        if (auto c = client::newDynamicClient(*cfg, Discard())) {
          kube::Namespace ns;
          ns.SetName(g_namespace);
          (void)(*c)->Delete(ns);
        }
      }
    }
  }
  return 0;
}
