// One extension of 50 objects (ConfigMaps, Deployments, a ServiceAccount, a
// Role and a RoleBinding) deployed by the update operator against the local
// control plane: the first deployment and an unchanged run, with requests by
// verb per object, next to the floor the API server itself sets: as many
// plain GETs as the unchanged run sends, one after another over one
// connection. Run with QUILLON_CONTROLPLANE_DIR naming a started control
// plane whose cluster has the system's resource definitions (deploy/crds/).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "api/extension_integration.h"
#include "api/register.h"
#include "client/client.h"
#include "kube/builtin_types.h"
#include "kube/config.h"
#include "kube/http_transport.h"
#include "operations/update_operator.h"

namespace {

// Deploys an extension of 50 objects through the update operator and reports requests and time per
// object. Connect puts a CountingTransport beneath the client, NewExtension creates a namespace
// with the extension in it, Process runs the operator once, and Report turns the counts into
// averages. BM_ProcessUnchanged leaves its request paths in g_unchanged_paths for
// BM_PlainGetsFloor, so it has to run first. The namespaces stay until main deletes them after the
// last benchmark.
constexpr int kObjects = 50;

// Counts requests by method on their way to the server.
class CountingTransport : public kube::Transport {
 public:
  explicit CountingTransport(std::shared_ptr<kube::Transport> inner) : inner_(std::move(inner)) {}
  base::Result<kube::Response> Do(const kube::Request& request) override {
    ++counts[request.method];
    paths.push_back(request.path);
    return inner_->Do(request);
  }
  std::vector<base::Result<kube::Response>> DoAll(
      std::span<const kube::Request> requests) override {
    // Adds to the counts alone; paths takes only what is sent through Do.
    for (const auto& r : requests) ++counts[r.method];
    return inner_->DoAll(requests);
  }
  // These are the inner transport's own totals, so clearing counts or paths does not reset them.
  kube::TransportStats Stats() const override { return inner_->Stats(); }
  std::map<std::string, int> counts;
  std::vector<std::string> paths;  // in the order sent

