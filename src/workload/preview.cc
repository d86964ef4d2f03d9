#include "workload/preview.h"

#include <algorithm>
#include <iterator>

#include "api/extension_integration.h"
#include "api/register.h"
#include "client/client.h"
#include "json/json.h"
#include "json/line_diff.h"
#include "json/redact.h"
#include "kube/http_transport.h"
#include "kube/scheme.h"
#include "operations/keys.h"
#include "workload/apis.h"
#include "workload/config.h"
#include "workload/image_pull_config.h"
#include "workload/namespace.h"
#include "yaml/emit.h"

namespace workload {
namespace {

// The operator of an extension that is not previewed.
class skipOperator : public operations::UpdateOperator {
 public:
  base::Result<void> Process() override { return base::Ok(); }
  base::Result<void> Rollback() override { return base::Ok(); }
};

std::string_view PathOnly(std::string_view path) { return path.substr(0, path.find('?')); }

constexpr std::string_view kLastAppliedSuffix = "/last-applied-configuration";
constexpr std::string_view kMask = "***";

// The operator reports every object under the kind the server resolves
// (operations/object_report.h), so "secret" in a manifest is masked too.
bool IsSecretKind(const kube::GroupVersionKind& gvk) {
  return gvk.group.empty() && gvk.kind == "Secret";
}

// An object as compared for "changes": without what every write moves.
kube::Json Comparable(kube::Json obj) {
  if (auto meta = obj.find("metadata"); meta != obj.end() && meta->is_object()) {
    for (const char* key : {"resourceVersion", "generation", "managedFields"}) meta->erase(key);
  }
  return obj;
}

// An object as the diff shows it: without the managed fields, the
// last-applied records (a copy of the object, Secret values included) and
// what the server assigns on its own (a dry-run create answers with a uid
// and creation time that the real one would not have).
kube::Json ForDiff(kube::Json obj) {
  if (!obj.is_object()) return obj;
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return obj;
  for (const char* key :
       {"managedFields", "resourceVersion", "uid", "creationTimestamp", "selfLink"}) {
    meta->erase(key);
  }
  if (auto a = meta->find("annotations"); a != meta->end() && a->is_object()) {
    for (auto it = a->begin(); it != a->end();) {
      it = std::string_view(it.key()).ends_with(kLastAppliedSuffix) ? a->erase(it) : std::next(it);
    }
    if (a->empty()) meta->erase("annotations");
  }
  return obj;
}

// Masks the values of a Secret's `member` in both versions, as kubectl diff
// does: "***" where a value is the same or on one side only, "*** (before)"
// and "*** (after)" where it changes. Keys stay.
void MaskMember(kube::Json& before, kube::Json& after, const char* member) {
  kube::Json* b = before.is_object() && before.contains(member) ? &before[member] : nullptr;
  kube::Json* a = after.is_object() && after.contains(member) ? &after[member] : nullptr;
  for (kube::Json* side : {b, a}) {
    if (side != nullptr && !side->is_object() && !side->is_null()) *side = std::string(kMask);
  }
  const auto entries = [](kube::Json* j) { return j != nullptr && j->is_object(); };
  if (entries(b) && entries(a)) {
    for (auto& [key, value] : b->items()) {
      auto other = a->find(key);
      if (other == a->end() || *other == value) continue;
      value = std::string(kMask) + " (before)";
      *other = std::string(kMask) + " (after)";
    }
  }
  for (kube::Json* side : {b, a}) {
    if (!entries(side)) continue;
    for (auto& [key, value] : side->items()) {
      if (!value.is_string() || !value.get_ref<const std::string&>().starts_with(kMask)) {
        value = std::string(kMask);
      }
    }
  }
}

// The entry's diff and whether the object changes, from its live version
// and the one the pass would leave (null: absent).
void Compare(PreviewEntry& e, kube::Json live, kube::Json after) {
  e.changes = live.is_null() != after.is_null() ||
              (!live.is_null() && Comparable(live) != Comparable(after));
  if (!e.changes) return;
  live = ForDiff(std::move(live));
  after = ForDiff(std::move(after));
  if (IsSecretKind(e.gvk)) {
    MaskMember(live, after, "data");
    MaskMember(live, after, "stringData");
  }
  const std::string name = e.DiffName();
  e.diff =
      json::UnifiedDiff(live.is_null() ? "" : yaml::Emit(live),
                        after.is_null() ? "" : yaml::Emit(after), "live/" + name, "merged/" + name);
}

// Turns the operator's reports into entries, from the requests sent (and
// their answers) since the previous report.
class previewObserver {
 public:
  previewObserver(kube::DryRunTransport& transport, std::vector<PreviewEntry>& entries)
      : transport_(transport), entries_(entries) {}

