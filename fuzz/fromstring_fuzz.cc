// Decodes arbitrary bytes as a manifest stream with FromString: a list of
// objects that each have a kind, or an error; never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "operations/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto objects = operations::FromString(text);
  if (!objects) return 0;
  for (const auto& obj : *objects) {
    if (!obj.Object().is_object() || obj.GetKind().empty()) std::abort();
    (void)obj.Object().dump();
  }
  return 0;
}
