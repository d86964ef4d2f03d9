#include "operations/update_operator.h"

#include <optional>

#include "client/dynamic_client.h"
#include "kube/errors.h"
#include "operations/boundary.h"
#include "operations/deployed_record.h"
#include "operations/k8sutil.h"
#include "operations/keys.h"
#include "operations/listed_records.h"
#include "operations/manifest.h"
#include "operations/ownership.h"
#include "operations/retry.h"
#include "operations/service_account.h"

namespace operations {
namespace {

// Whether stowd manages the live object: it carries stowd's label.
bool isManagedByStowd(const kube::Unstructured& live) {
  return live.GetLabels().contains(std::string(kStowdAppLabel));
}

// Reads the live copies of an extension's objects side by side, before its
// first write, and drops what was not taken when the extension is done, so
// that no more than one extension's live objects are held at a time. The
// objects are then still read, written and logged one by one in document
// order: each Get takes its answer from what was read ahead unless a write
// of the pass could have changed it since (kube/read_ahead_transport.h);
// then it is read again. The rule covers what this operator writes before
// a later object's read: the same object named twice (the second copy is
// applied over what the first wrote, a ServiceAccount with the image pull
// secret bound among them), a Namespace the pass creates or changes and
// the objects in it, and resource definitions whose kinds later objects
// use (those kinds are not read ahead either until the mapper knows them).
class ReadAheadScope {
 public:
  ReadAheadScope(kube::ObjectClient& client, const std::vector<kube::Unstructured>& objects,
                 const std::string& extensionNamespace)
      : prefetcher(dynamic_cast<kube::Prefetcher*>(&client)) {
    if (prefetcher == nullptr || objects.size() < 2) return;
    std::vector<kube::ObjectRef> refs;
    refs.reserve(objects.size());
    for (const kube::Unstructured& o : objects) {
      const std::string ns = o.GetNamespace();
      refs.push_back({o.GetGVK(), {ns.empty() ? extensionNamespace : ns, o.GetName()}});
    }
    prefetcher->Prefetch(refs);
  }
  ~ReadAheadScope() {
    if (prefetcher != nullptr) prefetcher->ForgetPrefetched();
  }
  ReadAheadScope(const ReadAheadScope&) = delete;
  ReadAheadScope& operator=(const ReadAheadScope&) = delete;

 private:
  kube::Prefetcher* prefetcher;
};

// The refusal of an object of the program's own.
base::Error ProgramObjectError(const kube::GroupKind& gk, const NamespacedNameResult& key) {
  return base::Error(ObjectName(gk, key.namespace_, key.name) +
                     " is the program's own object: extensions may not change or delete it");
}

// What reconciling one object found out.
struct ObjectOutcome {
  bool managed = false;     // stowd manages the live object
  bool namespaced = false;  // the kind lives in namespaces
  kube::GroupKind gk;       // the kind as the server resolves it
};

}  // namespace

class knativeOperator : public UpdateOperator {
 public:
  knativeOperator(api::Extension& extension, client::K8SClient& k8s, kube::Scheme& scheme,
                  logging::Logger entry)
      : extension(extension),
        client(k8s.DynamicClient()),
        util(scheme, k8s, entry),
        logger(std::move(entry)) {}

  base::Result<void> Process() override;
  base::Result<void> Rollback() override { return Process(); }

  base::Result<ObjectOutcome> reconcileObject(kube::Unstructured& desiredObj,
                                              const api::ExtensionResourceOwner& extnResOwner,
                                              const logging::Logger& log);

  api::Extension& extension;
  kube::ObjectClient& client;
  k8sutil util;
  logging::Logger logger;
  std::string imagePullSecret;
  std::string namespace_;
  base::Clock* clock = &base::RealClock();
  ObjectObserver observer;
  ListedRecords* listed = nullptr;

