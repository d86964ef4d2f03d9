// Throughput of the canonical encoder, the parser and the merge patches on
// an object of about 1 MB shaped like a list of Kubernetes objects.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.h"
#include "json/merge_patch.h"

namespace {

// Times encoding, parsing, diffing and merging on a generated list of Deployments. MakeObject is
// deterministic: the same item count and variant give the same value, so variants 0 and 1 serve as
// the before and after of a change. The inputs are built ahead of each timed loop, which leaves
// only the JSON operation inside it.
json::Json MakeObject(int items, int variant) {
  json::Json list = json::Json::array();
  for (int i = 0; i < items; ++i) {
    std::string n = std::to_string(i);
    // A brace list made up only of pairs that start with a string becomes an object in nlohmann's
    // library. The lists that must stay arrays are therefore spelled with json::Json::array.
    json::Json item = {
        {"apiVersion", "apps/v1"},
        {"kind", "Deployment"},
        {"metadata",
         {{"name", "app-" + n},
          {"namespace", "team-" + std::to_string(i % 7)},
          {"labels", {{"app", "app-" + n}, {"tier", "web"}, {"rev", variant}}},
          {"annotations", {{"note", "<generated> & checked \u00e9 " + n}}}}},
        {"spec",
         {{"replicas", 3},
          {"ratio", 0.25 * i},
          {"template",
           {{"spec",
             {{"containers",
               json::Json::array(
                   {{{"name", "main"},
                     {"image", "registry.example/app:" + std::to_string(variant)},
                     {"args", json::Json::array({"--port=8080", "--verbose"})},
                     {"env", json::Json::array({{{"name", "A"}, {"value", n}}})}}})}}}}}}},
    };
    // Variant 1 drops the note from items 0, 10, 20 and so on, 250 of 2,500, so a diff meets
    // removed keys as well as the changed rev and image values.
    if (variant == 1 && i % 10 == 0) item["metadata"]["annotations"].erase("note");
    list.push_back(std::move(item));
  }
  return json::Json{{"items", std::move(list)}};
}

constexpr int kItems = 2500;  // about 1 MB encoded

void BM_Marshal(benchmark::State& state) {
  json::Json obj = MakeObject(kItems, 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::Marshal(obj);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // The object does not change between passes, so the size of the last output stands for each of
  // them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Marshal)->Unit(benchmark::kMillisecond);

// nlohmann's own compact dump, for comparison.
void BM_NlohmannDump(benchmark::State& state) {
  json::Json obj = MakeObject(kItems, 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = obj.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  // The parser reads the canonical encoder's own output, so a change in Marshal can also shift
  // this figure.
  std::string text = json::Marshal(MakeObject(kItems, 0));
  for (auto _ : state) {
    auto v = json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_CreateMergePatch(benchmark::State& state) {
  json::Json a = MakeObject(kItems, 0);
  // Both sides hold their items in an array, and a JSON merge patch replaces arrays whole, so the
  // patch carries the complete new list rather than single fields.
  json::Json b = MakeObject(kItems, 1);
  for (auto _ : state) {
    auto p = json::CreateMergePatch(a, b);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_CreateMergePatch)->Unit(benchmark::kMillisecond);

void BM_MergePatch(benchmark::State& state) {
  json::Json a = MakeObject(kItems, 0);
  // The patch is computed once here; only its application is timed.
  json::Json patch = *json::CreateMergePatch(a, MakeObject(kItems, 1));
  for (auto _ : state) {
    auto p = json::MergePatch(a, patch);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_MergePatch)->Unit(benchmark::kMillisecond);

// The whole apply computation on text: three parses, two diffs, merge,
// encoding of the patch.
void BM_ThreeWayJSONMergePatch(benchmark::State& state) {
  std::string original = json::Marshal(MakeObject(kItems, 0));
  std::string modified = json::Marshal(MakeObject(kItems, 1));
  json::Json live = MakeObject(kItems, 0);
  // A field that is in neither original nor modified, so the current text differs from both, as a
  // live object with a server-written status does.
  live["status"] = {{"observedGeneration", 4}};
  std::string current = json::Marshal(live);
  for (auto _ : state) {
    auto p = json::CreateThreeWayJSONMergePatch(original, modified, current);
    benchmark::DoNotOptimize(p);
  }
  // Counts the three input texts; the size of the resulting patch is left out.
  state.SetBytesProcessed(static_cast<int64_t>(
      state.iterations() * (original.size() + modified.size() + current.size())));
}
BENCHMARK(BM_ThreeWayJSONMergePatch)->Unit(benchmark::kMillisecond);

}  // namespace
