#include "workload/preview.h"

#include <algorithm>
#include <span>

#include "api/extension_integration.h"
#include "api/register.h"
#include "client/client.h"
#include "json/json.h"
#include "json/redact.h"
#include "kube/http_transport.h"
#include "kube/scheme.h"
#include "workload/apis.h"
#include "workload/config.h"
#include "workload/image_pull_config.h"
#include "workload/namespace.h"

namespace workload {
namespace {

// The operator of an extension that is not previewed.
class skipOperator : public operations::UpdateOperator {
 public:
  base::Result<void> Process() override { return base::Ok(); }
  base::Result<void> Rollback() override { return base::Ok(); }
};

std::string_view PathOnly(std::string_view path) { return path.substr(0, path.find('?')); }

// An object as compared for "changes": without what every write moves.
kube::Json Comparable(kube::Json obj) {
  if (auto meta = obj.find("metadata"); meta != obj.end() && meta->is_object()) {
    for (const char* key : {"resourceVersion", "generation", "managedFields"}) meta->erase(key);
  }
  return obj;
}

// Turns the operator's reports into entries, taking the bodies from the
// requests sent since the previous report.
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
    const std::span<const kube::Request> since(sent.begin() + from, sent.end());
    seen_ = sent.size();
    // The answer to the last request of `method` to the object's own path.
    const auto answer = [&](std::string_view method) -> kube::Json {
      for (size_t i = sent.size(); i > from; --i) {
        const kube::Request& q = sent[i - 1];
        if (q.method != method || !PathOnly(q.path).ends_with("/" + r.name)) continue;
        if (!answers[i - 1] || answers[i - 1]->status / 100 != 2) return nullptr;
        auto parsed = json::Parse(answers[i - 1]->body);
        return parsed ? *parsed : kube::Json(nullptr);
      }
      return nullptr;
    };
    PreviewEntry e;
    e.extension = extension_;
    e.gvk = r.gvk;
    e.namespace_ = r.namespace_;
    e.name = r.name;
    const bool secret = r.gvk.group.empty() && r.gvk.kind == "Secret";
    const auto body = [&](std::string_view method) -> kube::Json {
      for (auto it = since.rbegin(); it != since.rend(); ++it) {
        if (it->method != method) continue;
        auto parsed = json::Parse(it->body);
        if (!parsed) continue;
        const bool match =
            method == "POST"
                ? parsed->is_object() &&
                      parsed->value("metadata", kube::Json::object()).value("name", "") == r.name
                : PathOnly(it->path).ends_with("/" + r.name);
        if (match) return secret ? json::RedactSecretValues(*parsed) : *parsed;
      }
      return nullptr;
    };
    switch (r.action) {
      case operations::ObjectAction::kCreated:
        e.action = "create";
        e.object = body("POST");
        break;
      case operations::ObjectAction::kApplied:
        e.patch = body("PATCH");
        e.action = e.patch.is_null() ? "unchanged" : "patch";
        if (!e.patch.is_null()) {
          const kube::Json live = answer("GET");
          const kube::Json after = answer("PATCH");
          e.changes = live.is_null() || after.is_null() || Comparable(live) != Comparable(after);
        }
        break;
      case operations::ObjectAction::kManagedByStowd:
        e.action = "stowd";
        if (r.changed) e.patch = body("PATCH");
        break;
      case operations::ObjectAction::kDeleted:
        e.action = "delete";
        break;
      case operations::ObjectAction::kKept:
        e.action = "keep";
        break;
      case operations::ObjectAction::kAlreadyDeleted:
        e.action = "gone";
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

kube::Json PreviewEntry::ToJson() const {
  kube::Json j = {{"extension", extension},
                  {"action", action},
                  {"apiVersion", gvk.ApiVersion()},
                  {"kind", gvk.kind},
                  {"name", name}};
  if (!namespace_.empty()) j["namespace"] = namespace_;
  if (!object.is_null()) j["object"] = object;
  if (!patch.is_null()) j["patch"] = patch;
  if (action == "patch") j["changes"] = changes;
  return j;
}

base::Result<Preview> PreviewPass(const kube::RestConfig& config, const logging::Logger& log,
                                  std::string_view only) {
  kube::Scheme& scheme = kube::DefaultScheme();
  // The kinds a run registers, once per process.
  if (!scheme.Recognizes(api::SchemeGroupVersion().WithKind("Extension"))) {
    if (auto r = AddToScheme(scheme); !r) return base::Fail(r.error());
    if (auto r = api::integration::AddToScheme(scheme); !r) return base::Fail(r.error());
  }
  auto http = kube::NewHttpTransport(config);
  if (!http) return base::Fail(base::Wrap(http.error(), "unable to create kubernetes client"));
  auto transport = std::make_shared<kube::DryRunTransport>(std::move(*http));
  client::K8SClientOptions options;
  options.transport = transport;
  options.scheme = &scheme;
  auto k8s = client::NewK8SClient(&config, log, options);
  if (!k8s) return base::Fail(base::Wrap(k8s.error(), "unable to create kubernetes client"));

  auto secret = std::make_shared<ImagePullSecretConfig>(DefaultImagePullSecretConfig());
  auto pull = GetImagePullConfig((*k8s)->CachingClient(), secret);
  if (!pull) return base::Fail(base::Wrap(pull.error(), "failed to get image pull config"));

  Preview preview;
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
