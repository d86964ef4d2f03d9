// Reads arbitrary bytes as a YAML stream. Whatever the input, the reader
// must return a value or an error (no crash, no unbounded growth), and
// every value it returns must be writable as JSON (valid UTF-8 text).
// Where the quick reader takes an input, the full reader must give the
// same value, with the same number types.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "yaml/fast.h"
#include "yaml/yaml.h"

namespace {

bool Same(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) return a.is_number_float() == b.is_number_float() && a == b;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !Same(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto docs = yaml::ToJsonAll(text)) {
    for (const auto& doc : *docs) (void)doc.dump();
  }
  if (auto quick = yaml::FastToJson(text)) {
    auto full = yaml::LibyamlToJson(text);
    if (!full || !Same(*quick, *full)) {
      std::fprintf(stderr, "quick: %s\nfull:  %s\n", quick->dump().c_str(),
                   full ? full->dump().c_str() : full.error().Message().c_str());
      std::abort();
    }
  }
  if (auto doc = yaml::ToJson(text)) (void)doc->dump();
  return 0;
}
