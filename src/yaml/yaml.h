// YAML to JSON, with the YAML 1.1 resolution of plain scalars that the usual
// Go YAML reader applies (booleans such as yes/no/on/off, octal with a
// leading 0, sexagesimal-free integers, .inf/.nan, merge keys, ...).
#ifndef QUILLON_YAML_YAML_H_
#define QUILLON_YAML_YAML_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yaml {

// A bound on the memory that decoded values take, shared by the conversions
// it is handed to: what earlier ones decoded counts against what later ones
// may. Decoded values are counted with a model of their in-memory size
// (yaml/cost.h; about 11 bytes per byte of a typical manifest, up to 37 for
// lists of empty collections, and without end for aliases: a few lines can
// expand to megabytes). Counting happens while the value is built,
// so a conversion stops as soon as it passes the bound, with the error
// "yaml: decoded documents exceed the memory limit of N bytes".
class DecodeBudget {
 public:
  explicit DecodeBudget(uint64_t limit) : limit_(limit) {}
  uint64_t limit() const { return limit_; }
  uint64_t used() const { return used_; }
  uint64_t remaining() const { return used_ < limit_ ? limit_ - used_ : 0; }
  // Counts memory held beside the decoded values (for example the list
  // that gathers them); false once the budget is passed.
  bool Charge(uint64_t bytes) {
    used_ += bytes;
    return used_ <= limit_;
  }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
};

// Converts the first (or only) document of `text` to JSON. An empty document
// gives null.
base::Result<nlohmann::json> ToJson(std::string_view text);
base::Result<nlohmann::json> ToJson(std::string_view text, DecodeBudget& budget);

// Converts every document of a multi-document stream, in order.
base::Result<std::vector<nlohmann::json>> ToJsonAll(std::string_view text);
base::Result<std::vector<nlohmann::json>> ToJsonAll(std::string_view text, DecodeBudget& budget);

}  // namespace yaml

#endif  // QUILLON_YAML_YAML_H_
