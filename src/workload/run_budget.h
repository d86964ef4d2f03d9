// The time a run may take. The CronJob's Job ends a run at its
// activeDeadlineSeconds whatever it is doing; in a namespace too large for
// one run, that would fall every minute in the extension stage, and the
// status stage, which advances every extension's state, would never run.
// With a budget the run paces itself instead: each stage stops starting
// extensions once its share of the budget is spent, keeps what is on its way
// before the extensions that are merely kept as they are, and says which it
// left for the next run. Without one (the setting unset), nothing is left:
// the stages work as they always have.
//
// The shares, from the run's start:
//
//   extension stage  until half the budget: every owned extension, in list
//                    order; until three quarters: only those whose desired
//                    state (metadata.generation) has not been deployed yet
//                    (status.observedGeneration differs), in list order; then
//                    none
//   status stage     until nine tenths: every owned extension, in list
//                    order; until the whole budget: only those on their way
//                    (a state other than processed, failed and rolled back,
//                    or a status.version that differs from spec.version); then
//                    none
//
// So a namespace that fits is handled exactly as without a budget, while in
// one that does not, the extensions at the end of the list are not starved:
// a new or changed extension is deployed in the first run that reaches the
// second share, whatever its place in the list, and the status stage keeps a
// quarter of the budget. What an oversized namespace gives up is the
// re-application of unchanged extensions at the end of the list (drift
// there is put back only once the namespace fits again) and the health
// re-evaluation of settled extensions there.
//
// Thread safety: read-only after construction; the clock must outlive it.
#ifndef QUILLON_WORKLOAD_RUN_BUDGET_H_
#define QUILLON_WORKLOAD_RUN_BUDGET_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/extension.h"
#include "base/clock.h"
#include "base/error.h"
#include "log/logger.h"

namespace workload {

// The environment variable that sets the budget: a duration as Go writes it
// ("40s", "1m"). Unset or empty: no budget.
inline constexpr char kRunDeadlineEnv[] = "QUILLON_RUN_DEADLINE";

// The budget the variable's value (null when unset) sets: none for an unset
// or empty value, an error for text that is not a positive duration.
[[nodiscard]] base::Result<std::optional<base::Duration>> RunDeadlineSetting(const char* value);

// Where a stage stops taking every extension (`all`) and stops taking any
// (`urgent`), as shares of the budget.
struct StageShares {
  double all;
  double urgent;
};
inline constexpr StageShares kExtensionStageShares{0.5, 0.75};
inline constexpr StageShares kStatusStageShares{0.9, 1.0};

class RunBudget {
 public:
  // No budget: every extension is taken.
  RunBudget() = default;
  // `budget` from `start`, read on `clock`.
  RunBudget(const base::Clock& clock, base::Time start, base::Duration budget)
      : clock_(&clock), start_(start), budget_(budget) {}

  [[nodiscard]] bool Bounded() const { return clock_ != nullptr; }
  [[nodiscard]] base::Duration Budget() const { return budget_; }
  [[nodiscard]] base::Duration Elapsed() const;
  // Whether a stage with these shares still starts an extension now, given
  // whether the extension is urgent for that stage.
  [[nodiscard]] bool Admits(StageShares shares, bool urgent) const;

 private:
  [[nodiscard]] bool Spent(double share) const;

  const base::Clock* clock_ = nullptr;
  base::Time start_{};
  base::Duration budget_{};
};

// Whether a stage's walk still starts an extension (asked before each owned
// one, in list order); empty: every one.
using Admission = std::function<bool(const api::Extension&)>;

// The admission of a stage with these shares under `budget`: empty without
// a bounded budget. `urgent` says which extensions keep their place once the
// stage's first share is spent. The budget must outlive the admission.
[[nodiscard]] Admission StageAdmission(const RunBudget* budget, StageShares shares,
                                       bool (*urgent)(const api::Extension&));

// Urgent for the extension stage: its desired state has not been deployed
// (metadata.generation differs from status.observedGeneration, which the
// status stage records once the extension stage has worked on it).
[[nodiscard]] bool NeedsDeploy(const api::Extension& extension);
// Urgent for the status stage: a state other than processed, failed and
// rolled back, or a status.version that differs from spec.version (the step
// then moves the state on, rather than only judging health again).
[[nodiscard]] bool StatusOnItsWay(const api::Extension& extension);

// Logs at warning that a stage left these extensions for the next run
// because the run's deadline was near, as "run deadline near: the <stage>
// left <n> extension(s) for the next run (<spent> of the <budget> budget
// spent): <names>", at most kLeftNamed names, then "and <k> more". Nothing
// when none were left.
void LogLeft(const logging::Logger& log, std::string_view stage, const RunBudget& budget,
             const std::vector<std::string>& left);
inline constexpr size_t kLeftNamed = 50;

}  // namespace workload

#endif  // QUILLON_WORKLOAD_RUN_BUDGET_H_
