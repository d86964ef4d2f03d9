// What an operator asks of one extension besides its desired state, and the hold the
// program keeps against a configuration it rolled back.
//
// Hold. An automatic rollback rewrites the desired state to the version before; a
// continuous-delivery tool (Flux, Argo CD) then writes the rejected version
// back, and without a hold the program would deploy it again, judge it
// unhealthy again after its deadlines and roll it back again, a loop that
// runs the broken version for minutes every turn. So the rollback records
// in status.rejected what it rejected: the version and a digest of what
// decides the deployment (version, objects, image registry, deployment
// strategy). While the desired state asks for exactly that configuration, both
// stages work on the restored configuration (the one of the two
// configuration annotations that is not the rejected one) in memory, never
// rewriting the desired state: the extension stage applies it (which writes nothing
// while it is deployed as it stands, and still puts it in place when the
// tool wrote the rejected version back before the restored version was
// deployed), the status stage judges it, and the conditions say Ready False
// with reason RejectedVersionHeld, with one aggregated Warning event. Any
// other configuration is deployed as usual; when it enters processing the
// hold is gone.
//
// Retry on request. The annotation <domain>/requested-at (any non-empty
// text, by custom an RFC 3339 time, as Flux's reconcile.fluxcd.io/requestedAt
// is used) asks for one more attempt when its value differs from
// status.lastHandledRequestedAt: a held configuration is deployed and
// enters processing as a new version would; a failed extension enters
// processing judged as an installation (a failure leaves it failed and is
// never rolled back), its deadlines counted anew from that step. The status
// stage then records the value; a request while nothing is held or failed
// is only recorded.
//
// Suspend. The annotation <domain>/reconcile with the value "disabled"
// (Flux's convention) makes every run leave the extension alone: the
// extension stage writes and prunes nothing, and the status stage writes
// only the condition Suspended True (the other conditions keep what they
// said). Without it the Suspended condition is removed.
//
// Thread safety: plain functions over the caller's copy of an extension.
#ifndef QUILLON_WORKLOAD_EXTENSION_REQUESTS_H_
#define QUILLON_WORKLOAD_EXTENSION_REQUESTS_H_

#include <optional>
#include <string>
#include <string_view>

#include "api/extension.h"
#include "base/clock.h"
#include "base/system.h"
#include "log/logger.h"
#include "workload/events.h"
#include "workload/extension_conditions.h"

namespace workload {

inline std::string RequestedAtAnnotation() {
  return std::string(base::kSystemDomain) + "/requested-at";
}
inline std::string ReconcileAnnotation() { return std::string(base::kSystemDomain) + "/reconcile"; }
// The value of ReconcileAnnotation that suspends the extension (exact).
inline constexpr std::string_view kReconcileDisabled = "disabled";

inline constexpr std::string_view kConditionSuspended = "Suspended";
inline constexpr std::string_view kReasonSuspended = "Suspended";
// The Ready reason (and the Warning event's) while a rejected configuration
// is held.
inline constexpr std::string_view kReasonRejectedVersionHeld = "RejectedVersionHeld";

// "sha256:" and the hex SHA-256 of a canonical JSON encoding (sorted keys,
// no blanks) of the members of `spec` that decide what is deployed:
// version, objects (as written), imageRegistry and deploymentStrategy.
// Name and description do not count.
std::string ConfigurationDigest(const api::ExtensionSpec& spec);

// Whether ReconcileAnnotation holds exactly kReconcileDisabled.
bool IsSuspended(const api::Extension& extension);

// The value of RequestedAtAnnotation when it is non-empty and differs from
// status.lastHandledRequestedAt.
std::optional<std::string> PendingRequest(const api::Extension& extension);

// Whether the desired state asks for the configuration status.rejected names, and no
// request asks to try it again.
bool IsHeld(const api::Extension& extension);

// The desired state the extension is held on: its own with version, objects,
// description and deployment strategy of the first configuration annotation
// (last-applied, then previous) that decodes, names a version and is not the
// rejected configuration (as the rollback restores them). None when neither
// is such.
std::optional<api::ExtensionSpec> RestoredSpec(const api::Extension& extension);

// The extension stage, before the operator: whether to deploy `extension`
// at all (not when suspended, nor when held without a restored
// configuration); when held, `extension.Spec` becomes the restored spec.
// Logs what it decides through `log`.
bool PrepareDeploy(api::Extension& extension, const logging::Logger& log);

// What the status stage does with one extension in this run.
struct StatusPlan {
  // Suspended: nothing but the Suspended condition; no judgement.
  bool leave = false;
  // Whether the state machine steps; false when a request was this run's
  // step, or when held without a restored configuration.
  bool step = true;
  // Held: the desired state in memory is the restored one (when there is one).
  bool held = false;
};

// What the status stage switches on instead of the state when the plan
// says not to step; no state has this code.
inline constexpr int kNoStep = -1;

// Sets or removes the Suspended condition (transition time `now`), handles
// a pending request and, when held, puts the restored spec in place.
StatusPlan PlanStatusStep(api::Extension& extension, base::Time now);

// Called by the rollback of an update, with the desired state it rejected.
void RecordRejected(api::Extension& extension, const api::ExtensionSpec& rejected);

// After the step: an extension the step moved into processing has no hold
// any more; a held one (once its rollback is over) gets the held verdict
// and, with `recorder`, its Warning event. A verdict of a failed deploy is
// left as it is.
void AfterStatusStep(api::Extension& extension, const StatusPlan& plan,
                     api::ExtensionState stateBefore, Verdict& verdict, EventRecorder* recorder);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_EXTENSION_REQUESTS_H_