 private:
  void report(ObjectAction action, const kube::Unstructured& obj, const NamespacedNameResult& key,
              bool changed = false, client::ApplyReport applied = {}) const {
    if (!observer) return;
    ObjectReport r{action, obj.GetGVK(), key.namespace_, key.name, changed};
    if (applied.refused) r.refused = applied.refused->Message();
    r.kept_fields = std::move(applied.kept);
    if (action == ObjectAction::kApplied && !changed) r.current = &obj;
    observer(r);
  }
  base::Result<void> ownNamespace(const kube::Unstructured& desiredObj,
                                  const NamespacedNameResult& key, const logging::Logger& log);
  // Three-way apply of `desired` over `live`, the copy just read.
  base::Result<client::ApplyReport> update(kube::Unstructured& desired,
                                           const kube::Unstructured& live);
  // Writes to the cluster what was stripped from `live`: its owner
  // references, and the extension's labels when `labelsRemoved`. Returns
  // whether it wrote (see the definition).
  // `ownerUID`: only references to that owner (empty: every extension's).
  base::Result<bool> writeBack(kube::Unstructured& live, bool labelsRemoved,
                               std::string_view ownerUID = {});
};

OperatorOpt WithCurrentNamespace(std::string ns) {
  return [ns = std::move(ns)](knativeOperator& op) {
    op.namespace_ = ns;
    op.util.program.namespace_ = ns;
  };
}
OperatorOpt WithImagePullSecret(std::string secretName) {
  return [s = std::move(secretName)](knativeOperator& op) {
    op.imagePullSecret = s;
    op.util.program.pull_secret = s;
  };
}
OperatorOpt WithClock(base::Clock* clock) {
  return [clock](knativeOperator& op) { op.clock = clock; };
}
OperatorOpt WithObjectObserver(ObjectObserver observer) {
  return [observer = std::move(observer)](knativeOperator& op) {
    op.observer = observer;
    op.util.observer = observer;
  };
}

OperatorOpt WithListedRecords(ListedRecords* records) {
  return [records](knativeOperator& op) { op.listed = records; };
}

OperatorOpt WithWarningObserver(WarningObserver observer) {
  return [observer = std::move(observer)](knativeOperator& op) { op.util.warn = observer; };
}

std::unique_ptr<UpdateOperator> NewUpdateOperator(api::Extension& extension, client::K8SClient& k8s,
                                                  kube::Scheme& scheme,
                                                  const logging::Logger& logger,
                                                  const std::vector<OperatorOpt>& opts) {
  auto op = std::make_unique<knativeOperator>(extension, k8s, scheme,
                                              logger.WithField("sub-component", "update-operator"));
  for (const OperatorOpt& opt : opts) opt(*op);
  return op;
}

base::Result<void> knativeOperator::Process() {
  const std::string extnName = extension.GetName();
  const logging::Logger log = logger.WithField("extension_name", extnName);

  if (listed != nullptr) {
    auto ownerName = ExtensionResourceOwnerName(extension.GetNamespace(), extnName);
    if (!ownerName) return base::Fail(ownerName.error());
    util.listedOwner = listed->TakeOwner(*ownerName);
    util.listedIntegration = listed->TakeIntegration(extnName);
  }
  // Decided before the program writes any annotation itself.
  util.installerAnnotations = InstallerWroteAnnotations(extension);
  // When nobody wrote the configuration annotations for this version, the
  // program's own record of the version it deployed takes their place.
  auto ownerRead = util.standInForInstaller(extension);
  if (!ownerRead) return base::Fail(ownerRead.error());

  auto previous = util.getPreviousVersionObjects(extension);
  if (!previous) {
    return base::Fail(base::Wrap(previous.error(), "get previous version objects for extension " +
                                                       extnName + ", with previous version " +
                                                       extension.Status.PreviousVersion));
  }

  auto owner = util.extensionResourceOwner(extension, std::move(*ownerRead));
  if (!owner) return base::Fail(owner.error());

  auto objects = getKubernetesObjectsFromString(
      extension.Spec.Objects, extension.Spec.ImageRegistry, extension.GetNamespace());
  if (!objects)
    return base::Fail(base::Wrap(objects.error(), "parse kubernetes yamls definitions"));
  // Kinds no extension may deploy are refused before anything is written.
  for (const kube::Unstructured& object : *objects) {
    if (auto r = RefuseReserved(object); !r) return base::Fail(r.error());
  }

  std::optional<ReadAheadScope> readAhead;
  readAhead.emplace(client, *objects, extension.GetNamespace());
  size_t managedCount = 0;
  for (kube::Unstructured& object : *objects) {
    const logging::Logger objLog =
        log.WithFields({{"resource_name", object.GetName()}, {"kind", object.GetKind()}});
    // The key is taken before the object is written: the write replaces it
    // with the server's answer.
    const std::string name = object.GetName();
    const std::string textNamespace = object.GetNamespace();

    auto outcome = reconcileObject(object, *owner, objLog);
    if (!outcome) {
      objLog.WithError(outcome.error()).Error("reconcile resource");
      return base::Fail(outcome.error());
    }
    // Keyed as the previous version's objects are: a cluster-scoped object
    // has no namespace, whatever its text names.
    std::string keyNamespace;
    if (outcome->namespaced) {
      keyNamespace = textNamespace.empty() ? extension.GetNamespace() : textNamespace;
    }
    previous->erase(typeKey{outcome->gk, name, keyNamespace});
    if (outcome->managed) ++managedCount;
    // Done with: the write left the server's answer in it, with its managed
    // fields and the last-applied copy of itself. Kept, the answers for an
    // objects text of 1.4 MiB took 90 MB by the end of the loop.
    object = kube::Unstructured();
  }
  readAhead.reset();

  // The own namespace that only the previous version had: never deleted,
  // only stripped of the extension's ownership.
  const typeKey ownNamespaceKey{{"", "Namespace"}, namespace_, ""};
  if (previous->erase(ownNamespaceKey) > 0) {
    kube::Unstructured ns;
    ns.SetApiVersion("v1");
    ns.SetKind("Namespace");
    ns.SetName(namespace_);
    if (auto r = reconcileObject(ns, *owner, log); !r) {
      log.WithError(r.error()).Error("CORVA namespace");
      return base::Fail(r.error());
    }
  }

  if (auto r = util.deletePreviousVersionObjects(extension, client, *previous, owner->GetUID());
      !r) {
    return base::Fail(r.error());
  }
  // What the cluster now holds is this version's objects alone.
  if (auto r = util.recordDeployed(extension, *owner); !r) return base::Fail(r.error());

  if (managedCount > 0) {
    log.Infof("%zu/%zu objects are managed as package", managedCount, objects->size());
    if (managedCount == objects->size()) {
      const std::string ns = extension.GetNamespace();
      auto marked = RetryOnConflict(kConflictBackoff, *clock,
                                    [&] { return util.updateExtensionMigrationAnn(extnName, ns); });
      if (!marked) return base::Fail(base::Wrap(marked.error(), "migrate extension to package"));
    }
  }

  return util.createExtnIntegrationIfAbsent(extension, *owner);
}

base::Result<ObjectOutcome> knativeOperator::reconcileObject(
    kube::Unstructured& desiredObj, const api::ExtensionResourceOwner& extnResOwner,
    const logging::Logger& log) {
  const std::string name = desiredObj.GetName();
  const std::string extnName = extension.GetName();
  // Every decision below is made on the kind as the server resolves it, and
  // the object is written as it: "namespace" is the Namespace.
  auto resolved = util.resolveKind(desiredObj.GetGVK());
  if (!resolved) {
    return base::Fail(base::Wrap(resolved.error(),
                                 "identify whether kubernetes object " + name + " is namespaced"));
  }
  desiredObj.SetGVK(resolved->gvk);
  const kube::GroupKind gk = resolved->gvk.GK();
  const std::string kind = gk.kind;
  ObjectOutcome outcome;
  // A namespaced object resolves to a namespace; a cluster-scoped one never.
  outcome.namespaced = resolved->namespaced;
  outcome.gk = gk;
  NamespacedNameResult key{"", name};
  if (resolved->namespaced) {
    key.namespace_ =
        desiredObj.GetNamespace().empty() ? extension.GetNamespace() : desiredObj.GetNamespace();
  }

  if (gk == kube::GroupKind{"", "Namespace"} && name == namespace_) {
    if (auto r = ownNamespace(desiredObj, key, log); !r) return base::Fail(r.error());
    return outcome;
  }
  if (auto r = RefuseReservedKind(gk, desiredObj); !r) return base::Fail(r.error());
  if (auto r = RefuseProgramServiceAccount(gk, desiredObj, key.namespace_, util.program); !r) {
    return base::Fail(r.error());
  }
  if (IsProgramObject(gk, desiredObj, key.namespace_, util.program)) {
    return base::Fail(ProgramObjectError(gk, key));
  }

  if (gk == kube::GroupKind{"", "ServiceAccount"} && !imagePullSecret.empty()) {
    if (auto r = BindCORVAImagePullSecretToSA(&desiredObj, imagePullSecret); !r) {
      log.WithError(r.error()).Error("bind CORVA image pull secret to service account");
      return base::Fail(base::Wrap(
          r.error(), "bind CORVA image pull secret to " + name + " for extension " + extnName));
    }
  }

  kube::Unstructured live;
  live.SetGVK(desiredObj.GetGVK());
  if (auto got = client.Get({key.namespace_, key.name}, live); !got) {
    if (!kube::IsNotFound(got.error())) {
      return base::Fail(
          base::Wrap(got.error(), "get resource " + name + " for extension " + extnName));
    }
    if (auto r = util.fixDesiredState(extension, extnResOwner, desiredObj); !r) {
      return base::Fail(
          base::Wrap(r.error(), "update desired state for " + name + " of kind " + kind));
    }
    if (auto created = client.Create(desiredObj);
        !created && !kube::IsAlreadyExists(created.error())) {
      return base::Fail(
          base::Wrap(created.error(), "create resource " + name + " for extension " + extnName));
    }
    log.Info("created resource");
    report(ObjectAction::kCreated, desiredObj, key);
    return outcome;
  }
  if (IsProgramObject(gk, live, key.namespace_, util.program)) {
    return base::Fail(ProgramObjectError(gk, key));
  }

  if (isManagedByStowd(live)) {
    outcome.managed = true;
    // Only this extension's reference: another extension's is not ours to
    // take away.
    bool stripped = removeExtensionOwnerReference(live, extnResOwner.GetUID());
    if (stripped) {
      auto updated = writeBack(live, false, extnResOwner.GetUID());
      if (!updated) {
        return base::Fail(
            base::Wrap(updated.error(), "update kubernetes object " + name + " for kind " + kind));
      }
      stripped = *updated;
      if (stripped) log.Info("object is managed by stowd, removed owner reference");
    }
    report(ObjectAction::kManagedByStowd, live, key, stripped);
    return outcome;
  }
  // An object another owner controls is never taken over, whatever its
  // ignore-fields annotation says; one without a controller is adopted.
  if (ClaimOf(live, extnResOwner.GetUID()) == Claim::kForeign) {
    const kube::OwnerReference controller = *ControllerOf(live);
    return base::Fail(ObjectName(gk, key.namespace_, name) + " is controlled by " +
                      controller.kind + " " + controller.name +
                      ": not deployed by this extension, so it is not taken over");
  }
  // The program may write Secrets of its namespace for its records; an
  // author may create new ones there through it, but never take over one
  // that was there before the extension (the program's configuration, an
  // administrator's).
  if (gk == kube::GroupKind{"", "Secret"} && key.namespace_ == namespace_ &&
      !DeployedByExtension(live, extnResOwner.GetUID(), extension.Spec.Name)) {
    return base::Fail(ObjectName(gk, key.namespace_, name) +
                      " exists and was not deployed by this extension: Secrets of the program's "
                      "namespace are never taken over");
  }

  if (auto r = util.fixDesiredState(extension, extnResOwner, desiredObj); !r) {
    return base::Fail(
        base::Wrap(r.error(), "update desired state for " + name + " of kind " + kind));
  }
  auto updated = update(desiredObj, live);
  if (!updated) {
    return base::Fail(
        base::Wrap(updated.error(), "update kubernetes object " + name + " for kind " + kind));
  }
  // The server's refusal of what an unchanged configuration says is no
  // failure of the pass: the object stays as it is, as an unchanged one.
  if (updated->refused) log.WithError(*updated->refused).Warn(client::kKeptRefusedMessage);
  report(ObjectAction::kApplied, live, key,
         desiredObj.GetResourceVersion() != live.GetResourceVersion(), std::move(*updated));
  return outcome;
}

base::Result<void> knativeOperator::ownNamespace(const kube::Unstructured& desiredObj,
                                                 const NamespacedNameResult& key,
                                                 const logging::Logger& log) {
  log.Warnf("%s extension has namespace object with name %s, ignoring it",
            extension.GetName().c_str(), namespace_.c_str());
  kube::Unstructured live;
  live.SetGVK(desiredObj.GetGVK());
  if (auto got = client.Get({key.namespace_, key.name}, live); !got) {
    log.WithError(got.error())
        .Warnf("get %s namespace get failed, ignoring for now", namespace_.c_str());
    return base::Ok();
  }
  const bool ownerRemoved = removeExtensionOwnerReference(live);
  const bool labelsRemoved = removeExtensionLabels(live);
  if (!ownerRemoved || !labelsRemoved) return base::Ok();
  auto updated = writeBack(live, true);
  if (!updated) {
    return base::Fail(
        base::Wrap(updated.error(), "update ownership / labels of CORVA namespace object"));
  }
  if (*updated) log.Info("fixed ownership / labels of CORVA namespace");
  return base::Ok();
}

// A three-way apply removes only what an earlier apply recorded: references
// and labels that reached the object another way would stay while the
// removal is reported done. The removal is therefore sent as a merge patch
// of exactly those fields, conditional on the resource version read (the
// owner references are sent as the whole list that remains). When another
// writer changed the object in between, it is read again, stripped again
// and sent again, as the other writes of a run are retried; the copy read
// again is held to the same test as the first: the stowd path writes when
// owner references were removed, the own namespace only when both the owner
// references and the labels were. Returns false when the copy read again
// no longer passes that test and nothing was written.
base::Result<bool> knativeOperator::writeBack(kube::Unstructured& live, bool labelsRemoved,
                                              std::string_view ownerUID) {
  bool reread = false;
  bool written = true;
  auto done = RetryOnConflict(kConflictBackoff, *clock, [&]() -> base::Result<void> {
    if (reread) {
      kube::Unstructured fresh;
      fresh.SetGVK(live.GetGVK());
      if (auto got = client.Get({live.GetNamespace(), live.GetName()}, fresh); !got) return got;
      const bool refsRemoved = removeExtensionOwnerReference(fresh, ownerUID);
      const bool stillLabelled = labelsRemoved && removeExtensionLabels(fresh);
      live = std::move(fresh);
      if (!refsRemoved || (labelsRemoved && !stillLabelled)) {
        written = false;
        return base::Ok();
      }
    }
    reread = true;
    kube::Json meta = {{"resourceVersion", live.GetResourceVersion()}};
    const kube::Json* refs = live.Find({"metadata", "ownerReferences"});
    meta["ownerReferences"] = refs != nullptr ? *refs : kube::Json(nullptr);
    if (labelsRemoved) {
      meta["labels"] = {{std::string(kExtensionNameLabel), nullptr},
                        {std::string(kExtensionVersionLabel), nullptr}};
    }
    return client.Patch(live, kube::PatchData::Merge(kube::Json{{"metadata", meta}}.dump()));
  });
  if (!done) return base::Fail(done.error());
  return written;
}

base::Result<client::ApplyReport> knativeOperator::update(kube::Unstructured& desired,
                                                          const kube::Unstructured& live) {
  if (auto* liveUpdater = dynamic_cast<client::LiveUpdater*>(&client)) {
    return liveUpdater->UpdateOver(desired, live);
  }
  if (auto updated = client.Update(desired); !updated) return base::Fail(updated.error());
  return client::ApplyReport{};
}

}  // namespace operations
