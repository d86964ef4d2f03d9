#include "workload/extension_conditions.h"

namespace workload {
namespace {

bool Finished(api::ExtensionState state) {
  return state == api::EXTN_STATE_PROCESSED || state == api::EXTN_STATE_ROLLED_BACK;
}

bool InProgress(api::ExtensionState state) {
  return state == api::EXTN_STATE_PROCESSING || state == api::EXTN_STATE_ROLLING_BACK;
}

const char* TrueOrFalse(bool b) { return b ? "True" : "False"; }

// The version a message names: the one the status has taken on, else the
// extension's desired version.
std::string VersionOf(const api::Extension& extension) {
  return extension.Status.Version.empty() ? extension.Spec.Version : extension.Status.Version;
}

}  // namespace

std::string StateReason(api::ExtensionState state) {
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

StatusSummary SummarizeStatus(const api::Extension& extension) {
  const api::ExtensionStatus& s = extension.Status;
  const std::string version = VersionOf(extension);
  if (Finished(s.State) && s.Health != api::EXTN_HEALTH_HEALTHY) {
    if (s.Health == api::EXTN_HEALTH_UNHEALTHY) {
      return {"Unhealthy", "version " + version + " is unhealthy"};
    }
    return {"HealthUnknown", "the health of version " + version + " is not known yet"};
  }
  const std::string reason = StateReason(s.State);
  switch (s.State) {
    case api::EXTN_STATE_PROCESSED:
      return {reason, "version " + version + " is deployed and healthy"};
    case api::EXTN_STATE_ROLLED_BACK:
      return {reason, "rolled back to version " + version + ", which is healthy"};
    case api::EXTN_STATE_PROCESSING:
      return {reason, "version " + extension.Spec.Version +
                          " is deployed; waiting for its Deployments to become healthy"};
    case api::EXTN_STATE_ROLLING_BACK:
      return {reason, "an update was unhealthy; rolling back to version " + extension.Spec.Version};
    case api::EXTN_STATE_FAILED:
      return {reason, "version " + version + " is unhealthy"};
    case api::EXTN_STATE_OUT_OF_SYNC:
      return {reason, "the images of version " + extension.Spec.Version + " were not found"};
    case api::EXTN_STATE_PENDING:
      return {reason, "pending"};
    default:
      return {reason, "state code " + std::to_string(static_cast<int32_t>(s.State))};
  }
}

void SetStandardConditions(api::Extension& extension, base::Time now) {
  api::ExtensionStatus& s = extension.Status;
  const StatusSummary summary = SummarizeStatus(extension);
  const int64_t generation = extension.GetGeneration();
  const bool ready = Finished(s.State) && s.Health == api::EXTN_HEALTH_HEALTHY;
  const bool progressing = InProgress(s.State);
  const bool stalled = s.State == api::EXTN_STATE_FAILED || s.Health == api::EXTN_HEALTH_UNHEALTHY;
  const std::pair<std::string_view, bool> wanted[] = {{kConditionReady, ready},
                                                      {kConditionProgressing, progressing},
                                                      {kConditionReconciling, progressing},
                                                      {kConditionStalled, stalled}};
  for (const auto& [type, value] : wanted) {
    api::StandardCondition* c = api::FindCondition(s.Conditions, type);
    if (c == nullptr) {
      s.Conditions.emplace_back();
      c = &s.Conditions.back();
      c->Type = std::string(type);
    }
    const std::string status = TrueOrFalse(value);
    if (c->Status != status || !c->LastTransitionTime) c->LastTransitionTime = now;
    c->Status = status;
    c->Reason = summary.reason;
    c->Message = summary.message;
    c->ObservedGeneration = generation;
  }
  s.ObservedGeneration = generation;
}

}  // namespace workload
