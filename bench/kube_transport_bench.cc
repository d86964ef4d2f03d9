// Cost of one request and of a discovery-style fan-out through the HTTP
// transport: against a loopback stub (transport overhead alone) and, when
// QUILLON_CONTROLPLANE_DIR names a started control plane, against the real
// API server over TLS.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "kube/config.h"
#include "kube/http_transport.h"

namespace {

class Stub {
 public:
  Stub() {
    server_.Get(R"(/apis/g(\d+)/v1)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2048, ' ') + "{}", "application/json");
    });
    // Without these the stub, not the transport, is measured: Nagle's delay
    // on every answer, and too few workers for the parallel connections.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(100000);
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Stub() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::vector<kube::Request> FanOut(int n, bool real) {
  static const char* kReal[] = {"/api/v1", "/apis/apps/v1", "/apis/batch/v1", "/apis/batch/v1beta1",
                                "/apis/rbac.authorization.k8s.io/v1", "/apis/policy/v1beta1",
                                "/apis/networking.k8s.io/v1", "/apis/storage.k8s.io/v1"};
  std::vector<kube::Request> out;
  for (int i = 0; i < n; ++i) {
    kube::Request r;
    r.path = real ? kReal[i % 8] : "/apis/g" + std::to_string(i) + "/v1";
    out.push_back(r);
  }
  return out;
}

void Run(benchmark::State& state, const kube::RestConfig& cfg, bool real) {
  auto t = kube::NewHttpTransport(cfg);
  if (!t) {
    state.SkipWithError(t.error().Message().c_str());
    return;
  }
  auto requests = FanOut(static_cast<int>(state.range(0)), real);
  // Connections are set up once per run of the program; measure the steady
  // state (the stub's small listen backlog makes the first round slow).
  (*t)->DoAll(requests);
  for (auto _ : state) {
    auto results = (*t)->DoAll(requests);
    for (auto& r : results) {
      if (!r || r->status != 200) {
        state.SkipWithError("request failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StubRequests(benchmark::State& state) {
  Stub stub;
  kube::RestConfig cfg;
  cfg.host = stub.url();
  cfg.token = "bench";
  Run(state, cfg, false);
}
BENCHMARK(BM_StubRequests)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

void BM_ControlPlaneRequests(benchmark::State& state) {
  const char* dir = std::getenv("QUILLON_CONTROLPLANE_DIR");
  if (dir == nullptr) {
    state.SkipWithError("QUILLON_CONTROLPLANE_DIR is not set");
    return;
  }
  auto cfg = kube::LoadKubeconfigFile(std::string(dir) + "/kubeconfig");
  if (!cfg) {
    state.SkipWithError(cfg.error().Message().c_str());
    return;
  }
  Run(state, *cfg, true);
}
BENCHMARK(BM_ControlPlaneRequests)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

// A fresh transport per request: connection set-up with the TLS handshake,
// what each client of a run pays once.
void BM_ControlPlaneNewConnection(benchmark::State& state) {
  const char* dir = std::getenv("QUILLON_CONTROLPLANE_DIR");
  if (dir == nullptr) {
    state.SkipWithError("QUILLON_CONTROLPLANE_DIR is not set");
    return;
  }
  auto cfg = kube::LoadKubeconfigFile(std::string(dir) + "/kubeconfig");
  if (!cfg) {
    state.SkipWithError(cfg.error().Message().c_str());
    return;
  }
  kube::Request request;
  request.path = "/version";
  for (auto _ : state) {
    auto t = kube::NewHttpTransport(*cfg);
    auto r = (*t)->Do(request);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
  }
}
BENCHMARK(BM_ControlPlaneNewConnection)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
