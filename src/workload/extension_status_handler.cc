#include "workload/extension_status_handler.h"

#include <set>
#include <string>
#include <vector>

#include "json/json.h"
#include "workload/extension_conditions.h"
#include "workload/extension_health.h"
#include "workload/extension_requests.h"

namespace workload {

namespace {

// The status versions move on: the recorded version becomes the previous
// one and the desired version the recorded one.
void advanceVersions(api::Extension& extension) {
  extension.Status.PreviousVersion = extension.Status.Version;
  extension.Status.Version = extension.Spec.Version;
}

// Whether the step of the extension's stored state judges its health (and
// so reads its workloads), as the state functions below decide:
// processing and rolling back always, out of sync with the image-not-found
// mark and a recorded version, the terminal states while the recorded
// version is the desired one.
bool judgesHealth(const api::Extension& extension) {
  const api::ExtensionStatus& s = extension.Status;
  switch (s.State) {
    case api::EXTN_STATE_UNSPECIFIED:
      return false;
    case api::EXTN_STATE_ROLLING_BACK:
    case api::EXTN_STATE_PROCESSING:
      return true;
    case api::EXTN_STATE_OUT_OF_SYNC:
      return hasImageNotFoundMark(extension) && !s.Version.empty();
    default:
      return s.Version == extension.Spec.Version;
  }
}

// The number of owned extensions whose workloads are read ahead together.
// Bounds what is held: one window's workloads at a time.
constexpr size_t kWorkloadReadAheadWindow = 16;

// Reads the workloads of the listed extensions ahead of their steps, side
// by side, a window of owned extensions whose step judges health at a time.
// Nothing the status stage writes (statuses, a rolled-back spec, events) can
// change a workload, so a workload read ahead is what the step would
// have read; the read-ahead rules still apply (kube/read_ahead_transport.h).
class WorkloadReadAhead {
 public:
  WorkloadReadAhead(kube::ObjectClient& client, const api::ExtensionList& list,
                    const SeenWorkloads* seen)
      : prefetcher(dynamic_cast<kube::Prefetcher*>(&client)),
        prefetcher_mapper(client.RESTMapper()),
        list(list),
        seen(seen) {}
  ~WorkloadReadAhead() {
    if (prefetcher != nullptr) prefetcher->ForgetPrefetched();
  }
  WorkloadReadAhead(const WorkloadReadAhead&) = delete;
  WorkloadReadAhead& operator=(const WorkloadReadAhead&) = delete;

  // Called before the step of each owned extension, in list order.
  void Before(const api::Extension& extension) {
    if (prefetcher == nullptr || window.contains(extension.GetName())) return;
    prefetcher->ForgetPrefetched();
    window.clear();
    size_t i = next;
    while (i < list.items.size() && list.items[i].GetName() != extension.GetName()) ++i;
    std::vector<kube::ObjectRef> refs;
    for (; i < list.items.size() && window.size() < kWorkloadReadAheadWindow; ++i) {
      const api::Extension& e = list.items[i];
      auto owned = IsLifeCycleOwnerQuillon(&e);
      if (!owned || !*owned || !judgesHealth(e)) continue;
      window.insert(e.GetName());
      auto workloads = extensionWorkloads(e, prefetcher_mapper, /*knownOnly=*/true);
      if (!workloads) continue;
      for (WorkloadRef& w : *workloads) {
        if (w.key.namespace_.empty()) w.key.namespace_ = e.GetNamespace();
        // What the extension stage saw is not read again.
        if (seen != nullptr && seen->Contains(w)) continue;
        refs.push_back({w.GVK(), std::move(w.key)});
      }
    }
    next = i;
    if (refs.size() > 1) prefetcher->Prefetch(refs);
  }

