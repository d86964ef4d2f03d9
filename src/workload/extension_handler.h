// The extension handler: the deployment stage of a run. It lists the
// Extensions of the program's own namespace, keeps those whose life cycle
// the program owns, and hands each, one after the other, to an update
// operator; the first extension that fails ends the stage, and the later
// ones wait for the next run (unless failures are isolated: see
// ReconcileProvider::IsolateFailures).
//
// Also what both reconcilers share: the bundle of run services
// (ReconcileProvider), the Reconciler interface, the ownership test and the
// decoder of an Extension's JSON text.
//
// Thread safety: a handler is built once per run and used by one thread.
#ifndef QUILLON_WORKLOAD_EXTENSION_HANDLER_H_
#define QUILLON_WORKLOAD_EXTENSION_HANDLER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/extension.h"
#include "base/error.h"
#include "client/client.h"
#include "kube/client.h"
#include "kube/scheme.h"
#include "log/logger.h"
#include "operations/listed_records.h"
#include "operations/update_operator.h"
#include "workload/deploy_outcomes.h"
#include "workload/events.h"
#include "workload/image_pull_config.h"
#include "workload/run_budget.h"
#include "workload/seen_workloads.h"

namespace workload {

// The services the run entry builds once and hands to the reconcilers. The
// pointers are not owned and outlive the reconcilers.
struct ReconcileProvider {
  // The handlers' logger (built from the settings as parsed).
  logging::Logger FieldLogger;
  // The facade's typed ("caching") client.
  kube::ObjectClient* Client = nullptr;
  // The facade's dynamic object client.
  kube::ObjectClient* DynamicClient = nullptr;
  client::K8SClient* K8sClient = nullptr;
  kube::Scheme* Scheme = nullptr;
  // May be null: the run then has no pull credentials.
  std::shared_ptr<ImagePullConfig> ImagePullCfg;
  // Where the handlers record events on extensions; null: none are
  // recorded.
  EventRecorder* Recorder = nullptr;
  // The time of the conditions' transitions; null: the real clock.
  base::Clock* Clock = nullptr;
  // Whether a failing extension lets both stages go on with the later ones
  // (the stage still fails); off, the first failure ends the stage. Set from
  // kIsolateFailuresEnv.
  bool IsolateFailures = false;
  // What the extension stage did to each extension in this run: filled by
  // the extension handler, read by the status handler in the same process.
  // Null: not recorded, and the status stage takes every extension as not
  // deployed in this run.
  DeployOutcomes* Deployed = nullptr;
  // The run's time budget (workload/run_budget.h): both stages leave
  // extensions for the next run as it runs out. Null: no budget.
  const RunBudget* Budget = nullptr;
  // Where both stages record the extensions the budget made them leave,
  // for the run's one event about them. Null: only logged.
  LeftExtensions* Left = nullptr;
  // Told about every object report of the extension stage, after the
  // events' tally (the run's metrics count them). Empty: none.
  operations::ObjectObserver Objects = nullptr;
  // The workloads the extension stage saw as the server holds them, for
  // the status stage to judge without reading them again (filled by the
  // extension handler, read by the status handler). Null: the status
  // stage reads every workload.
  SeenWorkloads* Seen = nullptr;
};

// Whether the extension is owned (IsLifeCycleOwnerQuillon), an error taken
// as not.
bool IsOwned(const api::Extension& extension);

// The environment variable that turns isolation of failing extensions on:
// "true" in any letter case; anything else, or unset, leaves it off.
inline constexpr char kIsolateFailuresEnv[] = "QUILLON_ISOLATE_FAILURES";
// Whether the variable's value (null when unset) turns isolation on.
bool IsolateFailuresSetting(const char* value);

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  [[nodiscard]] virtual base::Result<void> Reconcile() = 0;
};

// How the handler builds the operator of one extension; the real one is
// operations::NewUpdateOperator. Tests put a small fake in its place to see
// which extensions are handed over, in which order, with which options.
using UpdateOperatorFactory = std::function<std::unique_ptr<operations::UpdateOperator>(
    api::Extension&, client::K8SClient&, kube::Scheme&, const logging::Logger&,
    const std::vector<operations::OperatorOpt>&)>;

// The handler answers the logger's operations itself (it is the handlers'
// logger), as the status handler does.
class extensionHandler : public Reconciler, public logging::Logger {
 public:
  base::Result<void> Reconcile() override;
  // Deploys one extension; a failure is logged ("failed processing
  // extension") and returned unchanged. The outcome goes to the provider's
  // DeployOutcomes. With an event recorder, the pass's changes, its warnings
  // and its failure are recorded as events on the extension (the operator
  // then gets two more options: an observer that names the changes, and one
  // that records the warnings).
  base::Result<void> reconcileExtension(api::Extension& extension);

  const std::vector<operations::OperatorOpt>& options() const { return reconcileOptions; }

 private:
  friend base::Result<std::unique_ptr<Reconciler>> NewExtensionHandler(
      const ReconcileProvider& provider, UpdateOperatorFactory factory);
  extensionHandler(const ReconcileProvider& provider,
                   std::vector<operations::OperatorOpt> reconcileOptions,
                   UpdateOperatorFactory factory);

