/*
 * Decides, extension by extension, whether a stage may start another one before its share of the
 * run's deadline is used up. A pacer learns beforehand which positions in the walk are urgent,
 * then compares the time spent, plus the mean time per admitted extension, with the stage's end.
 * Non-urgent work gives way when the urgent work behind it would no longer fit. What was not
 * admitted is named in a log warning and an event message. Without a deadline no pacing takes
 * place.
 */
#include "workload/run_budget.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/duration.h"

namespace workload {

namespace {

// Durations in log text to the millisecond.
base::Duration Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

base::Result<std::optional<base::Duration>> RunDeadlineSetting(const char* value) {
  // Unset and empty both mean no budget, whereas "0s" is an error.
  if (value == nullptr || *value == '\0') return std::optional<base::Duration>();
  auto parsed = base::ParseDuration(value);
  if (!parsed) return base::Fail(parsed.error());
  if (*parsed <= base::Duration::zero()) {
    return base::Fail("the run deadline must be positive, not " + std::string(value));
  }
  return std::optional<base::Duration>(*parsed);
}

base::Duration RunBudget::Elapsed() const {
  // An unbounded budget does not read its clock.
  if (!Bounded()) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(clock_->Now() - start_);
}

// Counted from the run's start, like Elapsed: with a budget of 10 minutes, a share of 0.8 ends 8
// minutes into the run, not 8 minutes into the stage.
base::Duration RunBudget::Until(double share) const {
  return std::chrono::duration_cast<base::Duration>(budget_ * share);
}

base::Time RunBudget::Now() const { return Bounded() ? clock_->Now() : base::Time(); }

StagePacer::StagePacer(const RunBudget& budget, double end, std::vector<bool> urgent)
    : budget_(budget), end_(end), urgent_(std::move(urgent)), started_(budget.Now()) {
  urgentAfter_.assign(urgent_.size(), 0);
  size_t after = 0;
  // Goes backwards so that each position gets the number of urgent entries strictly after it:
  // urgent flags 0,1,0,1 give 2,1,1,0.
  for (size_t i = urgent_.size(); i-- > 0;) {
    urgentAfter_[i] = after;
    if (urgent_[i]) ++after;
  }
}

bool StagePacer::Admit() {
  // Advances on refusals too, since the position is the sole link to the urgent flags. Admit must
  // therefore be called exactly once per walked extension, in list order.
  const size_t i = next_++;
  if (!budget_.Bounded()) return true;
  const base::Duration elapsed = budget_.Elapsed();
  const base::Duration end = budget_.Until(end_);
  // Past the stage's end even urgent extensions are refused.
  if (elapsed >= end) return false;
  const bool urgent = i < urgent_.size() && urgent_[i];
  // The first one goes ahead without an estimate, as there is no mean yet; this also keeps the
  // division below from dividing by zero.
  bool admit = urgent || admitted_ == 0;
  if (!admit) {
    // The mean time of the extensions started so far, for this one and
    // every urgent one after it.
    const base::Duration pace = (budget_.Now() - started_) / static_cast<int64_t>(admitted_);
    const size_t need = 1 + (i < urgentAfter_.size() ? urgentAfter_[i] : 0);
    // With the end at 480s, 300s elapsed and 4 admitted in the stage's 100s, the pace is 25s. Two
    // urgent ones to come make need 3, and 375s fits; seven make need 8, and 500s does not.
    admit = elapsed + pace * static_cast<int64_t>(need) <= end;
  }
  if (admit) ++admitted_;
  return admit;
}

// Returns an empty Admission when there is no bounded budget, so callers must check it before
// calling.
Admission StageAdmission(const RunBudget* budget, double end, const api::ExtensionList& list,
                         const std::function<bool(const api::Extension&)>& walked,
                         const std::function<bool(const api::Extension&)>& urgent) {
  if (budget == nullptr || !budget->Bounded()) return nullptr;
  std::vector<bool> flags;
  for (const api::Extension& e : list.items) {
    // Flags are kept just for extensions the stage walks, so that their indexes match the pacer's
    // count of calls.
    if (walked(e)) flags.push_back(urgent(e));
  }
  // Shared, so that copies of the returned function advance the same count.
  auto pacer = std::make_shared<StagePacer>(*budget, end, std::move(flags));
  return [pacer](const api::Extension&) { return pacer->Admit(); };
}

// True when the spec's generation has not been observed yet, or when a deploy failure is on record
// and a retry is due.
bool NeedsDeploy(const api::Extension& extension) {
  return extension.GetGeneration() != extension.Status.ObservedGeneration ||
         extension.Status.DeployFailure.has_value();
}

bool StatusOnItsWay(const api::Extension& extension) {
  switch (extension.Status.State) {
    case api::EXTN_STATE_UNSPECIFIED:
    case api::EXTN_STATE_ROLLING_BACK:
    case api::EXTN_STATE_PROCESSING:
    case api::EXTN_STATE_OUT_OF_SYNC:
      return true;
    default:
      // In any other state the extension is still on its way if the version in its status differs
      // from the one its spec asks for.
      return extension.Status.Version != extension.Spec.Version;
  }
}

namespace {

// "a, b and 3 more".
std::string Names(const std::vector<std::string>& left) {
  std::string out;
  const size_t named = std::min(left.size(), kLeftNamed);
  for (size_t i = 0; i < named; ++i) out += (i == 0 ? "" : ", ") + left[i];
  if (left.size() > named) out += " and " + std::to_string(left.size() - named) + " more";
  return out;
}

}  // namespace

// The "; " appears only when both stages left something. Two empty lists would give the bare
// prefix, so callers check for that first.
std::string LeftMessage(const LeftExtensions& left) {
  std::string message = "run deadline near; left for the next run: ";
  if (!left.extensionStage.empty()) message += "extension stage: " + Names(left.extensionStage);
  if (!left.extensionStage.empty() && !left.statusStage.empty()) message += "; ";
  if (!left.statusStage.empty()) message += "status stage: " + Names(left.statusStage);
  return message;
}

void LogLeft(const logging::Logger& log, std::string_view stage, const RunBudget& budget,
             const std::vector<std::string>& left) {
  if (left.empty()) return;
  std::string message = "run deadline near: the " + std::string(stage) + " left " +
                        std::to_string(left.size()) +
                        (left.size() == 1 ? " extension" : " extensions") + " for the next run (" +
                        base::FormatDuration(Millis(budget.Elapsed())) + " of the " +
                        base::FormatDuration(budget.Budget()) + " budget spent): " + Names(left);
  log.Warn(message);
}

}  // namespace workload