  void Begin(const std::string& extension) {
    extension_ = extension;
    seen_ = transport_.Sent().size();
  }

  void Observe(const operations::ObjectReport& r) {
    const std::vector<kube::Request> sent = transport_.Sent();
    const std::vector<std::optional<kube::Response>> answers = transport_.Answers();
    const size_t from = std::min(seen_, sent.size());
    seen_ = sent.size();
    // The last request of `method` for the object since the previous
    // report: a POST whose body names it, else one to its own path.
    const auto last = [&](std::string_view method) -> std::optional<size_t> {
      for (size_t i = sent.size(); i > from; --i) {
        const kube::Request& q = sent[i - 1];
        if (q.method != method) continue;
        if (method == "POST") {
          auto parsed = json::Parse(q.body);
          if (parsed && parsed->is_object() &&
              parsed->value("metadata", kube::Json::object()).value("name", "") == r.name) {
            return i - 1;
          }
        } else if (PathOnly(q.path).ends_with("/" + r.name)) {
          return i - 1;
        }
      }
      return std::nullopt;
    };
    const auto answer = [&](std::optional<size_t> i) -> kube::Json {
      if (!i || !answers[*i] || answers[*i]->status / 100 != 2) return nullptr;
      auto parsed = json::Parse(answers[*i]->body);
      return parsed && parsed->is_object() ? *parsed : kube::Json(nullptr);
    };
    const auto body = [&](std::optional<size_t> i) -> kube::Json {
      if (!i) return nullptr;
      auto parsed = json::Parse(sent[*i].body);
      if (!parsed) return nullptr;
      return IsSecretKind(r.gvk) ? json::RedactSecretValues(*parsed) : *parsed;
    };
    PreviewEntry e;
    e.extension = extension_;
    e.gvk = r.gvk;
    e.namespace_ = r.namespace_;
    e.name = r.name;
    e.kept_fields = r.kept_fields;
    e.refused = r.refused;
    const kube::Json live = answer(last("GET"));
    switch (r.action) {
      case operations::ObjectAction::kCreated: {
        e.action = "create";
        const std::optional<size_t> post = last("POST");
        kube::Json created = answer(post);
        if (created.is_null() && post) created = json::Parse(sent[*post].body).value_or(nullptr);
        Compare(e, nullptr, created.is_null() ? kube::Json::object() : std::move(created));
        break;
      }
      case operations::ObjectAction::kApplied:
      case operations::ObjectAction::kManagedByStowd: {
        const std::optional<size_t> patch = last("PATCH");
        e.patch = body(patch);
        if (r.action == operations::ObjectAction::kManagedByStowd) {
          e.action = "stowd";
        } else {
          e.action = e.patch.is_null() ? "unchanged" : "patch";
        }
        if (patch) Compare(e, live, answer(patch));
        // A patch without an answer to compare is shown as a change.
        if (patch && answer(patch).is_null()) e.changes = true;
        break;
      }
      case operations::ObjectAction::kDeleted:
        e.action = "delete";
        Compare(e, live.is_null() ? kube::Json::object() : live, nullptr);
        break;
      case operations::ObjectAction::kKept:
        e.action = "keep";
        break;
      case operations::ObjectAction::kAlreadyDeleted:
        e.action = "gone";
        break;
      case operations::ObjectAction::kNotOwned:
        // Named only: what someone else's object holds is none of the
        // extension's business, and may be a Secret.
        e.action = "foreign";
        break;
    }
    entries_.push_back(std::move(e));
  }

