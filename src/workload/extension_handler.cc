/*
 * Deploys the extensions the program owns in its own namespace and reports what each deploy
 * changed. A stage lists the namespace page by page, walks the list with a private copy of each
 * owned extension, and passes those the budget admits to an update operator. The operator's object
 * reports flow through a chain of observers into a tally, the run's other listeners and the seen
 * workloads, and the tally becomes events once the operator is done. The ownership records are
 * listed lazily and kept in the handler between extensions, so a pass has to begin by dropping
 * them. Errors travel up as results, gaining the extension's name in the walk.
 */
#include "workload/extension_handler.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "kube/errors.h"
#include "kube/rest_mapper.h"
#include "operations/keys.h"
#include "workload/extension_requests.h"
#include "workload/namespace.h"

namespace workload {

namespace {

constexpr std::string_view kKeelson = "keelson";
constexpr std::string_view kLifecycleOwnerQuillon = "quillon";

}  // namespace

// The namespace is compared before the name and the owner field, so an extension named keelson in
// another namespace is not owned, and neither is one there whose owner field says quillon. A
// failed namespace lookup comes back as an error rather than false, which leaves the choice to the
// caller.
base::Result<bool> IsLifeCycleOwnerQuillon(const api::Extension* extension) {
  if (extension == nullptr) return false;
  auto ns = GetPodNamespace();
  if (!ns) {
    return base::Fail(base::Wrap(ns.error(), "check POD namespace while checking Lifecycle Owner"));
  }
  if (extension->GetNamespace() != *ns) return false;
  return extension->GetName() == kKeelson ||
         extension->Spec.DeploymentStrategy.ExtensionLifecycleOwner == kLifecycleOwnerQuillon;
}

// This is the ownership test given to StageAdmission. It drops a lookup error the same way
// forEachOwnedExtension does, so both agree on which extensions count.
bool IsOwned(const api::Extension& extension) {
  auto owned = IsLifeCycleOwnerQuillon(&extension);
  return owned && *owned;
}

base::Result<api::Extension> EncodeExtension(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which has to be ruled out before
  // the value is used as an object.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return base::Fail("couldn't get version/kind; json parse error: invalid JSON text");
  }
  if (!j.is_object()) {
    return base::Fail("couldn't get version/kind; json parse error: not a JSON object");
  }
  // A null kind counts as missing, not as wrongly typed: {"kind":5} gives the "not a string"
  // error, while {"kind":null}, {"kind":""} and {} all give the "missing" one.
  const auto kind = j.find("kind");
  if (kind != j.end() && !kind->is_string() && !kind->is_null()) {
    return base::Fail("couldn't get version/kind; json parse error: \"kind\" is not a string");
  }
  if (kind == j.end() || !kind->is_string() || kind->get<std::string>().empty()) {
    return base::Fail("Object 'Kind' is missing in '" + std::string(text) + "'");
  }
  api::Extension extension;
  if (auto read = extension.FromJson(j); !read) return base::Fail(read.error());
  return extension;
}

