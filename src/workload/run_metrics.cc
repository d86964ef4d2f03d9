/*
 * Turns a listing of extensions into the tallies of where they stand, and object reports into
 * running totals. The extension tally starts from a table of zeros and then makes one pass over
 * the list, adding each owned extension to one state, one health and one readiness bucket. The
 * zeros and the increments take their state and health keys from the same naming functions, so a
 * renamed value stays in one series. Object totals accumulate report by report and share nothing
 * with the extension tally.
 */
#include "workload/run_metrics.h"

#include "workload/extension_conditions.h"
#include "workload/extension_handler.h"
#include "workload/extension_requests.h"

namespace workload {

std::string HealthName(api::ExtensionHealth health) {
  switch (health) {
    case api::EXTN_HEALTH_UNKNOWN:
      return "Unknown";
    case api::EXTN_HEALTH_HEALTHY:
      return "Healthy";
    case api::EXTN_HEALTH_UNHEALTHY:
      return "Unhealthy";
  }
  return "Health" + std::to_string(static_cast<int32_t>(health));
}

namespace {

// The condition of that type, null when there is none.
const api::StandardCondition* FindCondition(const api::ExtensionStatus& status,
                                            std::string_view type) {
  for (const api::StandardCondition& c : status.Conditions) {
    if (c.Type == type) return &c;
  }
  return nullptr;
}

// The status of the condition of that type, "Unknown" when there is none.
std::string ConditionStatus(const api::ExtensionStatus& status, std::string_view type) {
  const api::StandardCondition* c = FindCondition(status, type);
  // A condition present with an empty status also reads "Unknown", which keeps an empty key out of
  // by_ready.
  return c == nullptr || c->Status.empty() ? "Unknown" : c->Status;
}

ExtensionCounts ZeroCounts() {
  ExtensionCounts counts;
  for (api::ExtensionState s :
       {api::EXTN_STATE_UNSPECIFIED, api::EXTN_STATE_ROLLING_BACK, api::EXTN_STATE_ROLLED_BACK,
        api::EXTN_STATE_PROCESSING, api::EXTN_STATE_PROCESSED, api::EXTN_STATE_FAILED,
        api::EXTN_STATE_PENDING, api::EXTN_STATE_OUT_OF_SYNC}) {
    counts.by_state[StateReason(s)] = 0;
  }
  for (api::ExtensionHealth h :
       {api::EXTN_HEALTH_UNKNOWN, api::EXTN_HEALTH_HEALTHY, api::EXTN_HEALTH_UNHEALTHY}) {
    counts.by_health[HealthName(h)] = 0;
  }
  for (const char* s : {"True", "False", "Unknown"}) counts.by_ready[s] = 0;
  return counts;
}

}  // namespace

ExtensionCounts CountExtensions(const api::ExtensionList& list) {
  ExtensionCounts counts = ZeroCounts();
  for (const api::Extension& e : list.items) {
    auto owned = IsLifeCycleOwnerQuillon(&e);
    // An ownership check that yields no value skips the extension, just as a plain "not owned"
    // does.
    if (!owned || !*owned) continue;
    ++counts.by_state[StateReason(e.Status.State)];
    // A value not seeded with zero gets its key here: health code 7 would add "Health7" at 1.
    ++counts.by_health[HealthName(e.Status.Health)];
    ++counts.by_ready[ConditionStatus(e.Status, kConditionReady)];
    // Without a Stalled condition the status reads "Unknown", so the extension is not counted.
    // Stalled and held are independent: one extension can raise both.
    if (ConditionStatus(e.Status, kConditionStalled) == "True") ++counts.stalled;
    // Held: the status stage said so in Ready's reason when it last stepped.
    if (const api::StandardCondition* ready = FindCondition(e.Status, kConditionReady);
        ready != nullptr && ready->Reason == kReasonRejectedVersionHeld) {
      ++counts.held;
    }
  }
  return counts;
}

void ObjectCounts::Count(const operations::ObjectReport& report) {
  switch (report.action) {
    case operations::ObjectAction::kCreated:
      ++applied;
      break;
    case operations::ObjectAction::kApplied:
      // A refused patch left the object as it was: not applied.
      if (report.refused.empty()) {
        // The report's changed flag is not consulted, so an apply that altered nothing counts too.
        ++applied;
      } else {
        ++refused;
      }
      break;
    case operations::ObjectAction::kDeleted:
      ++pruned;
      break;
    // Other actions leave all three totals as they are.
    default:
      break;
  }
}

}  // namespace workload
