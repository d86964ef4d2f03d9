// Reads arbitrary bytes as a YAML stream. Whatever the input, the reader
// must return a value or an error (no crash, no unbounded growth), and
// every value it returns must be writable as JSON (valid UTF-8 text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "yaml/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto docs = yaml::ToJsonAll(text)) {
    for (const auto& doc : *docs) (void)doc.dump();
  }
  if (auto doc = yaml::ToJson(text)) (void)doc->dump();
  return 0;
}
