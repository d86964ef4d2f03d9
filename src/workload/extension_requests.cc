/*
 * Decides in each run whether an extension goes ahead as written, stays on an earlier
 * configuration or is left alone. Suspension is looked at first, then a pending request, then the
 * hold, which compares a digest of the current spec with the one kept in the status. The deploy
 * side calls PrepareDeploy; the status side calls PlanStatusStep before its state machine,
 * RecordRejected after a rollback's write and AfterStatusStep, with the same plan, once a verdict
 * exists. All of them change the caller's copy alone, so nothing lasts until the caller writes it.
 */
#include "workload/extension_requests.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "operations/deployed_record.h"
#include "operations/keys.h"

namespace workload {

namespace {

// A missing annotation reads as an empty string, so callers cannot tell it from one set to
// nothing.
std::string Annotation(const api::Extension& extension, const std::string& key) {
  const auto annotations = extension.GetAnnotations();
  const auto it = annotations.find(key);
  return it == annotations.end() ? std::string() : it->second;
}

std::string Hex(const unsigned char* data, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xaf gives "af", and a 32-byte digest gives 64 digits.
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

// Compares digests, not version names: the same version with edited objects is a different
// configuration and is not rejected. A pending request is not considered here; IsHeld adds that.
bool SpecIsRejected(const api::Extension& extension) {
  const auto& rejected = extension.Status.Rejected;
  return rejected && ConfigurationDigest(extension.Spec) == rejected->Digest;
}

// The version a held extension stays on, for messages: the restored spec's
// when it is in place, else the status version.
std::string StaysOn(const api::Extension& extension, const StatusPlan& plan) {
  // In a held plan, step is true exactly when PlanStatusStep put the restored spec in place, so
  // Spec.Version is then the version kept.
  return plan.step ? extension.Spec.Version : extension.Status.Version;
}

void SetSuspended(api::Extension& extension, base::Time now) {
  api::ExtensionStatus& s = extension.Status;
  api::StandardCondition* c = api::FindCondition(s.Conditions, kConditionSuspended);
  if (c == nullptr) {
    s.Conditions.emplace_back();
    c = &s.Conditions.back();
    c->Type = std::string(kConditionSuspended);
  }
  // The time moves only on the change to True. Stamping it in each run would make the status
  // differ from the one read, and the status stage would write it every time.
  if (c->Status != "True" || !c->LastTransitionTime) c->LastTransitionTime = now;
  c->Status = "True";
  c->Reason = std::string(kReasonSuspended);
  c->Message = "the annotation " + ReconcileAnnotation() +
               "=disabled holds the extension: no object is written or pruned and its state "
               "does not move until the annotation is removed";
  c->ObservedGeneration = s.ObservedGeneration;
}

void RemoveSuspended(api::Extension& extension) {
  std::erase_if(extension.Status.Conditions,
                [](const api::StandardCondition& c) { return c.Type == kConditionSuspended; });
}

// A held configuration asked for once more: it enters processing as a new
// version does.
void RetryHeld(api::ExtensionStatus& s, const std::string& version) {
  // The hold has to go here: AfterStatusStep clears it only for plans that step, and this run's
  // plan does not. With status version 1 and desired version 2, the status becomes previous 1,
  // current 2, so an unhealthy result can roll back again.
  s.Rejected.reset();
  s.PreviousVersion = s.Version;
  s.Version = version;
  s.State = api::EXTN_STATE_PROCESSING;
  s.Health = api::EXTN_HEALTH_UNKNOWN;
}

// A failed extension asked for once more: judged as an installation, so
// that a failure leaves it failed rather than rolling back to a
// configuration that may be the rejected one.
void RetryFailed(api::ExtensionStatus& s) {
  // The empty version is what marks an installation: the processing step then sets the state to
  // failed on an unhealthy verdict instead of rolling back.
  s.Version.clear();
  s.State = api::EXTN_STATE_PROCESSING;
  s.Health = api::EXTN_HEALTH_UNKNOWN;
}

}  // namespace

std::string ConfigurationDigest(const api::ExtensionSpec& spec) {
  // nlohmann::json keeps object members sorted by key and dumps without
  // blanks: the same members always give the same text.
  const nlohmann::json canonical = {
      {"version", spec.Version},
      {"objects", spec.Objects},
      {"imageRegistry", spec.ImageRegistry},
      {"deploymentStrategy",
       {{"type", spec.DeploymentStrategy.Type},
        {"extensionLifecycleOwner", spec.DeploymentStrategy.ExtensionLifecycleOwner},
        {"processingTimeout", spec.DeploymentStrategy.ProcessingTimeout},
        {"overlapTimePeriod", spec.DeploymentStrategy.RollbackMonitorPeriod}}}};
  // Digests are stored in the status and compared in later runs, so adding, dropping or renaming a
  // member above makes recorded digests stop matching and releases existing holds.
  const std::string text = canonical.dump();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), md, &size, EVP_sha256(), nullptr) != 1) {
    // Only a broken crypto library fails here; an empty digest then matches
    // no recorded one, so nothing is held.
    return std::string();
  }
  return "sha256:" + Hex(md, size);
}

bool IsSuspended(const api::Extension& extension) {
  return Annotation(extension, ReconcileAnnotation()) == kReconcileDisabled;
}

std::optional<std::string> PendingRequest(const api::Extension& extension) {
  std::string value = Annotation(extension, RequestedAtAnnotation());
  // Values are compared for difference only, never parsed or ordered as times.
  if (value.empty() || value == extension.Status.LastHandledRequestedAt) return std::nullopt;
  return value;
}

