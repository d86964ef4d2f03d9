// The memory that decoded values take, as both readers count it against a
// DecodeBudget (yaml.h). The figures model nlohmann::json on a 64-bit C++
// library with glibc's allocator (16-byte chunks with an 8-byte header): a
// value is a 16-byte slot in its parent, and what it points at is counted
// here. The model runs a little above what the process takes (0.7 to 1.0
// of it, measured): decoding a typical manifest counts about 11 bytes per
// byte of YAML, lists of empty collections up to 37.
#ifndef QUILLON_YAML_COST_H_
#define QUILLON_YAML_COST_H_

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace yaml {

class DecodeBudget;

namespace internal {

// A std::map of members; a std::vector of elements.
inline constexpr uint64_t kObjectCost = 64;
inline constexpr uint64_t kArrayCost = 32;
// A member: the map node with its key and the value's slot (keys of more
// than 15 bytes add their text, see TextCost).
inline constexpr uint64_t kMemberCost = 96;
// An element: its 16-byte slot, three times over: when a vector of n
// elements grows, the old buffer and the new one of twice its size are
// both held (a list of a million elements takes 48 MB for a moment).
inline constexpr uint64_t kElementCost = 48;

// The text of a key or a string on the heap (short texts fit in place).
inline uint64_t TextCost(size_t n) { return n > 15 ? (n + 1 + 8 + 15) / 16 * 16 : 0; }
// What a value's slot points at, without its members or elements.
uint64_t ValueCost(const nlohmann::json& v);

// Holds one decode to a budget: counts what the decode builds from where the
// budget stood when it began, and adds it to the budget once the decode is
// taken (a decode that is given up or started again counts nothing).
class Meter {
 public:
  explicit Meter(DecodeBudget* budget);  // nullptr: no bound
  // Counts `bytes`; false (and from then on over()) past the budget.
  bool Charge(uint64_t bytes);
  bool over() const { return over_; }
  void Reset();
  void Commit();
  // "yaml: decoded documents exceed the memory limit of N bytes".
  base::Error Exceeded() const;

 private:
  DecodeBudget* budget_;
  uint64_t used_ = 0;
  bool over_ = false;
};

}  // namespace internal
}  // namespace yaml

#endif  // QUILLON_YAML_COST_H_
