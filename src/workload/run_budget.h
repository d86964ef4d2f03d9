// The time a run may take. The CronJob's Job ends a run at its
// activeDeadlineSeconds whatever it is doing; in a namespace too large for
// one run, that would fall every minute in the extension stage, and the
// status stage, which advances every extension's state, would never run.
// With a budget the run paces itself instead: each stage must end by its
// share of the budget, and leaves an extension only when, at the pace the
// stage has kept so far, that extension and the urgent ones after it would
// not fit before that end; it says which it left for the next run. Without
// one (the setting unset), nothing is left: the stages work as they always
// have.
//
//   extension stage  ends at three quarters of the budget; urgent: a desired
//                    state (metadata.generation) not deployed yet
//                    (status.observedGeneration differs), or a failed deploy
//                    remembered in status.deployFailure
//   status stage     ends at the whole budget; urgent: a state on its way
//                    (other than processed, failed and rolled back), a
//                    status.version that differs from spec.version, or a
//                    deploy of this run that failed
//
// An urgent extension is started as long as its stage has not ended; any
// other one as long as it and the urgent extensions after it fit at the
// mean time per extension the stage has taken so far (the first one always
// does, nothing being known yet). So a namespace that fits is handled
// exactly as without a budget; in one that does not, new, changed and
// failed extensions anywhere in the list come first, and only the
// re-application (or health re-evaluation) of settled extensions that do
// not fit is left.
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

// Where a stage must have ended, as a share of the budget.
inline constexpr double kExtensionStageEnd = 0.75;
inline constexpr double kStatusStageEnd = 1.0;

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
  // The time from the start to `share` of the budget.
  [[nodiscard]] base::Duration Until(double share) const;
  [[nodiscard]] base::Time Now() const;

 private:
  const base::Clock* clock_ = nullptr;
  base::Time start_{};
  base::Duration budget_{};
};

// Whether a stage's walk still starts an extension (asked before each owned
// one, in list order); empty: every one.
using Admission = std::function<bool(const api::Extension&)>;

// The pace of one stage's walk under a budget. Built when the stage
// starts, with whether each extension the walk will ask about is urgent, in
// walk order; then asked once per extension, in that order.
class StagePacer {
 public:
  StagePacer(const RunBudget& budget, double end, std::vector<bool> urgent);
  // Whether the next extension is started (see the file comment).
  [[nodiscard]] bool Admit();

 private:
  const RunBudget& budget_;
  double end_;
  std::vector<bool> urgent_;
  std::vector<size_t> urgentAfter_;  // urgent ones after each position
  base::Time started_;
  size_t next_ = 0;
  size_t admitted_ = 0;
};

// The admission of a stage that ends at `end` of `budget`, over the
// extensions of `list` that `walked` holds (those the walk asks about, in
// list order): empty without a bounded budget. `urgent` says which keep
// their place. The budget must outlive the admission.
[[nodiscard]] Admission StageAdmission(const RunBudget* budget, double end,
                                       const api::ExtensionList& list,
                                       const std::function<bool(const api::Extension&)>& walked,
                                       const std::function<bool(const api::Extension&)>& urgent);

// Urgent for the extension stage: its desired state has not been deployed
// (metadata.generation differs from status.observedGeneration, which the
// status stage records once the extension stage has worked on it), or a
// failed deploy is remembered (status.deployFailure).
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

// The extensions each stage of a run left for the next one.
struct LeftExtensions {
  std::vector<std::string> extensionStage;
  std::vector<std::string> statusStage;
  [[nodiscard]] bool empty() const { return extensionStage.empty() && statusStage.empty(); }
};

// The reason of the run's Warning event on its CronJob that names the
// extensions left.
inline constexpr std::string_view kReasonExtensionsLeft = "ExtensionsLeft";

// The message of that event: "run deadline near; left for the next run:
// extension stage: <names>; status stage: <names>" (a stage that left none
// not named; at most kLeftNamed names a stage, then "and <k> more"). It
// holds no time, so that a namespace that leaves the same extensions run
// after run keeps one Event object whose count grows.
[[nodiscard]] std::string LeftMessage(const LeftExtensions& left);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_RUN_BUDGET_H_
