/*
 * Prices decoded values and totals what one decode has built. Charges gather in the meter alone:
 * the shared budget is only read along the way and is changed by Commit, so Reset can drop a
 * decode without undoing anything in the budget.
 */
#include "yaml/cost.h"

#include <string>

#include "yaml/yaml.h"

namespace yaml::internal {

uint64_t ValueCost(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      // The std::string object itself is a heap chunk of 48 bytes.
      return 48 + TextCost(v.get_ref<const std::string&>().size());
    case nlohmann::json::value_t::object:
      return kObjectCost;
    case nlohmann::json::value_t::array:
      return kArrayCost;
    default:
      return 0;
  }
}

Meter::Meter(DecodeBudget* budget) : budget_(budget) {}

bool Meter::Charge(uint64_t bytes) {
  used_ += bytes;
  // Compares the whole total, since earlier charges have not reached the budget yet.
  if (budget_ != nullptr && used_ > budget_->remaining()) over_ = true;
  return !over_;
}

void Meter::Reset() {
  used_ = 0;
  over_ = false;
}

void Meter::Commit() {
  if (budget_ != nullptr) budget_->Charge(used_);
  Reset();
}

base::Error Meter::Exceeded() const {
  return base::Error("yaml: decoded documents exceed the memory limit of " +
                     std::to_string(budget_ != nullptr ? budget_->limit() : 0) + " bytes");
}

}  // namespace yaml::internal
