// The status stage: advances every owned extension of the own namespace by
// one step of its state machine and writes the status through the status
// sub-resource. A new extension starts processing; processing ends processed
// (healthy) or failed (unhealthy first installation); an unhealthy update of
// an installed extension has its spec rewritten to the previous version
// (rolling back), and the run after that judges the restored version
// (rolled back or failed). A new spec version moves a finished extension
// back to processing; the image-not-found mark holds it out of sync. The
// machine keeps nothing in memory between runs and compares no times.
//
// The status write of every step also carries the standard conditions
// (workload/extension_conditions.h) and the observed generation, judged
// with what this run's extension stage did to the extension (the
// provider's DeployOutcomes): an extension the stage did not deploy at the
// generation read here is never Ready. A failed deploy is remembered in
// status.deployFailure until a deploy of that generation succeeds, so that
// the runs that do not reach the extension never take it for deployed
// either. With an event recorder, a step that
// changes the state or the health is recorded as an event on the extension
// (Warning when it leaves the extension stalled or while rolling back), and
// so is a failed step or status write. A status that the step leaves as it
// was listed (conditions and their transition times included) is not
// written: the write would change nothing but its resource version.
//
// The workloads whose health the steps judge are read ahead, side by
// side, for a window of extensions at a time (kube::Prefetcher); the steps,
// their writes, logs and events stay one extension after the other in list
// order.
//
// Thread safety: built once per run and used by one thread.
#ifndef QUILLON_WORKLOAD_EXTENSION_STATUS_HANDLER_H_
#define QUILLON_WORKLOAD_EXTENSION_STATUS_HANDLER_H_

#include <string>
#include <string_view>

#include "api/extension.h"
#include "base/error.h"
#include "base/system.h"
#include "workload/extension_conditions.h"
#include "workload/extension_handler.h"

namespace workload {

// Annotation keys on an Extension.
inline std::string PreviousConfigurationAnnotation() {
  return std::string(base::kSystemDomain) + "/previous-configuration";
}
inline std::string LastAppliedConfigurationAnnotation() {
  return std::string(base::kSystemDomain) + "/last-applied-configuration";
}
inline std::string ImageNotFoundAnnotation() {
  return std::string(base::kSystemDomain) + "/image-not-found";
}
inline std::string FullnameAnnotation() { return std::string(base::kSystemDomain) + "/fullname"; }

// The handler answers the logger's operations itself (it is the handlers'
// logger).
class extensionStatusHandler : public Reconciler, public logging::Logger {
 public:
  // Takes the caching client (every read and write of this stage), the
  // dynamic client, the facade and the registry from the provider.
  explicit extensionStatusHandler(const ReconcileProvider& provider);

  base::Result<void> Reconcile() override;
  // One step for one extension, then the status write.
  base::Result<void> reconcileExtension(api::Extension& extension);

  // The state functions: each changes the working copy in memory only,
  // except the rollback of the processing state, which rewrites the extension.
  void processExtensionStateUnspecified(api::Extension& extension);
  base::Result<void> processExtensionStateProcessing(api::Extension& extension);
  base::Result<void> processExtensionStateRollingBack(api::Extension& extension);
  base::Result<void> processExtensionStateTerminal(api::Extension& extension);
  base::Result<void> processExtensionStateOutOfSync(api::Extension& extension);

  base::Result<api::ExtensionHealth> getExtensionHealth(const api::Extension& extension);

 private:
  // Rewrites the extension to its previous configuration and exchanges the two
  // configuration annotations; the working copy is refreshed from the
  // cluster on the way.
  base::Result<void> rollbackExtensionSpec(api::Extension& extension);
  void recordFailure(const api::Extension& extension, std::string_view what,
                     const base::Error& err);
  void recordTransition(const api::Extension& extension, api::ExtensionState stateBefore,
                        api::ExtensionHealth healthBefore, const Verdict& verdict);

  kube::ObjectClient* client;
  kube::ObjectClient* dynamicClient;  // carried, not used
  client::K8SClient* k8sClient;       // carried, not used
  kube::Scheme* scheme;               // carried, not used
  EventRecorder* recorder;            // may be null
  const DeployOutcomes* deployed;     // may be null: nothing deployed in this run
  const SeenWorkloads* seen;          // may be null: every workload is read
  base::Clock* clock;
  bool isolateFailures;     // a failing extension does not stop the later ones
  const RunBudget* budget;  // null: no budget
  LeftExtensions* left;     // null: not recorded
  // Whether the generation of the extension in its step is wholly deployed
  // (WhollyDeployed): set by reconcileExtension before the step.
  bool whollyDeployed = true;
};

// Whether the image-not-found mark is set: the annotation exists with
// exactly the value "true".
bool hasImageNotFoundMark(const api::Extension& extension);

// The extension as a log line shows it: every field, but the objects text and
// the annotations that copy a whole configuration (previous and last-applied,
// the system's and kubectl's) are replaced by their length. Those carry
// manifests, Secrets among them.
kube::Json extensionForLog(const api::Extension& extension);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_EXTENSION_STATUS_HANDLER_H_