base::Result<api::ExtensionList> listOwnNamespaceExtensions(kube::ObjectClient& client,
                                                            int64_t pageSize) {
  auto ns = GetPodNamespace();
  if (!ns) return base::Fail(base::Wrap(ns.error(), "failed to get namespace of quillon cron job"));
  auto failed = [&](const base::Error& err) {
    return base::Fail(base::Wrap(err, "failed to list extension in namespace " + *ns));
  };
  // Page by page: the answer's text and its parsed tree are held for one
  // page at a time, not for the whole namespace. The pages are one snapshot
  // in the server's order, as one list would be.
  api::ExtensionList list;
  // This one options value serves every paged request; only its continue token changes between
  // them. With 250 extensions and a page size of 100, three requests return 100, 100 and 50 items,
  // and the empty token of the third ends the loop.
  kube::ListOptions page;
  page.namespace_ = *ns;
  page.limit = pageSize;
  for (;;) {
    api::ExtensionList part;
    if (auto listed = client.List(part, page); !listed) {
      // A snapshot older than the server keeps (a very slow list): once
      // more, in one piece.
      if (page.continue_.empty() || !kube::IsResourceExpired(listed.error())) {
        // An expired answer to the first request, which carries no token, is a plain failure:
        // there is no older snapshot to give up, so a second attempt would ask the same thing.
        return failed(listed.error());
      }
      // The pages gathered so far belong to the expired snapshot. Keeping them beside a fresh list
      // could repeat extensions or retain deleted ones, so the list starts again from nothing.
      list = api::ExtensionList();
      kube::ListOptions whole;
      whole.namespace_ = *ns;
      if (auto again = client.List(list, whole); !again) return failed(again.error());
      return list;
    }
    // The list takes its kind and metadata from the first page; later pages add only items. The
    // test is on the items gathered, so a page that follows only empty ones sets them again.
    if (list.items.empty()) {
      list.SetGVK(part.GetGVK());
      list.SetListMeta(part.GetListMeta());
    }
    std::move(part.items.begin(), part.items.end(), std::back_inserter(list.items));
    page.continue_ = part.GetListMeta().continue_;
    if (page.continue_.empty()) break;
  }
  // The metadata copied from the first page still describes a partial answer, such as a token and
  // 150 remaining items. Both are cleared because the list is now complete, and a caller that
  // followed the token would read the later pages twice.
  kube::ListMeta meta = list.GetListMeta();
  meta.continue_.clear();
  meta.remaining_item_count.reset();
  list.SetListMeta(meta);
  return list;
}

base::Result<void> forEachOwnedExtension(
    const api::ExtensionList& list,
    const std::function<base::Result<void>(api::Extension&)>& reconcile, bool isolate,
    const Admission& admit, std::vector<std::string>* left) {
  std::vector<base::Error> failures;
  for (const api::Extension& listed : list.items) {
    // A private copy: what the step changes does not reach the list.
    api::Extension extension = listed;
    auto owned = IsLifeCycleOwnerQuillon(&extension);
    // An extension whose ownership cannot be told is passed over without a failure, and it does
    // not appear among those left for the next run.
    if (!owned || !*owned) continue;
    // Admission is asked after ownership, so extensions of other owners neither use up the
    // budget's decision nor get reported as left.
    if (admit && !admit(extension)) {
      if (left != nullptr) left->push_back(extension.GetName());
      continue;
    }
    if (auto done = reconcile(extension); !done) {
      failures.push_back(
          base::Wrap(done.error(), "failed to reconcile for extension " + extension.GetName()));
      if (!isolate) break;
    }
  }
  if (failures.empty()) return base::Ok();
  // A lone failure keeps its own message, with or without isolation; the counting form is for two
  // or more.
  if (failures.size() == 1) return base::Fail(failures.front());
  return base::Fail(IsolatedFailures(failures));
}

// The list must not be empty, since its first element is taken as the cause. Two failures "a" and
// "b" give "2 extensions failed: a; b".
base::Error IsolatedFailures(const std::vector<base::Error>& failures) {
  std::string message = std::to_string(failures.size()) + " extensions failed: ";
  for (const base::Error& failure : failures) message += failure.Message() + "; ";
  // Cuts the separator that the loop puts after the last message.
  message.resize(message.size() - 2);
  return base::Error(std::move(message), failures.front());
}

bool IsolateFailuresSetting(const char* value) {
  return value != nullptr && operations::IsTrueText(value);
}

extensionHandler::extensionHandler(const ReconcileProvider& provider,
                                   std::vector<operations::OperatorOpt> reconcileOptions,
                                   UpdateOperatorFactory factory)
    : logging::Logger(provider.FieldLogger),
      client(provider.Client),
      dynamicClient(provider.DynamicClient),
      k8sClient(provider.K8sClient),
      scheme(provider.Scheme),
      reconcileOptions(std::move(reconcileOptions)),
      newOperator(std::move(factory)),
      recorder(provider.Recorder),
      isolateFailures(provider.IsolateFailures),
      budget(provider.Budget),
      left(provider.Left),
      objects(provider.Objects),
      deployed(provider.Deployed),
      seen(provider.Seen) {}

