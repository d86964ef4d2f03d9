// The standard conditions of an Extension's status, derived from the state
// machine's state and health, so that tools that read conditions (kubectl
// wait, kstatus readers, health checks of continuous-delivery tools) can
// follow an extension without knowing its codes:
//
//   Ready        True when processed or rolled back, and healthy
//   Progressing  True while processing or rolling back
//   Reconciling  the same as Progressing, under the name kstatus reads
//   Stalled      True when failed, or when the last judged health is unhealthy
//
// Every condition of a step carries the same reason (the state, or for a
// finished state that is not healthy, the health, in CamelCase) and message.
// Conditions of other types, written by others, are kept as they are.
#ifndef QUILLON_WORKLOAD_EXTENSION_CONDITIONS_H_
#define QUILLON_WORKLOAD_EXTENSION_CONDITIONS_H_

#include <string>
#include <string_view>

#include "api/extension.h"
#include "base/clock.h"

namespace workload {

inline constexpr std::string_view kConditionReady = "Ready";
inline constexpr std::string_view kConditionProgressing = "Progressing";
inline constexpr std::string_view kConditionReconciling = "Reconciling";
inline constexpr std::string_view kConditionStalled = "Stalled";

// The state in CamelCase ("RollingBack", "Processed", ...); a code outside
// the enumeration gives "State<code>".
std::string StateReason(api::ExtensionState state);

// The reason and message of the status as it stands.
struct StatusSummary {
  std::string reason;
  std::string message;
};
StatusSummary SummarizeStatus(const api::Extension& extension);

// Lays the four conditions and status.observedGeneration (the generation of
// the extension as read) over the status in memory. A condition's
// lastTransitionTime becomes `now` when it is new or its status changes, and
// stays otherwise.
void SetStandardConditions(api::Extension& extension, base::Time now);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_EXTENSION_CONDITIONS_H_
