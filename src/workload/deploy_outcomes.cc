/*
 * Records the latest deploy outcome per extension uid; a second record for the same uid replaces
 * the first, and Find returns a copy.
 */
#include "workload/deploy_outcomes.h"

#include "kube/errors.h"

namespace workload {

void DeployOutcomes::Deployed(const api::Extension& extension) {
  by_uid_[extension.GetUID()] = {DeployOutcome::Kind::kDeployed, extension.GetGeneration(), "",
                                 false};
}

void DeployOutcomes::Failed(const api::Extension& extension, const base::Error& err) {
  by_uid_[extension.GetUID()] = {DeployOutcome::Kind::kFailed, extension.GetGeneration(),
                                 err.Message(), IsTransient(err)};
}

DeployOutcome DeployOutcomes::Find(const std::string& uid) const {
  const auto it = by_uid_.find(uid);
  return it == by_uid_.end() ? DeployOutcome{} : it->second;
}

// The answer is stored with the failure, and Judge uses it to choose between reconciling
// (transient) and stalled.
bool IsTransient(const base::Error& err) {
  return kube::IsConflict(err) || kube::IsTooManyRequests(err) || kube::IsServerTimeout(err) ||
         kube::IsTimeout(err) || kube::IsInternalError(err) || kube::IsServiceUnavailable(err);
}

}  // namespace workload