 private:
  std::shared_ptr<kube::Transport> inner_;
};

logging::Logger Discard() {
  // Static because the output refers to this stream, and the loggers live on after the call
  // returns.
  static std::ostringstream sink;
  return logging::Logger(std::make_shared<logging::Output>(sink), logging::Level::kInfo,
                         std::make_shared<logging::JSONFormatter>());
}

std::string Objects() {
  std::string text;
  auto add = [&](const std::string& doc) { text += doc + "\n---\n"; };
  add("apiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: runner");
  add("apiVersion: rbac.authorization.k8s.io/v1\nkind: Role\nmetadata:\n  name: reader\n"
      "rules:\n- apiGroups: [\"\"]\n  resources: [configmaps]\n  verbs: [get, list]");
  add("apiVersion: rbac.authorization.k8s.io/v1\nkind: RoleBinding\nmetadata:\n  name: reader\n"
      "roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: reader}\n"
      "subjects:\n- kind: ServiceAccount\n  name: runner");
  for (int i = 0; i < 2; ++i) {
    add("apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web-" + std::to_string(i) +
        "\nspec:\n  selector:\n    matchLabels: {app: web-" + std::to_string(i) +
        "}\n  template:\n    metadata:\n      labels: {app: web-" + std::to_string(i) +
        "}\n    spec:\n      serviceAccountName: runner\n      containers:\n"
        "      - name: web\n        image: \"{{ .ImageRegistry }}/web:1.0\"\n"
        "        ports:\n        - containerPort: 8080");
  }
  // The 5 stands for the objects added above: a ServiceAccount, a Role, a RoleBinding and two
  // Deployments. That leaves 45 ConfigMaps. Adding a kind above means changing this number too, or
  // the per-object figures divide by the wrong total.
  for (int i = 0; i < kObjects - 5; ++i) {
    std::string doc = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings-" +
                      std::to_string(i) + "\ndata:\n  namespace: \"{{ .Namespace }}\"";
    for (int k = 0; k < 20; ++k) {
      doc += "\n  key-" + std::to_string(k) + ": value-" + std::to_string(k);
    }
    add(doc);
  }
  return text;
}

// Both members lead to the same transport: the client sends through it, and the concrete type kept
// here lets a benchmark read and clear the counts.
struct Setup {
  std::shared_ptr<CountingTransport> transport;
  std::unique_ptr<client::K8SClient> k8s;
};

std::optional<Setup> Connect(benchmark::State& state) {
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
  // A static local, so the types are registered once per process although each benchmark calls
  // Connect, and the library may call a benchmark function several times.
  static const bool registered = api::AddToScheme(kube::DefaultScheme()).has_value() &&
                                 api::integration::AddToScheme(kube::DefaultScheme()).has_value();
  (void)registered;
  auto inner = kube::NewHttpTransport(*cfg);
  if (!inner) {
    state.SkipWithError(inner.error().Message().c_str());
    return std::nullopt;
  }
  Setup s;
  s.transport =
      std::make_shared<CountingTransport>(std::shared_ptr<kube::Transport>(std::move(*inner)));
  client::K8SClientOptions options;
  // This is what puts the counter in the client's path; without it nothing would pass through
  // s.transport and its counts would stay empty.
  options.transport = s.transport;
  auto k8s = client::NewK8SClient(&*cfg, Discard(), options);
  if (!k8s) {
    state.SkipWithError(k8s.error().Message().c_str());
    return std::nullopt;
  }
  s.k8s = std::move(*k8s);
  return s;
}

// Does two jobs: its size numbers the next namespace, and main deletes the names it holds. With
// process id 4321 the first two are process-bench-4321-0 and process-bench-4321-1.
std::vector<std::string> g_namespaces;

// A fresh namespace holding the extension "bench".
bool NewExtension(client::K8SClient& k8s, std::string* ns, benchmark::State& state) {
  *ns = "process-bench-" + std::to_string(::getpid()) + "-" + std::to_string(g_namespaces.size());
  kube::Namespace n;
  n.SetName(*ns);
  if (auto made = k8s.CachingClient().Create(n); !made) {
    state.SkipWithError(made.error().Message().c_str());
    return false;
  }
  // Recorded only once the namespace exists, but before the extension is created, so main still
  // removes the namespace if the next step fails.
  g_namespaces.push_back(*ns);
  api::Extension ext;
  ext.SetName("bench");
  ext.SetNamespace(*ns);
  ext.Spec.Name = "bench";
  ext.Spec.Version = "1.0.0";
  ext.Spec.Objects = Objects();
  ext.Spec.DeploymentStrategy.ExtensionLifecycleOwner = "quillon";
  if (auto made = k8s.CachingClient().Create(ext); !made) {
    state.SkipWithError(made.error().Message().c_str());
    return false;
  }
  return true;
}

// Reads the extension anew on each call, so the operator starts from the stored object and not
// from the one NewExtension filled in. On failure the error is already in the state, and callers
// only return.
bool Process(client::K8SClient& k8s, const std::string& ns, benchmark::State& state) {
  api::Extension ext;
  if (auto got = k8s.CachingClient().Get({ns, "bench"}, ext); !got) {
    state.SkipWithError(got.error().Message().c_str());
    return false;
  }
  auto op = operations::NewUpdateOperator(ext, k8s, kube::DefaultScheme(), Discard(),
                                          {operations::WithCurrentNamespace("quillon-system")});
  if (auto r = op->Process(); !r) {
    state.SkipWithError(r.error().Message().c_str());
    return false;
  }
  return true;
}

// Requests per object by verb, over the iterations; the extension's own
// read is part of the run.
void Report(benchmark::State& state, const std::map<std::string, int>& counts) {
  // Three iterations give 3 * 50 = 150, so 150 POST requests are reported as 1 per object.
  const double per = double(state.iterations()) * kObjects;
  // A fixed list, so a verb that was not sent shows as 0 and the columns stay the same between
  // benchmarks. A verb outside the list is not reported.
  for (const char* verb : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    auto it = counts.find(verb);
    state.counters[std::string(verb) + "/object"] = it == counts.end() ? 0 : it->second / per;
  }
  // The rate flag divides by the elapsed time and the invert flag turns the result over: 150
  // objects in 3 seconds are 50 per second, shown as 0.02 seconds per object.
  state.counters["time/object"] =
      benchmark::Counter(double(kObjects) * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ProcessFirstDeployment(benchmark::State& state) {
  auto s = Connect(state);
  if (!s) return;
  std::map<std::string, int> counts;
  for (auto _ : state) {
    // Creating the namespace and the extension is preparation, so it is kept out of the time here
    // and out of the counts by the clear below.
    state.PauseTiming();
    std::string ns;
    if (!NewExtension(*s->k8s, &ns, state)) return;
    s->transport->counts.clear();
    state.ResumeTiming();
    if (!Process(*s->k8s, ns, state)) return;
    // Added up here because the transport's own counts are cleared in each iteration.
    for (const auto& [verb, n] : s->transport->counts) counts[verb] += n;
  }
  Report(state, counts);
}
// Few and fixed, since each iteration leaves a whole deployed extension on the cluster until the
// program ends.
BENCHMARK(BM_ProcessFirstDeployment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The requests of one unchanged run, all reads, for the floor to replay.
std::vector<std::string> g_unchanged_paths;

void BM_ProcessUnchanged(benchmark::State& state) {
  auto s = Connect(state);
  if (!s) return;
  std::string ns;
  // This first run deploys the objects, so that the runs after it find nothing to change.
  if (!NewExtension(*s->k8s, &ns, state) || !Process(*s->k8s, ns, state)) return;
  s->transport->counts.clear();
  s->transport->paths.clear();
  // One unchanged run only to record its paths. The counts are cleared again after it, so Report
  // sees just the timed iterations.
  if (!Process(*s->k8s, ns, state)) return;
  // Replaced on each call of this function; if the library calls it several times while it settles
  // on an iteration count, the paths of the last call remain.
  g_unchanged_paths = s->transport->paths;
  s->transport->counts.clear();
  for (auto _ : state) {
    if (!Process(*s->k8s, ns, state)) return;
  }
  Report(state, s->transport->counts);
  state.counters["requests/run"] = double(g_unchanged_paths.size());
}
BENCHMARK(BM_ProcessUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the reads of one unchanged run replayed as plain GETs, one
// after another over one connection: what the API server itself costs.
void BM_PlainGetsFloor(benchmark::State& state) {
  auto s = Connect(state);
  if (!s || g_unchanged_paths.empty()) {
    state.SkipWithError("run after BM_ProcessUnchanged");
    return;
  }
  const size_t n = g_unchanged_paths.size();
  for (auto _ : state) {
    // Walks the global copy, not the transport's own list: each Do below appends to that list,
    // which would invalidate the iteration.
    for (const std::string& path : g_unchanged_paths) {
      kube::Request r;
      r.path = path;
      auto answer = s->transport->Do(r);
      if (!answer || answer->status != 200) {
        state.SkipWithError("plain GET failed");
        return;
      }
    }
  }
  state.counters["requests/run"] = double(n);
  // Divided by the extension's objects, not by the number of GETs, so it can be set directly
  // against time/object of BM_ProcessUnchanged.
  state.counters["time/object"] =
      benchmark::Counter(double(kObjects) * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Benchmarks run in the order of registration, so this line has to stay below that of
// BM_ProcessUnchanged. A filter that selects only this one ends in the skip above.
BENCHMARK(BM_PlainGetsFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN because the cleanup must wait for all benchmarks: the
// floor still reads objects from a namespace that BM_ProcessUnchanged made.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (const char* dir = std::getenv("QUILLON_CONTROLPLANE_DIR")) {
    if (auto cfg = kube::LoadKubeconfigFile(std::string(dir) + "/kubeconfig")) {
      if (auto c = kube::Client::New(*cfg)) {
        // Deleting a namespace also removes the objects inside it. The results are ignored, so a
        // failed deletion does not stop the others or change the exit code.
        for (const std::string& name : g_namespaces) {
          kube::Namespace ns;
          ns.SetName(name);
          (void)(*c)->Delete(ns);
        }
      }
    }
  }
  return 0;
}