 private:
  kube::Prefetcher* prefetcher;
  kube::RESTMapper& prefetcher_mapper;
  const api::ExtensionList& list;
  const SeenWorkloads* seen;
  size_t next = 0;  // the first listed extension after the window
  std::set<std::string> window;
};

}  // namespace

kube::Json extensionForLog(const api::Extension& extension) {
  // The objects text and the configuration copies hold whole manifests,
  // Secrets among them: a log line shows that they are there and how long,
  // never what they say.
  auto omitted = [](const kube::Json& v) {
    const size_t size = v.is_string() ? v.get_ref<const std::string&>().size() : 0;
    return kube::Json("(" + std::to_string(size) + " bytes not logged)");
  };
  kube::Json out = extension.ToJson();
  if (auto spec = out.find("spec"); spec != out.end() && spec->is_object()) {
    if (auto objects = spec->find("objects"); objects != spec->end()) *objects = omitted(*objects);
  }
  if (auto meta = out.find("metadata"); meta != out.end() && meta->is_object()) {
    if (auto annotations = meta->find("annotations");
        annotations != meta->end() && annotations->is_object()) {
      for (auto& [key, value] : annotations->items()) {
        if (key == PreviousConfigurationAnnotation() ||
            key.ends_with("/last-applied-configuration")) {
          value = omitted(value);
        }
      }
    }
  }
  return out;
}

bool hasImageNotFoundMark(const api::Extension& extension) {
  const auto annotations = extension.GetAnnotations();
  const auto it = annotations.find(ImageNotFoundAnnotation());
  return it != annotations.end() && it->second == "true";
}

extensionStatusHandler::extensionStatusHandler(const ReconcileProvider& provider)
    : logging::Logger(provider.FieldLogger),
      client(provider.Client),
      dynamicClient(provider.DynamicClient),
      k8sClient(provider.K8sClient),
      scheme(provider.Scheme),
      recorder(provider.Recorder),
      deployed(provider.Deployed),
      seen(provider.Seen),
      clock(provider.Clock != nullptr ? provider.Clock : &base::RealClock()),
      isolateFailures(provider.IsolateFailures),
      budget(provider.Budget),
      left(provider.Left) {}

base::Result<void> extensionStatusHandler::Reconcile() {
  auto list = listOwnNamespaceExtensions(*client);
  if (!list) return base::Fail(list.error());
  WorkloadReadAhead readAhead(*client, *list, seen);
  // Urgent: on its way, or deployed in vain by this run (the failure is
  // remembered by this step's write).
  auto urgent = [this](const api::Extension& extension) {
    return StatusOnItsWay(extension) ||
           (deployed != nullptr &&
            deployed->Find(extension.GetUID()).kind == DeployOutcome::Kind::kFailed);
  };
  std::vector<std::string> leftHere;
  auto done = forEachOwnedExtension(
      *list,
      [&](api::Extension& extension) {
        readAhead.Before(extension);
        return reconcileExtension(extension);
      },
      isolateFailures, StageAdmission(budget, kStatusStageEnd, *list, IsOwned, urgent), &leftHere);
  LogLeft(*this, "status stage", budget != nullptr ? *budget : RunBudget(), leftHere);
  if (left != nullptr) left->statusStage = std::move(leftHere);
  return done;
}

base::Result<void> extensionStatusHandler::reconcileExtension(api::Extension& extension) {
  const api::ExtensionState stateBefore = extension.Status.State;
  const api::ExtensionHealth healthBefore = extension.Status.Health;
  const api::ExtensionStatus statusRead = extension.Status;
  // What the conditions may claim: taken before the step, whose rollback
  // refreshes the working copy with a new generation.
  StepFacts facts;
  if (deployed != nullptr) facts.deploy = deployed->Find(extension.GetUID());
  facts.listedGeneration = extension.GetGeneration();
  facts.observedBefore = extension.Status.ObservedGeneration;
  facts.remembered = extension.Status.DeployFailure;
  whollyDeployed = WhollyDeployed(facts);
  const StatusPlan plan = PlanStatusStep(extension, clock->Now());
  if (plan.leave) {
    return extension.Status == statusRead ? base::Ok() : client->Status()->Update(extension);
  }
  // The extension stage of this run did not reach the extension (the run's
  // deadline, or an earlier failure) and its desired state was never
  // deployed: there is nothing to step or to judge yet. Stepping it would
  // judge workloads that do not exist, or objects of the version before,
  // as the new version's. The conditions say it waits for its deploy.
  const bool awaitsDeploy = deployed != nullptr && !whollyDeployed &&
                            facts.deploy.kind == DeployOutcome::Kind::kNotAttempted;
  base::Result<void> stepped = base::Ok();
  switch (plan.step && !awaitsDeploy ? static_cast<int>(extension.Status.State) : kNoStep) {
    case kNoStep:
      break;
    case api::EXTN_STATE_UNSPECIFIED:
      processExtensionStateUnspecified(extension);
      break;
    case api::EXTN_STATE_ROLLING_BACK:
      stepped = processExtensionStateRollingBack(extension);
      break;
    case api::EXTN_STATE_PROCESSING:
      stepped = processExtensionStateProcessing(extension);
      break;
    case api::EXTN_STATE_OUT_OF_SYNC:
      stepped = processExtensionStateOutOfSync(extension);
      break;
    default:
      // Rolled back, processed, failed, pending and codes outside the enum.
      stepped = processExtensionStateTerminal(extension);
      break;
  }
  const logging::Logger entry =
      WithFields({{"extension", extension.GetName()},
                  {"namespace", extension.GetNamespace()},
                  {"state", static_cast<int32_t>(extension.Status.State)}});
  if (!stepped) {
    entry.WithError(stepped.error()).Error("failed to process extension");
    recordFailure(extension, "the status step failed: ", stepped.error());
    return stepped;
  }
  RememberDeploy(extension.Status, facts.deploy);
  Verdict verdict = Judge(extension, facts);
  AfterStatusStep(extension, plan, stateBefore, verdict, recorder);
  SetStandardConditions(extension, verdict, clock->Now());
  // A status that the step left as it was read (conditions and their
  // transition times included) is not written again: the write would change
  // nothing but the resource version.
  if (extension.Status == statusRead) {
    entry.Debug("extension status unchanged, not written");
  } else if (auto written = client->Status()->Update(extension); !written) {
    entry.WithError(written.error()).Error("failed to update status of extension");
    recordFailure(extension, "the status could not be written: ", written.error());
    return written;
  }
  entry.Info("Updated extension status");
  recordTransition(extension, stateBefore, healthBefore, verdict);
  return base::Ok();
}

void extensionStatusHandler::recordFailure(const api::Extension& extension, std::string_view what,
                                           const base::Error& err) {
  if (recorder == nullptr) return;
  recorder->Event(extension, EventType::kWarning, kReasonStatusFailed,
                  std::string(what) + err.Message());
}

void extensionStatusHandler::recordTransition(const api::Extension& extension,
                                              api::ExtensionState stateBefore,
                                              api::ExtensionHealth healthBefore,
                                              const Verdict& verdict) {
  if (recorder == nullptr) return;
  const api::ExtensionStatus& now = extension.Status;
  if (now.State == stateBefore && now.Health == healthBefore) return;
  // A Warning for every step that leaves the extension stalled, and for
  // every step while rolling back.
  const bool warning = verdict.stalled || now.State == api::EXTN_STATE_ROLLING_BACK;
  std::string reason;
  std::string message;
  if (now.State != stateBefore) {
    reason = StateReason(now.State);
    message = StateReason(stateBefore) + " to " + reason + ": " + verdict.message;
  } else {
    reason = now.Health == api::EXTN_HEALTH_HEALTHY     ? "Healthy"
             : now.Health == api::EXTN_HEALTH_UNHEALTHY ? "Unhealthy"
                                                        : "HealthUnknown";
    message = "still " + StateReason(now.State) + ": " + verdict.message;
  }
  recorder->Event(extension, warning ? EventType::kWarning : EventType::kNormal, reason, message);
}

void extensionStatusHandler::processExtensionStateUnspecified(api::Extension& extension) {
  if (!extension.Status.Version.empty()) {
    WithField("extension", extension.GetName())
        .Info(
            "Status Extension Version should be empty when Extension state is UNSPECIFIED. "
            "Updating to version in spec to be empty: " +
            extension.Spec.Version);
    extension.Status.Version.clear();
  }
  extension.Status.State = api::EXTN_STATE_PROCESSING;
  extension.Status.Health = api::EXTN_HEALTH_UNKNOWN;
  if (hasImageNotFoundMark(extension)) extension.Status.State = api::EXTN_STATE_OUT_OF_SYNC;
}

base::Result<void> extensionStatusHandler::processExtensionStateProcessing(
    api::Extension& extension) {
  auto health = getExtensionHealth(extension);
  if (!health) return base::Fail(base::Wrap(health.error(), "determine extension condition"));
  const api::ExtensionSpec judged = extension.Spec;  // what a rollback rejects
  switch (*health) {
    case api::EXTN_HEALTH_HEALTHY:
      if (extension.Status.Version.empty()) extension.Status.Version = extension.Spec.Version;
      extension.Status.State = api::EXTN_STATE_PROCESSED;
      extension.Status.Health = api::EXTN_HEALTH_HEALTHY;
      return base::Ok();
    case api::EXTN_HEALTH_UNHEALTHY:
      if (extension.Status.Version.empty()) {
        // A first installation is never rolled back: there is nothing to
        // go back to.
        extension.Status.Version = extension.Spec.Version;
        extension.Status.State = api::EXTN_STATE_FAILED;
        extension.Status.Health = api::EXTN_HEALTH_UNHEALTHY;
        return base::Ok();
      }
      if (auto rolled = rollbackExtensionSpec(extension); !rolled) return rolled;
      RecordRejected(extension, judged);
      // Set after the rollback's write, which refreshed the working copy.
      extension.Status.State = api::EXTN_STATE_ROLLING_BACK;
      extension.Status.Health = api::EXTN_HEALTH_UNHEALTHY;
      Info("Updated extension spec, extension\n: " + extension.GetName() +
           ", extension-state\n: " + std::to_string(static_cast<int32_t>(extension.Status.State)) +
           ",  extension-definition\n: " + json::Marshal(extensionForLog(extension)));
      return base::Ok();
    default:
      extension.Status.Health = api::EXTN_HEALTH_UNKNOWN;
      return base::Ok();
  }
}

base::Result<void> extensionStatusHandler::rollbackExtensionSpec(api::Extension& extension) {
  const auto annotations = extension.GetAnnotations();
  const auto previous = annotations.find(PreviousConfigurationAnnotation());
  if (previous == annotations.end()) {
    return base::Fail("unable to retrieve previous-configuration from existing extension instance");
  }
  const auto last_applied = annotations.find(LastAppliedConfigurationAnnotation());
  if (last_applied == annotations.end()) {
    return base::Fail(
        "unable to retrieve Last Applied configuration from existing extension instance");
  }
  auto previous_extension = EncodeExtension(previous->second);
  if (!previous_extension) {
    return base::Fail(
        "unable to re-construct extension instance from Previous configuration of existing "
        "extension instance");
  }
  const std::string previous_text = previous->second;
  const std::string last_applied_text = last_applied->second;
  if (auto read = client->Get(extension.GetNamespacedName(), extension); !read) {
    return base::Fail(
        "unable to get extension instance for updating to older version during rolling back");
  }
  const api::ExtensionSpec& from = previous_extension->Spec;
  extension.Spec.Objects = from.Objects;
  extension.Spec.Version = from.Version;
  extension.Spec.Description = from.Description;
  extension.Spec.DeploymentStrategy = from.DeploymentStrategy;

  auto fresh = extension.GetAnnotations();
  fresh[PreviousConfigurationAnnotation()] = last_applied_text;
  fresh[LastAppliedConfigurationAnnotation()] = previous_text;
  const auto previous_annotations = previous_extension->GetAnnotations();
  if (const auto full = previous_annotations.find(FullnameAnnotation());
      full != previous_annotations.end() && !full->second.empty()) {
    fresh[FullnameAnnotation()] = full->second;
  }
  extension.SetAnnotations(fresh);
  if (auto updated = client->Update(extension); !updated) {
    return base::Fail(base::Wrap(updated.error(), "updating extension spec during rolling-back"));
  }
  return base::Ok();
}

base::Result<void> extensionStatusHandler::processExtensionStateRollingBack(
    api::Extension& extension) {
  auto health = getExtensionHealth(extension);
  if (!health) return base::Fail(base::Wrap(health.error(), "determining extension condition"));
  advanceVersions(extension);
  switch (*health) {
    case api::EXTN_HEALTH_HEALTHY:
      extension.Status.State = api::EXTN_STATE_ROLLED_BACK;
      extension.Status.Health = api::EXTN_HEALTH_HEALTHY;
      break;
    case api::EXTN_HEALTH_UNHEALTHY:
      extension.Status.State = api::EXTN_STATE_FAILED;
      extension.Status.Health = api::EXTN_HEALTH_UNHEALTHY;
      break;
    default:
      extension.Status.Health = api::EXTN_HEALTH_UNKNOWN;
      break;
  }
  return base::Ok();
}

base::Result<void> extensionStatusHandler::processExtensionStateOutOfSync(
    api::Extension& extension) {
  if (hasImageNotFoundMark(extension)) {
    if (extension.Status.Version.empty()) return base::Ok();
    auto health = getExtensionHealth(extension);
    if (!health) return base::Fail(base::Wrap(health.error(), "determining extension condition"));
    extension.Status.Health = *health;
    return base::Ok();
  }
  advanceVersions(extension);
  extension.Status.State = api::EXTN_STATE_PROCESSING;
  extension.Status.Health = api::EXTN_HEALTH_UNKNOWN;
  return base::Ok();
}

base::Result<void> extensionStatusHandler::processExtensionStateTerminal(
    api::Extension& extension) {
  if (extension.Status.Version == extension.Spec.Version) {
    auto health = getExtensionHealth(extension);
    if (!health) return base::Fail(base::Wrap(health.error(), "determining extension condition"));
    extension.Status.Health = *health;
    return base::Ok();
  }
  if (hasImageNotFoundMark(extension)) {
    extension.Status.State = api::EXTN_STATE_OUT_OF_SYNC;
    return base::Ok();
  }
  advanceVersions(extension);
  extension.Status.State = api::EXTN_STATE_PROCESSING;
  extension.Status.Health = api::EXTN_HEALTH_UNKNOWN;
  return base::Ok();
}

base::Result<api::ExtensionHealth> extensionStatusHandler::getExtensionHealth(
    const api::Extension& extension) {
  return workload::getExtensionHealth(*client, *this, extension, clock->Now(), whollyDeployed,
                                      seen);
}

}  // namespace workload