  kube::ObjectClient* client;
  kube::ObjectClient* dynamicClient;  // carried, not used here
  client::K8SClient* k8sClient;
  kube::Scheme* scheme;
  std::vector<operations::OperatorOpt> reconcileOptions;
  UpdateOperatorFactory newOperator;
  EventRecorder* recorder;
  bool isolateFailures;
  const RunBudget* budget;
  LeftExtensions* left;
  operations::ObjectObserver objects;

  // Records the operator's warnings as Warning events on `extension`, which
  // must outlive the operator.
  operations::WarningObserver WarnOn(const api::Extension& extension);
  // The ownership records of the extension's namespace, listed by the first
  // extension of a pass that is deployed (operations/listed_records.h);
  // null when the lists failed (each operator then reads its own).
  operations::ListedRecords* ListedFor(const api::Extension& extension);
  DeployOutcomes* deployed;
  SeenWorkloads* seen;
  std::optional<std::string> listedNamespace;  // set once the lists were asked for
  std::optional<operations::ListedRecords> listed;
};

// What one pass of the operator changed for one extension, from its object
// reports; each object as "Deployment.apps hello-worker".
struct PassTally {
  std::vector<std::string> created;
  std::vector<std::string> updated;  // applied, and the server's copy changed
  std::vector<std::string> deleted;
  // Objects kept as they are because the server refused the patch of their
  // unchanged configuration: "Pod.v1 web" and the server's answer.
  std::vector<std::pair<std::string, std::string>> refused;
  // An observer that records into this tally, which must outlive it.
  operations::ObjectObserver Observer();
};

// The warning when the ownership records of the namespace cannot be listed
// (a role from before the lists, say): the pass then reads them one by one.
inline constexpr std::string_view kRecordsNotListed =
    "ownership records not listed: each is read on its own";

// How many objects an event names before it gives the rest as a count.
inline constexpr size_t kEventNamedObjects = 3;

// The reason of the Warning event for an object that the server refused to
// change while its configuration had not changed: it is kept as it is.
inline constexpr std::string_view kReasonApplyRefused = "ApplyRefused";

// The events of one pass: "Applied" (Normal) when objects were created or
// updated, "Pruned" (Normal) when objects of the previous version were
// deleted, each naming the objects (at most kEventNamedObjects of each list,
// then "and N more"); "ApplyRefused" (Warning, one per object, with the
// server's answer) for each object kept as it is because the server refused
// the patch of its unchanged configuration; "DeployFailed" (Warning, with
// the error) when the pass failed.
void RecordPass(EventRecorder& recorder, const api::Extension& extension, const PassTally& tally,
                const base::Result<void>& processed);

// Finds the own namespace (failing with "identify KESTREL namespace") and
// builds the operator options: the own namespace, and the image pull
// secret's name when the run holds pull credentials.
base::Result<std::unique_ptr<Reconciler>> NewExtensionHandler(
    const ReconcileProvider& provider,
    UpdateOperatorFactory factory = operations::NewUpdateOperator);

// Owned: in the own namespace, and named "keelson" or with the life-cycle
// owner "quillon" (exact, case-sensitive). A null extension is not owned.
base::Result<bool> IsLifeCycleOwnerQuillon(const api::Extension* extension);

// Decodes one JSON object into an Extension (keys matched exactly, unknown
// keys ignored). Fails on text that is not JSON for the record and on a
// missing or empty "kind"; "apiVersion" may be missing.
base::Result<api::Extension> EncodeExtension(std::string_view text);

// The extensions of the own namespace, as listed; shared by both
// reconcilers. Fails with "failed to get namespace of quillon cron job" or
// "failed to list extension in namespace <ns>". Lists `pageSize`
// extensions a request, so that a large namespace's answer is never held
// whole.
inline constexpr int64_t kExtensionListPage = 100;
base::Result<api::ExtensionList> listOwnNamespaceExtensions(kube::ObjectClient& client,
                                                            int64_t pageSize = kExtensionListPage);

// Runs `reconcile` on a fresh copy of every owned extension of `list`, in
// list order; the first failure ends the walk with
// "failed to reconcile for extension <name>". With `isolate`, a failure
// ends only that extension's step: the walk goes on, and fails at its end
// with that error, or with IsolatedFailures of all of them. An owned
// extension that `admit` (when given) refuses is not reconciled; its name
// goes to `left` (when given), and the walk goes on: leaving one is no
// failure.
base::Result<void> forEachOwnedExtension(
    const api::ExtensionList& list,
    const std::function<base::Result<void>(api::Extension&)>& reconcile, bool isolate = false,
    const Admission& admit = nullptr, std::vector<std::string>* left = nullptr);

// One error for several extensions' failures: "<n> extensions failed: " and
// their messages joined by "; ", wrapping the first (by which it is
// classified).
base::Error IsolatedFailures(const std::vector<base::Error>& failures);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_EXTENSION_HANDLER_H_
