// What the extension stage of this run did to each extension, handed in the
// same process to the status stage, so that the conditions never claim more
// than was deployed: an extension whose deploy failed is not ready, and the
// observed generation is never one the extension stage did not work on.
//
// Thread safety: filled and read by the run's one thread.
#ifndef QUILLON_WORKLOAD_DEPLOY_OUTCOMES_H_
#define QUILLON_WORKLOAD_DEPLOY_OUTCOMES_H_

#include <cstdint>
#include <map>
#include <string>

#include "api/extension.h"
#include "base/error.h"

namespace workload {

struct DeployOutcome {
  enum class Kind {
    // The extension stage did not reach the extension in this run (an
    // earlier extension failed, the list failed, or there was no stage).
    kNotAttempted,
    // Every object of the generation below was created or applied.
    kDeployed,
    // The pass over the generation below failed part way.
    kFailed,
  };
  Kind kind = Kind::kNotAttempted;
  // The extension's metadata.generation as the extension stage listed it:
  // the desired state that was rendered and applied.
  int64_t generation = 0;
  // kFailed: the error's text (the operator's errors carry no Secret
  // values) and whether the server called it passing (a conflict, a
  // throttled or unavailable server, a time-out), which the next run is
  // likely to get past by itself.
  std::string error;
  bool transient = false;
};

class DeployOutcomes {
 public:
  void Deployed(const api::Extension& extension);
  void Failed(const api::Extension& extension, const base::Error& err);
  // The outcome recorded for the extension with this uid; kNotAttempted
  // when none was.
  [[nodiscard]] DeployOutcome Find(const std::string& uid) const;

 private:
  std::map<std::string, DeployOutcome> by_uid_;
};

// Whether the server's answer says the failure is passing: Conflict, Too
// Many Requests, Server Timeout, Timeout, Internal Error or Service
// Unavailable anywhere in the chain.
[[nodiscard]] bool IsTransient(const base::Error& err);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_DEPLOY_OUTCOMES_H_
