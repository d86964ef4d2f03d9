// Template rendering throughput: 1,000 manifest objects (~160 KB of output)
// with the actions extension manifests use. bench/go/gotmpl renders the same
// text with Go's text/template for comparison.
#include <benchmark/benchmark.h>

#include <string>

#include "gotmpl/template.h"

namespace {

// Measures the template engine on a generated text of ConfigMap documents, once with parsing in
// the loop and once with execution alone, so the difference between the two is the cost of
// parsing. Both benchmarks take the object count from their Arg and render the same text with the
// same record.
std::string ManifestText(int objects) {
  std::string text;
  for (int i = 0; i < objects; ++i) {
    text += "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm-" + std::to_string(i) +
            "\n  namespace: {{ .Namespace }}\ndata:\n"
            "  image: {{ printf \"%s/app:%s\" .ImageRegistry \"1.2\" }}\n"
            "{{- if eq .Namespace \"prod\" }}\n  replicas: \"3\"\n{{- end }}\n";
  }
  return text;
}

// Namespace is "prod", so the eq test in the text holds and each object also renders its replicas
// line. Another value would shorten the output.
gotmpl::Value Record() {
  return gotmpl::StructValue("main.extensionMetaData",
                             {{"ImageRegistry", gotmpl::StringValue("registry.example.com")},
                              {"Namespace", gotmpl::StringValue("prod")}});
}

void BM_ParseAndExecute(benchmark::State& state) {
  const std::string text = ManifestText(static_cast<int>(state.range(0)));
  const gotmpl::Value data = Record();
  size_t bytes = 0;
  for (auto _ : state) {
    auto t = gotmpl::Template::Parse("extension", text);
    auto out = t->Execute(data);
    // Adds up rendered output, so the throughput is in bytes written, not bytes of template text.
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseAndExecute)->Arg(1000);

void BM_Execute(benchmark::State& state) {
  const std::string text = ManifestText(static_cast<int>(state.range(0)));
  const gotmpl::Value data = Record();
  // Parsed once, outside the loop; each pass executes the same template again.
  auto t = gotmpl::Template::Parse("extension", text);
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = t->Execute(data);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Execute)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