base::Result<std::unique_ptr<Reconciler>> NewExtensionHandler(const ReconcileProvider& provider,
                                                              UpdateOperatorFactory factory) {
  auto ns = GetPodNamespace();
  if (!ns) return base::Fail(base::Wrap(ns.error(), "identify KESTREL namespace"));
  std::vector<operations::OperatorOpt> opts{operations::WithCurrentNamespace(*ns)};
  // The configuration may be null, so IsAuthenticated has to be asked before the secret's
  // configuration is reached through it.
  if (IsAuthenticated(provider.ImagePullCfg.get()) &&
      provider.ImagePullCfg->ImagePullSecretConfig) {
    opts.push_back(
        operations::WithImagePullSecret(provider.ImagePullCfg->ImagePullSecretConfig->Name));
  }
  // A caller may pass an empty function, and calling one would throw when the first extension is
  // deployed.
  if (!factory) factory = operations::NewUpdateOperator;
  // The constructor is private and open to this friend function alone, which is why
  // std::make_unique cannot be used here.
  return std::unique_ptr<Reconciler>(
      new extensionHandler(provider, std::move(opts), std::move(factory)));
}

base::Result<void> extensionHandler::Reconcile() {
  // Each pass lists the ownership records afresh.
  listedNamespace.reset();
  // Both members have to be reset together. If the namespace stayed set, ListedFor would take the
  // emptied lists for a failed listing and return null for that namespace throughout the pass.
  listed.reset();
  auto list = listOwnNamespaceExtensions(*client);
  if (!list) return base::Fail(list.error());
  std::vector<std::string> leftHere;
  auto done = forEachOwnedExtension(
      *list, [this](api::Extension& extension) { return reconcileExtension(extension); },
      isolateFailures, StageAdmission(budget, kExtensionStageEnd, *list, IsOwned, NeedsDeploy),
      &leftHere);
  LogLeft(*this, "extension stage", budget != nullptr ? *budget : RunBudget(), leftHere);
  // The names are moved out only after LogLeft has read them. They are handed over even when the
  // stage failed, because the walk's result is returned afterwards.
  if (left != nullptr) left->extensionStage = std::move(leftHere);
  return done;
}

base::Result<void> extensionHandler::reconcileExtension(api::Extension& extension) {
  // A false answer ends the step as a success: no operator is built, and no outcome or event is
  // recorded here.
  if (!PrepareDeploy(extension, *this)) return base::Ok();
  // The observers hold a pointer to this tally, so it is declared before the operator and
  // therefore destroyed after it.
  PassTally tally;
  std::vector<operations::OperatorOpt> opts = reconcileOptions;
  operations::ObjectObserver observer = tally.Observer();
  if (objects) {
    // Each wrapper owns the observer it replaces by moving it into the capture; capturing the
    // variable by reference would make the function call itself. With everything set, one report
    // reaches the tally, then the metrics' listener, then the seen workloads.
    observer = [tallied = std::move(observer), this](const operations::ObjectReport& r) {
      tallied(r);
      objects(r);
    };
  }
  if (seen != nullptr) {
    observer = [observed = std::move(observer), this](const operations::ObjectReport& r) {
      observed(r);
      seen->Observe(r);
    };
  }
  if (recorder != nullptr || objects || seen != nullptr) {
    opts.push_back(operations::WithObjectObserver(std::move(observer)));
  }
  // The pointer leads into the handler's own member and holds until another namespace is listed or
  // the next pass begins, which is long enough for the operator of this step.
  if (operations::ListedRecords* records = ListedFor(extension)) {
    opts.push_back(operations::WithListedRecords(records));
  }
  if (recorder != nullptr) opts.push_back(operations::WithWarningObserver(WarnOn(extension)));
  std::unique_ptr<operations::UpdateOperator> op =
      newOperator(extension, *k8sClient, *scheme, *this, opts);
  auto processed = op->Process();
  if (deployed != nullptr) {
    if (processed) {
      deployed->Deployed(extension);
    } else {
      deployed->Failed(extension, processed.error());
    }
  }
  // Events are recorded for a failed pass too, so that changes made before the failure are still
  // reported.
  if (recorder != nullptr) RecordPass(*recorder, extension, tally, processed);
  if (!processed) {
    WithFields({{"extension", extension.GetName()}})
        .WithError(processed.error())
        .Error("failed processing extension");
    return processed;
  }
  return base::Ok();
}

