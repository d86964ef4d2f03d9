// Manifest rendering and decoding throughput: 1,000 templated objects
// (about 160 KB) rendered and decoded per iteration, as the workload does
// for one extension; and the worst cases of operations::kManifestLimits,
// objects texts written to take as much memory or time as the bounds let
// them, next to the largest benign text an Extension can hold.
//
// QUILLON_RENDER_BENCH_DUMP=FILE writes the input to FILE and exits (the
// Go comparison in render_compare.sh runs the same text).
// QUILLON_RENDER_BENCH_RSS=1 renders once and prints the growth of the
// peak resident set over the process baseline, then exits.
// QUILLON_RENDER_BENCH_RSS=CASE does the same for one case (below; "list"
// names them), with the CPU time and how the rendering ended. Peak memory
// is per process: run one case per process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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

// The most text spec.objects can hold: an object is stored whole in etcd,
// which takes requests of up to 1.5 MiB.
constexpr size_t kMaxObjectsText = 1536 * 1024;

std::string Repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Benign: the objects of MakeObjects, as many as fit in kMaxObjectsText.
std::string LargestBenign() {
  std::string text = MakeObjects(9000);
  size_t cut = text.rfind("---\n", kMaxObjectsText);
  text.resize(cut);
  return text;
}

// Five lines that render 100 MB.
std::string RangeBomb() {
  return "{{range 1000}}{{range 1000}}{{range 10}}0123456789{{end}}{{end}}{{end}}";
}

// A template that calls itself, last: Go stops it at a depth of 100,000.
std::string TemplateRecursion() {
  return R"({{define "a"}}{{template "a" .}}{{end}}{{template "a" .}})";
}

// The same inside control structures: every call holds its callers' frames.
std::string NestedRecursion() {
  return R"({{define "a"}}{{if 1}}{{with 1}}{{range 1}}{{if 1}}{{with 1}}{{range 1}})"
         R"({{if 1}}{{with 1}}{{template "a" .}}{{end}}{{end}}{{end}}{{end}}{{end}}{{end}})"
         R"({{end}}{{end}}{{end}}{{template "a" .}})";
}

// Text doubled in a variable, never written: 16 bytes times 2^24 (256 MiB).
std::string FunctionDoubling() {
  return R"({{$s := "0123456789abcdef"}}{{range 24}}{{$s = printf "%s%s" $s $s}}{{end}})";
}

// 1.5 MiB of nested parentheses: two parse nodes per byte.
std::string ParseBomb() {
  const std::string unit =
      "{{if " + std::string(200, '(') + "0" + std::string(200, ')') + "}}{{end}}";
  return Repeat(unit, kMaxObjectsText / unit.size());
}

// Two million bytes of empty flow mappings, the most memory per byte of
// YAML without aliases (about 29 bytes each).
std::string DecodeBomb() { return "kind: A\nx: [{{range 666000}}{},{{end}}{}]\n"; }

// 1.5 MiB of small documents, each expanding a list of 1,000 items 60
// times through aliases (the reader's alias bounds are per document).
std::string AliasDocuments() {
  std::string unit = "kind: A\na: &a [0";
  for (int i = 1; i < 1000; ++i) unit += ",0";
  unit += "]\nb: [*a";
  for (int i = 1; i < 60; ++i) unit += ",*a";
  unit += "]\n---\n";
  return Repeat(unit, kMaxObjectsText / unit.size());
}

// A loop that writes nothing, 10^12 times.
std::string EmptyLoop() { return "{{range 1000000000000}}{{end}}"; }

// Every bound of execution near its edge at once: parse nodes, text held
// in a variable, written output, then calls nested until the stack bound.
std::string Combined() {
  std::string text =
      R"({{define "deep"}}{{if 1}}{{template "deep" .}}{{end}}{{end}})"
      R"({{$s := "0123456789abcdef"}}{{range 16}}{{$s = printf "%s%s" $s $s}}{{end}})"
      R"({{range 2000}}{{range 100}}0123456789{{end}}{{end}})"
      R"({{template "deep" .}})";
  // 6 nodes each (with the {{end}}), to 97,800 nodes.
  return text + Repeat("{{if 0}}{{end}}", 16300);
}

struct WorstCase {
  const char* name;
  std::string (*make)();
};

const WorstCase kCases[] = {
    {"benign-1.5MiB", LargestBenign},
    {"range-bomb", RangeBomb},
    {"template-recursion", TemplateRecursion},
    {"nested-recursion", NestedRecursion},
    {"function-doubling", FunctionDoubling},
    {"parse-bomb", ParseBomb},
    {"decode-bomb", DecodeBomb},
    {"alias-documents", AliasDocuments},
    {"empty-loop", EmptyLoop},
    {"combined", Combined},
};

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

// Time to render (or refuse) each worst case.
void BM_WorstCase(benchmark::State& state) {
  const WorstCase& c = kCases[state.range(0)];
  const std::string text = c.make();
  for (auto _ : state) {
    auto objects = operations::getKubernetesObjectsFromString(text, "", "team-a");
    benchmark::DoNotOptimize(objects);
  }
  state.SetLabel(c.name);
}
BENCHMARK(BM_WorstCase)
    ->DenseRange(0, std::size(kCases) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

long MaxRssKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double CpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// QUILLON_RENDER_BENCH_RSS=CASE.
int MeasureCase(std::string_view name) {
  for (const WorstCase& c : kCases) {
    if (name == "list") std::printf("%s\n", c.name);
  }
  if (name == "list") return 0;
  for (const WorstCase& c : kCases) {
    if (name != c.name) continue;
    const std::string text = c.make();
    long before = MaxRssKiB();
    double cpu = CpuSeconds();
    auto objects = operations::getKubernetesObjectsFromString(text, "", "team-a");
    cpu = CpuSeconds() - cpu;
    long after = MaxRssKiB();
    std::string outcome = objects ? "objects=" + std::to_string(objects->size())
                                  : "error=\"" + objects.error().Message().substr(0, 200) + "\"";
    std::printf("case=%s input_bytes=%zu peak_rss_growth_kib=%ld baseline_kib=%ld cpu_s=%.2f %s\n",
                c.name, text.size(), after - before, before, cpu, outcome.c_str());
    return 0;
  }
  std::fprintf(stderr, "render_bench: no case %.*s\n", static_cast<int>(name.size()), name.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* dump = std::getenv("QUILLON_RENDER_BENCH_DUMP")) {
    FILE* f = std::fopen(dump, "wb");
    if (f == nullptr) return 1;
    std::fwrite(Input().data(), 1, Input().size(), f);
    return std::fclose(f) == 0 ? 0 : 1;
  }
  if (const char* rss = std::getenv("QUILLON_RENDER_BENCH_RSS");
      rss != nullptr && std::strcmp(rss, "1") != 0) {
    return MeasureCase(rss);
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
