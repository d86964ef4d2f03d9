// Manifest rendering and decoding throughput: 1,000 templated objects
// (about 160 KB) rendered and decoded per iteration, as the workload does
// for one extension.
//
// QUILLON_RENDER_BENCH_DUMP=FILE writes the input to FILE and exits (the
// Go comparison in render_compare.sh runs the same text).
// QUILLON_RENDER_BENCH_RSS=1 renders once and prints the growth of the
// peak resident set over the process baseline, then exits.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "operations/manifest.h"
#include "yaml/yaml.h"

namespace {

std::string MakeObjects(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    if (i > 0) out += "---\n";
    switch (i % 3) {
      case 0:
        out += "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: app-" + n +
               "\n  namespace: {{ .Namespace }}\nspec:\n  replicas: 2\n  template:\n"
               "    spec:\n      containers:\n      - image: {{ .ImageRegistry }}/app:" +
               n + "\n";
        break;
      case 1:
        out += "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cfg-" + n +
               "\n  namespace: {{ .Namespace }}\n  labels: {app: a" + n +
               ", tier: web}\ndata:\n  enabled: \"on\"\n  level: debug\n";
        break;
      default:
        out += "apiVersion: v1\nkind: Service\nmetadata:\n  name: svc-" + n +
               "\n  namespace: {{ .Namespace }}\nspec:\n  ports:\n  - port: 80\n"
               "    targetPort: 8080\n  selector: {app: a" +
               n + "}\n";
        break;
    }
  }
  return out;
}

const std::string& Input() {
  static const std::string text = MakeObjects(1000);
  return text;
}

void BM_RenderAndDecode(benchmark::State& state) {
  const std::string& text = Input();
  for (auto _ : state) {
    auto objects = operations::getKubernetesObjectsFromString(text, "", "team-a");
    if (!objects || objects->size() != 1000) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(objects);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_RenderAndDecode)->Unit(benchmark::kMillisecond);

void BM_DecodeOnly(benchmark::State& state) {
  // The rendered text, as FromString sees it.
  std::string text = Input();
  for (size_t pos; (pos = text.find("{{ .Namespace }}")) != std::string::npos;)
    text.replace(pos, 16, "team-a");
  for (size_t pos; (pos = text.find("{{ .ImageRegistry }}")) != std::string::npos;) {
    text.replace(pos, 20, "registry.quillon.dev");
  }
  for (auto _ : state) {
    auto objects = operations::FromString(text);
    benchmark::DoNotOptimize(objects);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

void BM_YamlToJson(benchmark::State& state) {
  std::string doc = "items:\n";
  for (int i = 0; i < 2000; ++i) {
    doc += "- {name: item-" + std::to_string(i) + ", port: 8080, enabled: yes, ratio: 0.5}\n";
  }
  for (auto _ : state) {
    auto json = yaml::ToJson(doc);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * doc.size());
}
BENCHMARK(BM_YamlToJson)->Unit(benchmark::kMillisecond);

long MaxRssKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* dump = std::getenv("QUILLON_RENDER_BENCH_DUMP")) {
    FILE* f = std::fopen(dump, "wb");
    if (f == nullptr) return 1;
    std::fwrite(Input().data(), 1, Input().size(), f);
    return std::fclose(f) == 0 ? 0 : 1;
  }
  if (std::getenv("QUILLON_RENDER_BENCH_RSS") != nullptr) {
    const std::string& text = Input();
    long before = MaxRssKiB();
    auto objects = operations::getKubernetesObjectsFromString(text, "", "team-a");
    long after = MaxRssKiB();
    if (!objects) return 1;
    std::printf("input_bytes=%zu objects=%zu peak_rss_growth_kib=%ld baseline_kib=%ld\n",
                text.size(), objects->size(), after - before, before);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