operations::ListedRecords* extensionHandler::ListedFor(const api::Extension& extension) {
  const std::string ns = extension.GetNamespace();
  // A failed listing is remembered as well, since the namespace is set before the lists are asked
  // for. Later extensions of that namespace then get null without a new request or another log
  // line.
  if (!listedNamespace || *listedNamespace != ns) {
    listedNamespace = ns;
    listed.reset();
    auto made = operations::ListedRecords::List(*client, ns);
    if (made) {
      listed = std::move(*made);
    } else if (kube::IsNoMatchError(made.error())) {
      // A cluster without the ownership kinds (keelson's).
      WithError(made.error()).Info(std::string(kRecordsNotListed));
    } else {
      WithError(made.error()).Warn(std::string(kRecordsNotListed));
    }
  }
  return listed ? &*listed : nullptr;
}

// The recorder is used unchecked, so this may be called only when there is one, as
// reconcileExtension makes sure.
operations::WarningObserver extensionHandler::WarnOn(const api::Extension& extension) {
  return [this, &extension](std::string_view reason, std::string_view message) {
    recorder->Event(extension, EventType::kWarning, reason, message);
  };
}

operations::ObjectObserver PassTally::Observer() {
  return [this](const operations::ObjectReport& r) {
    const std::string name = client::GroupKindString(r.gvk.GK()) + " " + r.name;
    switch (r.action) {
      case operations::ObjectAction::kCreated:
        created.push_back(name);
        break;
      case operations::ObjectAction::kApplied:
        // An apply that changed nothing and was not refused leaves no trace in the tally, so a
        // pass over an up-to-date extension records no event for it.
        if (r.changed) updated.push_back(name);
        if (!r.refused.empty()) refused.emplace_back(name, r.refused);
        break;
      case operations::ObjectAction::kDeleted:
        deleted.push_back(name);
        break;
      default:
        break;
    }
  };
}

namespace {

std::string Objects(size_t n) { return std::to_string(n) + (n == 1 ? " object" : " objects"); }

// "A, B, C and 2 more".
std::string Named(const std::vector<std::string>& names) {
  std::string out;
  // The tail appears only beyond the limit: three names are given in full, and four become "A, B,
  // C and 1 more".
  const size_t shown = std::min(names.size(), kEventNamedObjects);
  for (size_t i = 0; i < shown; ++i) out += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > shown) out += " and " + std::to_string(names.size() - shown) + " more";
  return out;
}

}  // namespace

// One pass can give several events, in the order applied, pruned, refused, failed. With one object
// created and two updated, the first reads "version 1.2: created 1 object (A), updated 2 objects
// (B, C)"; a pass that changed nothing and succeeded records none.
void RecordPass(EventRecorder& recorder, const api::Extension& extension, const PassTally& tally,
                const base::Result<void>& processed) {
  const std::string version = extension.Spec.Version;
  if (!tally.created.empty() || !tally.updated.empty()) {
    std::string message = "version " + version + ": ";
    if (!tally.created.empty()) {
      message += "created " + Objects(tally.created.size()) + " (" + Named(tally.created) + ")";
    }
    if (!tally.created.empty() && !tally.updated.empty()) message += ", ";
    if (!tally.updated.empty()) {
      message += "updated " + Objects(tally.updated.size()) + " (" + Named(tally.updated) + ")";
    }
    recorder.Event(extension, EventType::kNormal, kReasonApplied, message);
  }
  if (!tally.deleted.empty()) {
    recorder.Event(extension, EventType::kNormal, kReasonPruned,
                   "deleted " + Objects(tally.deleted.size()) + " that version " + version +
                       " no longer has: " + Named(tally.deleted));
  }
  for (const auto& [object, answer] : tally.refused) {
    recorder.Event(extension, EventType::kWarning, kReasonApplyRefused,
                   "version " + version + ": kept " + object +
                       " as it is; its configuration has not changed, and the server refused "
                       "the patch: " +
                       answer);
  }
  if (!processed) {
    recorder.Event(extension, EventType::kWarning, kReasonDeployFailed,
                   "deploying version " + version + " failed: " + processed.error().Message());
  }
}

}  // namespace workload
