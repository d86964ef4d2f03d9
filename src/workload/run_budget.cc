#include "workload/run_budget.h"

#include <algorithm>
#include <chrono>

#include "base/duration.h"

namespace workload {

namespace {

// Durations in log text to the millisecond.
base::Duration Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

base::Result<std::optional<base::Duration>> RunDeadlineSetting(const char* value) {
  if (value == nullptr || *value == '\0') return std::optional<base::Duration>();
  auto parsed = base::ParseDuration(value);
  if (!parsed) return base::Fail(parsed.error());
  if (*parsed <= base::Duration::zero()) {
    return base::Fail("the run deadline must be positive, not " + std::string(value));
  }
  return std::optional<base::Duration>(*parsed);
}

base::Duration RunBudget::Elapsed() const {
  if (!Bounded()) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(clock_->Now() - start_);
}

bool RunBudget::Spent(double share) const {
  return Elapsed() >= std::chrono::duration_cast<base::Duration>(budget_ * share);
}

bool RunBudget::Admits(StageShares shares, bool urgent) const {
  if (!Bounded()) return true;
  if (Spent(shares.urgent)) return false;
  return urgent || !Spent(shares.all);
}

Admission StageAdmission(const RunBudget* budget, StageShares shares,
                         bool (*urgent)(const api::Extension&)) {
  if (budget == nullptr || !budget->Bounded()) return nullptr;
  return [budget, shares, urgent](const api::Extension& extension) {
    return budget->Admits(shares, urgent(extension));
  };
}

bool NeedsDeploy(const api::Extension& extension) {
  return extension.GetGeneration() != extension.Status.ObservedGeneration;
}

bool StatusOnItsWay(const api::Extension& extension) {
  switch (extension.Status.State) {
    case api::EXTN_STATE_UNSPECIFIED:
    case api::EXTN_STATE_ROLLING_BACK:
    case api::EXTN_STATE_PROCESSING:
    case api::EXTN_STATE_OUT_OF_SYNC:
      return true;
    default:
      return extension.Status.Version != extension.Spec.Version;
  }
}

void LogLeft(const logging::Logger& log, std::string_view stage, const RunBudget& budget,
             const std::vector<std::string>& left) {
  if (left.empty()) return;
  std::string message = "run deadline near: the " + std::string(stage) + " left " +
                        std::to_string(left.size()) +
                        (left.size() == 1 ? " extension" : " extensions") + " for the next run (" +
                        base::FormatDuration(Millis(budget.Elapsed())) + " of the " +
                        base::FormatDuration(budget.Budget()) + " budget spent): ";
  const size_t named = std::min(left.size(), kLeftNamed);
  for (size_t i = 0; i < named; ++i) message += (i == 0 ? "" : ", ") + left[i];
  if (left.size() > named) message += " and " + std::to_string(left.size() - named) + " more";
  log.Warn(message);
}

}  // namespace workload
