/*
 * Turns an extension's state, health and deploy result into one verdict and writes it out as
 * standard conditions. Judge looks first for a failed deploy, then for a generation not deployed
 * yet, and only then at the state and health. SetStandardConditions copies that verdict into the
 * conditions and the status, so it runs after Judge. RememberDeploy keeps a failure in the status,
 * from where a later run can hand it back to Judge as facts.remembered.
 */
#include "workload/extension_conditions.h"

#include <algorithm>

#include "workload/extension_handler.h"
#include "workload/extension_status_handler.h"

namespace workload {
namespace {

constexpr const char* kTrue = "True";
constexpr const char* kFalse = "False";
constexpr const char* kUnknown = "Unknown";

// The final 0 in this and the next two helpers is the observed generation, which Judge fills in
// afterwards.
Verdict Ready(std::string reason, std::string message) {
  return {kTrue, false, false, std::move(reason), std::move(message), 0};
}
// The caller chooses the Ready value: Unknown while the outcome is open, False when the desired
// version is known not to be in place.
Verdict Reconciling(std::string ready, std::string reason, std::string message) {
  return {std::move(ready), true, false, std::move(reason), std::move(message), 0};
}
// Stalled means the program will not get further by itself, so Ready is False and reconciling is
// off.
Verdict Stalled(std::string reason, std::string message) {
  return {kFalse, false, true, std::move(reason), std::move(message), 0};
}

// The version a message names: the one the status has taken on, else the
// extension's desired version.
std::string VersionOf(const api::Extension& extension) {
  return extension.Status.Version.empty() ? extension.Spec.Version : extension.Status.Version;
}

// "healthy", "unhealthy" or "of unknown health" after a version.
std::string HealthWords(api::ExtensionHealth health) {
  switch (health) {
    case api::EXTN_HEALTH_HEALTHY:
      return "healthy";
    case api::EXTN_HEALTH_UNHEALTHY:
      return "unhealthy";
    default:
      return "of unknown health";
  }
}

constexpr std::string_view kApplyNew = "; apply a new version to move on";

// Stalled even when the restored version is healthy, because the version that was asked for is not
// the one running. With 1.3 rejected and 1.2 restored, the message begins "version 1.3 was
// unhealthy and was rolled back to version 1.2".
Verdict RolledBackVerdict(const api::Extension& extension) {
  const std::string rejected = RejectedVersion(extension);
  const std::string head =
      rejected.empty() ? "an update was unhealthy" : "version " + rejected + " was unhealthy";
  return Stalled(StateReason(api::EXTN_STATE_ROLLED_BACK),
                 head + " and was rolled back to version " + VersionOf(extension) + ", which is " +
                     HealthWords(extension.Status.Health) + std::string(kApplyNew));
}

// The present health changes only the wording; a failed version stays stalled even after its
// workloads recover.
Verdict FailedVerdict(const api::Extension& extension) {
  const std::string version = VersionOf(extension);
  const std::string reason = StateReason(api::EXTN_STATE_FAILED);
  switch (extension.Status.Health) {
    case api::EXTN_HEALTH_HEALTHY:
      return Stalled(reason, "version " + version +
                                 " was judged unhealthy and stays failed, although its "
                                 "workloads are healthy now" +
                                 std::string(kApplyNew));
    case api::EXTN_HEALTH_UNHEALTHY:
      return Stalled(reason,
                     "version " + version + " was judged unhealthy" + std::string(kApplyNew));
    default:
      return Stalled(reason, "version " + version +
                                 " was judged unhealthy; the health of its workloads is not "
                                 "known now" +
                                 std::string(kApplyNew));
  }
}

// The verdict of the state and health alone, at a generation that was
// deployed.
Verdict StateVerdict(const api::Extension& extension) {
  const api::ExtensionStatus& s = extension.Status;
  const std::string version = VersionOf(extension);
  const std::string reason = StateReason(s.State);
  switch (s.State) {
    case api::EXTN_STATE_UNSPECIFIED:
      return Reconciling(
          kUnknown, reason,
          "version " + extension.Spec.Version + " has not been through a status step yet");
    case api::EXTN_STATE_PROCESSING:
      return Reconciling(kUnknown, reason,
                         "version " + extension.Spec.Version +
                             " is deployed; waiting for its workloads to become healthy");
    // The one state that can give Ready, and only with healthy workloads. The other two outcomes
    // use the health as their reason, since "Processed" would not tell what is wrong.
    case api::EXTN_STATE_PROCESSED:
      if (s.Health == api::EXTN_HEALTH_HEALTHY) {
        return Ready(reason, "version " + version + " is deployed and healthy");
      }
      if (s.Health == api::EXTN_HEALTH_UNHEALTHY) {
        return Stalled("Unhealthy", "version " + version + " is deployed and unhealthy");
      }
      return Reconciling(
          kUnknown, "HealthUnknown",
          "version " + version + " is deployed; the health of its workloads is not known now");
    // Spec.Version already holds the version being restored, so it is the target of the rollback,
    // and the rejected version has to be looked up elsewhere.
    case api::EXTN_STATE_ROLLING_BACK: {
      const std::string rejected = RejectedVersion(extension);
      return Reconciling(kFalse, reason,
                         (rejected.empty() ? std::string("an update was unhealthy")
                                           : "version " + rejected + " was unhealthy") +
                             "; rolling back to version " + extension.Spec.Version);
    }
    case api::EXTN_STATE_ROLLED_BACK:
      return RolledBackVerdict(extension);
    case api::EXTN_STATE_FAILED:
      return FailedVerdict(extension);
    // Leaves out the advice to apply a new version, because removing the mark is what this state
    // waits for.
    case api::EXTN_STATE_OUT_OF_SYNC:
      return Stalled(reason, "the images of version " + extension.Spec.Version +
                                 " were not found; waiting for the image-not-found mark to be "
                                 "removed");
    case api::EXTN_STATE_PENDING:
      return Stalled(reason,
                     "pending, a state this program does not advance" + std::string(kApplyNew));
    default:
      return Stalled(reason, "state code " + std::to_string(static_cast<int32_t>(s.State)) +
                                 " is not one this program advances" + std::string(kApplyNew));
  }
}

}  // namespace

std::string CutMessage(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The limit counts bytes. text[end] is the first byte dropped, and it exists because the text is
  // longer than the limit. While it is a UTF-8 continuation byte the cut moves back, so no
  // character is split: "abc" plus a three-byte character, cut at 4, gives "abc".
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string StateReason(api::ExtensionState state) {
  // Without a default case, compilers can warn when an enumerator is not handled. A value outside
  // the list falls through to its number, for example "State42".
  switch (state) {
    case api::EXTN_STATE_UNSPECIFIED:
      return "Unspecified";
    case api::EXTN_STATE_ROLLING_BACK:
      return "RollingBack";
    case api::EXTN_STATE_ROLLED_BACK:
      return "RolledBack";
    case api::EXTN_STATE_PROCESSING:
      return "Processing";
    case api::EXTN_STATE_PROCESSED:
      return "Processed";
    case api::EXTN_STATE_FAILED:
      return "Failed";
    case api::EXTN_STATE_PENDING:
      return "Pending";
    case api::EXTN_STATE_OUT_OF_SYNC:
      return "OutOfSync";
  }
  return "State" + std::to_string(static_cast<int32_t>(state));
}

// Returns the first version found that is non-empty and differs from the one in the spec, or an
// empty string; callers then word their message without a version. The annotation is asked first,
// then the status.
std::string RejectedVersion(const api::Extension& extension) {
  const std::string& restored = extension.Spec.Version;
  const auto annotations = extension.GetAnnotations();
  if (const auto it = annotations.find(PreviousConfigurationAnnotation());
      it != annotations.end()) {
    // In spite of its name, EncodeExtension is used here to turn the annotation text into an
    // extension. If that fails, the search goes on in the status instead of reporting an error.
    if (auto previous = EncodeExtension(it->second);
        previous && !previous->Spec.Version.empty() && previous->Spec.Version != restored) {
      return previous->Spec.Version;
    }
  }
  // With spec 1.2, status version 1.2 and previous version 1.3, the first is skipped as the
  // restored one and 1.3 is returned.
  for (const std::string* v : {&extension.Status.Version, &extension.Status.PreviousVersion}) {
    if (!v->empty() && *v != restored) return *v;
  }
  return "";
}

bool WhollyDeployed(const StepFacts& facts) {
  switch (facts.deploy.kind) {
    case DeployOutcome::Kind::kDeployed:
      // A deploy of generation 4 does not count when generation 5 was listed.
      return facts.deploy.generation >= facts.listedGeneration;
    case DeployOutcome::Kind::kFailed:
      return false;
    case DeployOutcome::Kind::kNotAttempted:
      // Without an attempt in this run the earlier observed generation has to do, but it is also
      // reached by failed deploys (see Judge), so a remembered failure rules it out.
      return facts.observedBefore >= facts.listedGeneration && !facts.remembered;
  }
  return false;
}

// An extension not attempted in this run leaves the remembered failure as it is.
void RememberDeploy(api::ExtensionStatus& status, const DeployOutcome& deploy) {
  if (deploy.kind == DeployOutcome::Kind::kFailed) {
    // Starts from the earlier record, so a field not assigned below keeps its value.
    api::DeployFailure failure = status.DeployFailure.value_or(api::DeployFailure{});
    failure.Generation = deploy.generation;
    failure.Message = deploy.error;
    failure.Transient = deploy.transient;
    status.DeployFailure = std::move(failure);
  } else if (deploy.kind == DeployOutcome::Kind::kDeployed && status.DeployFailure &&
             status.DeployFailure->Generation <= deploy.generation) {
    // Success at generation 6 clears a failure of 5 or 6, while a failure of generation 7 would
    // stay.
    status.DeployFailure.reset();
  }
}

Verdict Judge(const api::Extension& extension, const StepFacts& facts) {
  const DeployOutcome& deploy = facts.deploy;
  // A failed deploy counts with its generation too: the generation was worked on, and the verdict
  // itself says that it failed.
  const int64_t applied =
      deploy.kind == DeployOutcome::Kind::kNotAttempted ? facts.observedBefore : deploy.generation;
  // This run's failure, else one remembered from an earlier run at the
  // generation listed (a later generation not deployed yet says so below).
  std::optional<DeployOutcome> failed;
  if (deploy.kind == DeployOutcome::Kind::kFailed) {
    failed = deploy;
  } else if (deploy.kind == DeployOutcome::Kind::kNotAttempted && facts.remembered &&
             facts.remembered->Generation >= facts.listedGeneration) {
    // Rebuilt as an outcome so that a remembered failure gives the same message and the same
    // choice between reconciling and stalled as a fresh one.
    failed = DeployOutcome{DeployOutcome::Kind::kFailed, facts.remembered->Generation,
                           facts.remembered->Message, facts.remembered->Transient};
  }
  Verdict v;
  if (failed) {
    const std::string message =
        "deploying version " + extension.Spec.Version + " failed: " + failed->error;
    v = failed->transient ? Reconciling(kFalse, std::string(kReasonDeployFailed), message)
                          : Stalled(std::string(kReasonDeployFailed), message);
  } else if (applied < facts.listedGeneration) {
    // With generation 4 listed and 3 applied, the state and health still describe generation 3, so
    // they are not consulted.
    v = Reconciling(kFalse, std::string(kReasonNotDeployed),
                    "generation " + std::to_string(facts.listedGeneration) + " (version " +
                        extension.Spec.Version + ") is not deployed yet; the next run deploys it");
  } else {
    v = StateVerdict(extension);
  }
  v.message = CutMessage(v.message, kConditionMessageLimit);
  // Held between 0 and the extension's present generation: applied 7 with present generation 5 is
  // reported as 5.
  v.observedGeneration = std::max<int64_t>(0, std::min(applied, extension.GetGeneration()));
  return v;
}

void SetStandardConditions(api::Extension& extension, const Verdict& verdict, base::Time now) {
  api::ExtensionStatus& s = extension.Status;
  const char* reconciling = verdict.reconciling ? kTrue : kFalse;
  // Progressing and Reconciling carry the same value under two names, and all four conditions
  // share one reason, message and generation.
  const std::pair<std::string_view, std::string> wanted[] = {
      {kConditionReady, verdict.ready},
      {kConditionProgressing, reconciling},
      {kConditionReconciling, reconciling},
      {kConditionStalled, verdict.stalled ? kTrue : kFalse}};
  for (const auto& [type, status] : wanted) {
    api::StandardCondition* c = api::FindCondition(s.Conditions, type);
    if (c == nullptr) {
      s.Conditions.emplace_back();
      // Taken after the append and looked up again for each type, since a further append may move
      // the elements.
      c = &s.Conditions.back();
      c->Type = std::string(type);
    }
    // Must run before the new status is stored, as it compares with the old one. A condition that
    // stays False keeps its time even if reason or message change; one just added has no time yet
    // and gets now.
    if (c->Status != status || !c->LastTransitionTime) c->LastTransitionTime = now;
    c->Status = status;
    c->Reason = verdict.reason;
    c->Message = verdict.message;
    c->ObservedGeneration = verdict.observedGeneration;
  }
  s.ObservedGeneration = verdict.observedGeneration;
}

}  // namespace workload