bool IsHeld(const api::Extension& extension) {
  return SpecIsRejected(extension) && !PendingRequest(extension);
}

std::optional<api::ExtensionSpec> RestoredSpec(const api::Extension& extension) {
  if (!extension.Status.Rejected) return std::nullopt;
  // A rollback swaps the two annotations, so last-applied then holds the configuration gone back
  // to and is tried first.
  for (const std::string& key : {operations::kLastAppliedConfigurationAnnotation,
                                 operations::kPreviousConfigurationAnnotation}) {
    const std::string text = Annotation(extension, key);
    if (text.empty()) continue;
    auto decoded = operations::DecodeConfiguration(text);
    if (!decoded || decoded->Spec.Version.empty()) continue;
    // Starts from the current spec so that members not copied below, such as the image registry,
    // keep their present values; the digest check then covers this mixture.
    api::ExtensionSpec spec = extension.Spec;
    spec.Version = decoded->Spec.Version;
    spec.Objects = decoded->Spec.Objects;
    spec.Description = decoded->Spec.Description;
    spec.DeploymentStrategy = decoded->Spec.DeploymentStrategy;
    if (ConfigurationDigest(spec) != extension.Status.Rejected->Digest) return spec;
  }
  return std::nullopt;
}

bool PrepareDeploy(api::Extension& extension, const logging::Logger& log) {
  const logging::Logger entry = log.WithField("extension", extension.GetName());
  if (IsSuspended(extension)) {
    entry.Info("extension suspended by its " + ReconcileAnnotation() +
               " annotation: nothing written or pruned");
    return false;
  }
  // A pending request makes IsHeld false, so the rejected configuration passes here unchanged and
  // is deployed once more.
  if (!IsHeld(extension)) return true;
  const std::string rejected = extension.Spec.Version;
  std::optional<api::ExtensionSpec> restored = RestoredSpec(extension);
  if (!restored) {
    entry.Warn("version " + rejected +
               " was rolled back and is held, and no restored configuration is recorded: "
               "nothing deployed");
    return false;
  }
  entry.Info("version " + rejected + " was rolled back and is held: keeping version " +
             restored->Version + " deployed");
  extension.Spec = std::move(*restored);
  return true;
}

StatusPlan PlanStatusStep(api::Extension& extension, base::Time now) {
  api::ExtensionStatus& s = extension.Status;
  // Comes before the request: one made during suspension is not recorded and is still pending when
  // the annotation is removed.
  if (IsSuspended(extension)) {
    SetSuspended(extension, now);
    return {.leave = true, .step = false};
  }
  RemoveSuspended(extension);
  if (std::optional<std::string> request = PendingRequest(extension)) {
    // From here on PendingRequest finds nothing in this copy, so the same value is not acted on
    // again once the status is written.
    s.LastHandledRequestedAt = *request;
    if (SpecIsRejected(extension)) {
      RetryHeld(s, extension.Spec.Version);
      return {.step = false};
    }
    if (s.State == api::EXTN_STATE_FAILED) {
      RetryFailed(s);
      return {.step = false};
    }
    return {};
  }
  if (!SpecIsRejected(extension)) return {};
  std::optional<api::ExtensionSpec> restored = RestoredSpec(extension);
  // Without a restored spec the state machine would compare the status with the rejected version
  // and could start processing it, so the step is skipped while the held verdict still applies.
  if (!restored) return {.step = false, .held = true};
  // With status version 1, rejected version 2 and restored version 1, the state machine now sees
  // equal versions and judges health instead of entering processing for 2.
  extension.Spec = std::move(*restored);
  return {.held = true};
}

// Call it after the rollback's write, which refreshes the working copy, and pass a copy of the
// spec taken before the rollback replaced it.
void RecordRejected(api::Extension& extension, const api::ExtensionSpec& rejected) {
  extension.Status.Rejected =
      api::RejectedConfiguration{rejected.Version, ConfigurationDigest(rejected)};
}

void AfterStatusStep(api::Extension& extension, const StatusPlan& plan,
                     api::ExtensionState stateBefore, Verdict& verdict, EventRecorder* recorder) {
  api::ExtensionStatus& s = extension.Status;
  if (!plan.held) {
    // Only the move into processing drops the hold; an extension already processing keeps what was
    // recorded.
    if (plan.step && s.State == api::EXTN_STATE_PROCESSING &&
        stateBefore != api::EXTN_STATE_PROCESSING) {
      s.Rejected.reset();
    }
    return;
  }
  // While rolling back or after a failed deploy, the verdict already given says more than the hold
  // would, so it stays.
  if (!s.Rejected || s.State == api::EXTN_STATE_ROLLING_BACK ||
      verdict.reason == kReasonDeployFailed) {
    return;
  }
  verdict.ready = "False";
  verdict.reconciling = false;
  verdict.stalled = true;
  verdict.reason = std::string(kReasonRejectedVersionHeld);
  verdict.message = "version " + s.Rejected->Version +
                    " was rolled back and is held: it is not deployed again while the extension asks "
                    "for exactly that configuration; the extension stays on version " +
                    StaysOn(extension, plan) + ". Change the version or objects, or set " +
                    RequestedAtAnnotation() + " to a new value to try it once more";
  if (recorder != nullptr) {
    recorder->Event(extension, EventType::kWarning, kReasonRejectedVersionHeld, verdict.message);
  }
}

}  // namespace workload
