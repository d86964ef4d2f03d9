// The standard conditions of an Extension's status, so that tools that read
// conditions (kubectl wait, kstatus readers, health checks of
// continuous-delivery tools) can follow an extension without knowing its
// codes. They are judged from the state machine's state and health after a
// step together with what this run's extension stage did to the extension
// (workload/deploy_outcomes.h), and never say more than is true:
//
//   Ready        True only when processed and healthy at a generation that
//                was deployed; Unknown while the health is not known;
//                False otherwise (reason names why)
//   Reconciling  True while the extension is on its way (processing,
//                rolling back, health not known, a generation not deployed
//                yet, a deploy failure the server calls passing)
//   Stalled      True when it will not get on by itself: failed, rolled
//                back, out of sync, unhealthy, a deploy failure that is not
//                passing, a state this program leaves alone
//   Progressing  the same as Reconciling, under the name kubectl users know
//
// Exactly one of Ready, Reconciling and Stalled is True at any time, as
// kstatus expects. Every condition of a step carries the same reason and
// message. status.observedGeneration (and each condition's) is the
// generation that the extension stage worked on: the one it applied in this
// run, or, when it did not reach the extension, the one recorded before. A
// failed deploy of that generation remembered in status.deployFailure keeps
// Ready False (DeployFailed) in the runs that do not reach the extension,
// until a deploy of it succeeds.
// Conditions of other types, written by others, are kept as they are.
#ifndef QUILLON_WORKLOAD_EXTENSION_CONDITIONS_H_
#define QUILLON_WORKLOAD_EXTENSION_CONDITIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/extension.h"
#include "base/clock.h"
#include "workload/deploy_outcomes.h"

namespace workload {

inline constexpr std::string_view kConditionReady = "Ready";
inline constexpr std::string_view kConditionProgressing = "Progressing";
inline constexpr std::string_view kConditionReconciling = "Reconciling";
inline constexpr std::string_view kConditionStalled = "Stalled";

// Reasons that are not a state: this run's deploy of the extension failed;
// the generation the status stage read has not been deployed yet (the
// extension stage did not reach it, or the desired state changed after it).
inline constexpr std::string_view kReasonDeployFailed = "DeployFailed";
inline constexpr std::string_view kReasonNotDeployed = "NotDeployed";

// The longest condition message; longer ones are cut there.
inline constexpr size_t kConditionMessageLimit = 1024;

// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string CutMessage(std::string_view text, size_t limit);

// The state in CamelCase ("RollingBack", "Processed", ...); a code outside
// the enumeration gives "State<code>".
std::string StateReason(api::ExtensionState state);

// What the status stage knows besides the extension after its step.
struct StepFacts {
  // This run's extension stage on the extension.
  DeployOutcome deploy;
  // metadata.generation and status.observedGeneration of the extension as
  // the status stage listed it (a rollback's spec write then raises the
  // generation; the restored spec is deployed by the next run).
  int64_t listedGeneration = 0;
  int64_t observedBefore = 0;
  // status.deployFailure as listed: a failed deploy of an earlier run not
  // yet followed by a successful one.
  std::optional<api::DeployFailure> remembered = std::nullopt;
};

// Whether the generation the status stage listed is wholly deployed: this
// run deployed it (or a later one); or this run did not reach the extension,
// an earlier one deployed it (status.observedGeneration) and no failed
// deploy is remembered since. Health is never healthy otherwise.
[[nodiscard]] bool WhollyDeployed(const StepFacts& facts);

// Lays this run's deploy outcome over status.deployFailure: a failure is
// remembered (its generation, error and whether it is passing); a deploy
// that succeeded at that generation or a later one forgets it; a run that
// did not reach the extension keeps it.
void RememberDeploy(api::ExtensionStatus& status, const DeployOutcome& deploy);

struct Verdict {
  std::string ready;  // "True", "False" or "Unknown"
  bool reconciling = false;
  bool stalled = false;
  std::string reason;
  std::string message;
  int64_t observedGeneration = 0;
};

// The conditions' verdict on `extension` (state, health, versions and
// annotations as the step left them).
[[nodiscard]] Verdict Judge(const api::Extension& extension, const StepFacts& facts);

// The version an automatic rollback rejected: the version of the
// configuration the rollback moved into the previous-configuration
// annotation, else the status versions that differ from the desired one; empty
// when none can be told.
std::string RejectedVersion(const api::Extension& extension);

// Lays the four conditions and status.observedGeneration of `verdict` over
// the status in memory. A condition's lastTransitionTime becomes `now` when
// it is new or its status changes, and stays otherwise.
void SetStandardConditions(api::Extension& extension, const Verdict& verdict, base::Time now);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_EXTENSION_CONDITIONS_H_