 private:
  kube::DryRunTransport& transport_;
  std::vector<PreviewEntry>& entries_;
  std::string extension_;
  size_t seen_ = 0;
};

}  // namespace

std::string PreviewEntry::Verdict() const {
  std::string verdict = actionVerdict();
  if (!refused.empty()) {
    verdict +=
        "; refused by the server, its configuration unchanged: kept as it is (" + refused + ")";
  }
  if (!kept_fields.empty()) {
    verdict += "; kept as other writers set them:";
    for (const std::string& field : kept_fields) verdict += " " + field;
  }
  return verdict;
}

std::string PreviewEntry::actionVerdict() const {
  if (action == "patch") {
    if (!changes) return "unchanged (the patch sent changes nothing)";
    return diff.empty() ? "patch (only its last-applied annotation changes)" : "patch";
  }
  if (action == "delete") return "delete (dropped by this version)";
  if (action == "keep") {
    return "skipped (dropped by this version, but annotated " + operations::kDoNotDeleteAnnotation +
           ")";
  }
  if (action == "gone") return "unchanged (dropped by this version, and already deleted)";
  if (action == "foreign") {
    return "skipped (dropped by this version, but not deployed by this extension)";
  }
  if (action == "stowd") {
    return changes ? "skipped: managed by stowd (only the extension's owner reference is removed)"
                   : "skipped: managed by stowd";
  }
  return action;  // create, unchanged
}

std::string PreviewEntry::DiffName() const {
  std::string out = gvk.ApiVersion();
  std::replace(out.begin(), out.end(), '/', '.');
  out += "." + gvk.kind;
  if (!namespace_.empty()) out += "." + namespace_;
  return out + "." + name;
}

kube::Json PreviewEntry::ToJson() const {
  kube::Json j = {{"extension", extension}, {"action", action}, {"apiVersion", gvk.ApiVersion()},
                  {"kind", gvk.kind},       {"name", name},     {"changes", changes}};
  if (!namespace_.empty()) j["namespace"] = namespace_;
  if (!patch.is_null()) j["patch"] = patch;
  if (!diff.empty()) j["diff"] = diff;
  if (!kept_fields.empty()) j["keptFields"] = kept_fields;
  if (!refused.empty()) j["refused"] = refused;
  return j;
}

bool Preview::Changes() const {
  return std::any_of(entries.begin(), entries.end(),
                     [](const PreviewEntry& e) { return e.changes; });
}

base::Result<Preview> PreviewPass(const kube::RestConfig& config, const logging::Logger& log,
                                  std::string_view only) {
  PreviewOptions options;
  options.only = std::string(only);
  return PreviewPass(config, log, options);
}

base::Result<Preview> PreviewPass(const kube::RestConfig& config, const logging::Logger& log,
                                  const PreviewOptions& options) {
  const std::string_view only = options.only;
  kube::Scheme& scheme = kube::DefaultScheme();
  // The kinds a run registers, once per process.
  if (!scheme.Recognizes(api::SchemeGroupVersion().WithKind("Extension"))) {
    if (auto r = AddToScheme(scheme); !r) return base::Fail(r.error());
    if (auto r = api::integration::AddToScheme(scheme); !r) return base::Fail(r.error());
  }
  auto http = kube::NewHttpTransport(config);
  if (!http) return base::Fail(base::Wrap(http.error(), "unable to create kubernetes client"));
  auto transport = std::make_shared<kube::DryRunTransport>(std::move(*http));
  client::K8SClientOptions k8s_options;
  k8s_options.transport = transport;
  k8s_options.scheme = &scheme;
  // One request at a time: the preview tells each object's entry from the
  // requests made since the previous object's report, which reads made
  // ahead would have left behind. What the pass decides is the same.
  k8s_options.max_concurrent_requests = 1;
  auto k8s = client::NewK8SClient(&config, log, k8s_options);
  if (!k8s) return base::Fail(base::Wrap(k8s.error(), "unable to create kubernetes client"));

  Preview preview;
  // A pass that cannot read its pull secret ends at its set-up.
  auto secret = std::make_shared<ImagePullSecretConfig>(options.pull_secret);
  auto pull = GetImagePullConfig((*k8s)->CachingClient(), secret);
  if (!pull) {
    preview.error = base::Wrap(pull.error(), "failed to get image pull config");
    preview.requests = transport->Sent();
    return preview;
  }

  previewObserver observer(*transport, preview.entries);
  bool found = only.empty();
  UpdateOperatorFactory factory = [&](api::Extension& extension, client::K8SClient& k8sClient,
                                      kube::Scheme& s, const logging::Logger& logger,
                                      const std::vector<operations::OperatorOpt>& opts)
      -> std::unique_ptr<operations::UpdateOperator> {
    if (!only.empty() && extension.GetName() != only) return std::make_unique<skipOperator>();
    found = true;
    observer.Begin(extension.GetName());
    std::vector<operations::OperatorOpt> observed = opts;
    observed.push_back(operations::WithObjectObserver(
        [&observer](const operations::ObjectReport& r) { observer.Observe(r); }));
    return operations::NewUpdateOperator(extension, k8sClient, s, logger, observed);
  };
  const ReconcileProvider provider{
      .FieldLogger = log,
      .Client = &(*k8s)->CachingClient(),
      .DynamicClient = &(*k8s)->DynamicClient(),
      .K8sClient = k8s->get(),
      .Scheme = &scheme,
      .ImagePullCfg = *pull,
  };
  auto handler = NewExtensionHandler(provider, factory);
  if (!handler) return base::Fail(handler.error());
  if (auto reconciled = (*handler)->Reconcile(); !reconciled) preview.error = reconciled.error();
  preview.requests = transport->Sent();
  if (!found) {
    auto ns = GetPodNamespace();
    return base::Fail("extension " + std::string(only) + " is not an extension of namespace " +
                      (ns ? *ns : std::string("?")) + " whose life cycle quillon-workload owns");
  }
  return preview;
}

}  // namespace workload
