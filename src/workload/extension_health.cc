/*
 * Works out an extension's health from the workloads its manifest describes. The manifest is
 * rendered and each object's kind resolved through the server's mapping; Deployments, StatefulSets
 * and DaemonSets of the apps group are kept. Each is then taken from what the run has already seen
 * or read from the server, checked for the version stamp and judged by its kind's rules. The
 * verdicts are combined into one, which a processing timeout can still turn from unknown to
 * unhealthy. A workload that cannot be read or carries the wrong stamp yields an error, not a
 * verdict.
 */
#include "workload/extension_health.h"

#include "kube/builtin_types.h"
#include "kube/rest_mapper.h"
#include "operations/manifest.h"
#include "workload/extension_conditions.h"
#include "workload/seen_workloads.h"

namespace workload {

namespace {

// The version stamp must match the desired version once the extension has a recorded
// version; an out-of-sync extension is judged by conditions alone.
base::Result<void> checkVersion(const api::Extension& extension, const kube::Object& w) {
  if (extension.Status.Version.empty() || extension.Status.State == api::EXTN_STATE_OUT_OF_SYNC) {
    return base::Ok();
  }
  const auto annotations = w.GetAnnotations();
  const auto it = annotations.find(ExtensionVersionAnnotation());
  if (it == annotations.end()) {
    return base::Fail("unable to retrieve Extension Version Annotation extension instance");
  }
  // The stamp is compared with the desired version, not the recorded one. While an extension moves
  // from 1.0 to 1.1, a Deployment still stamped 1.0 gives this error, so its old pods cannot pass
  // for a healthy 1.1.
  if (it->second != extension.Spec.Version) {
    return base::Fail(
        "extension version in deployment and that of parent extension spec versions mismatch, "
        "retry after some time");
  }
  return base::Ok();
}

base::Result<std::vector<kube::Unstructured>> renderedObjects(const api::Extension& extension) {
  auto objects = operations::getKubernetesObjectsFromString(
      extension.Spec.Objects, extension.Spec.ImageRegistry, extension.GetNamespace());
  if (!objects) {
    // Only the cause's message is carried on, as text inside a new error.
    return base::Fail(
        "unable to convert extension resources string blob to unstructured resources. error: " +
        objects.error().Message());
  }
  return objects;
}

// The workload kind of the resource the server's mapping gives, if it is
// one. The resource, not the mapping's kind, which may keep the letter case
// it was asked in.
std::optional<WorkloadKind> workloadKind(const kube::GroupResource& gr) {
  // The group has to match too: a resource called deployments in another group is not judged by
  // these rules.
  if (gr.group != "apps") return std::nullopt;
  if (gr.resource == "deployments") return WorkloadKind::kDeployment;
  if (gr.resource == "statefulsets") return WorkloadKind::kStatefulSet;
  if (gr.resource == "daemonsets") return WorkloadKind::kDaemonSet;
  return std::nullopt;
}

// The resource of the object's group and kind: at its own version, else at
// any the server serves.
base::Result<std::optional<kube::GroupResource>> resolve(const kube::Unstructured& obj,
                                                         kube::RESTMapper& mapper, bool knownOnly) {
  const kube::GroupVersion gv = kube::GroupVersion::Parse(obj.GetApiVersion());
  const kube::GroupKind gk{gv.group, obj.GetKind()};
  auto map = [&](const std::vector<std::string>& versions) {
    return knownOnly ? mapper.KnownRESTMapping(gk, versions) : mapper.RESTMapping(gk, versions);
  };
  auto mapping = map({gv.version});
  // Only a "no match" earns the second, version-free request; other errors are kept as they are. A
  // Deployment written at apps/v1beta1 thus still resolves on a server that serves it only at v1.
  if (!mapping && kube::IsNoMatchError(mapping.error())) mapping = map({});
  if (!mapping) {
    // A kind the server does not know at any version is an empty success, which extensionWorkloads
    // skips. Other failures stay errors, because the object might be a workload that would
    // otherwise go unjudged.
    if (kube::IsNoMatchError(mapping.error())) return std::optional<kube::GroupResource>();
    return base::Fail(base::Wrap(mapping.error(), "resolving the kind of " + obj.GetName()));
  }
  return std::optional<kube::GroupResource>(mapping->resource.GR());
}

// A processingTimeout of zero means that no limit is set. It is kept beside the workload context
// because it bounds the extension as a whole as well as each rollout.
struct ExtensionContext {
  WorkloadContext workload;
  std::chrono::seconds processingTimeout{0};
};

ExtensionContext contextOf(const api::Extension& extension, base::Time now) {
  ExtensionContext ctx;
  const api::ExtensionStatus& s = extension.Status;
  ctx.workload.firstInstall = s.Version.empty();
  ctx.workload.updating =
      s.State == api::EXTN_STATE_PROCESSING || s.State == api::EXTN_STATE_ROLLING_BACK;
  ctx.workload.since = versionChangeTime(extension);
  ctx.workload.now = now;
  // Zero and negative values both count as no timeout and leave the rollout bound at its default.
  // A value of 600 becomes ten minutes for both limits.
  const int64_t timeout = extension.Spec.DeploymentStrategy.ProcessingTimeout;
  if (timeout > 0) {
    ctx.processingTimeout = std::chrono::seconds(timeout);
    ctx.workload.rolloutBound = ctx.processingTimeout;
  }
  return ctx;
}

// Reads one workload and judges it by its kind's rules.
template <typename T>
base::Result<api::ExtensionHealth> judge(
    kube::ObjectClient& client, const api::Extension& extension, const WorkloadRef& ref,
    const std::string& writtenNamespace, const std::string& field, const WorkloadContext& ctx,
    const logging::Logger& log, const SeenWorkloads* seen,
    api::ExtensionHealth (*rules)(const T&, const WorkloadContext&, const logging::Logger&)) {
  // T has to be the type that belongs to the reference's kind, since the lookup, the read and the
  // rules all work on this one object.
  T w;
  if (seen != nullptr && seen->Find(ref, w)) {
    // As the extension stage of this run saw it.
  } else if (auto read = client.Get(ref.key, w); !read) {
    // The message gives the namespace as the manifest wrote it, possibly empty, while the read
    // itself used the completed key.
    return base::Fail(base::Wrap(read.error(), "reading " + field + " " + ref.key.name +
                                                   " in namespace " + writtenNamespace));
  }
  // The stamp is checked before the rules run, so the state of a workload from another version
  // does not reach the verdict.
  if (auto checked = checkVersion(extension, w); !checked) return base::Fail(checked.error());
  return rules(w, ctx, log.WithField(field, w.GetName()));
}

}  // namespace

kube::GroupVersionKind WorkloadRef::GVK() const {
  switch (kind) {
    case WorkloadKind::kDeployment:
      return {"apps", "v1", "Deployment"};
    case WorkloadKind::kStatefulSet:
      return {"apps", "v1", "StatefulSet"};
    case WorkloadKind::kDaemonSet:
      return {"apps", "v1", "DaemonSet"};
  }
  return {};
}

// References keep the manifest's order, and an object written twice appears twice. The namespace
// may be empty, so a caller has to fill it in before reading, as getExtensionHealth does. One
// object that fails to resolve fails the whole call.
base::Result<std::vector<WorkloadRef>> extensionWorkloads(const api::Extension& extension,
                                                          kube::RESTMapper& mapper,
                                                          bool knownOnly) {
  auto objects = renderedObjects(extension);
  if (!objects) return base::Fail(objects.error());
  std::vector<WorkloadRef> refs;
  for (const kube::Unstructured& obj : *objects) {
    auto gr = resolve(obj, mapper, knownOnly);
    if (!gr) return base::Fail(gr.error());
    if (!*gr) continue;
    const std::optional<WorkloadKind> kind = workloadKind(**gr);
    if (!kind) continue;
    // Where the read names the namespace as written (a failed read says so):
    // the extension's when none is.
    refs.push_back({*kind, {obj.GetNamespace(), obj.GetName()}});
  }
  return refs;
}

std::optional<base::Time> versionChangeTime(const api::Extension& extension) {
  const api::ExtensionStatus& s = extension.Status;
  // Here a new version is wanted but the status still records the old one, so the conditions'
  // times may date from the old version. With 1.0 recorded, 1.1 desired and conditions a month
  // old, a ten-minute timeout would otherwise seem long past. A first install has no recorded
  // version and does use the times.
  if (s.State == api::EXTN_STATE_PROCESSING && !s.Version.empty() &&
      s.Version != extension.Spec.Version) {
    return std::nullopt;
  }
  std::optional<base::Time> latest;
  for (std::string_view type :
       {kConditionReady, kConditionProgressing, kConditionReconciling, kConditionStalled}) {
    const api::StandardCondition* c = api::FindCondition(s.Conditions, type);
    if (c == nullptr || !c->LastTransitionTime) continue;
    // The latest transition counts: Ready at 10:00 and Reconciling at 10:05 give 10:05. Conditions
    // that are absent or carry no time are skipped, and if none has one the result is empty.
    if (!latest || *c->LastTransitionTime > *latest) latest = c->LastTransitionTime;
  }
  return latest;
}

// One unhealthy workload decides the result, whatever was deployed. Healthy needs every workload
// healthy and the generation wholly deployed, so healthy with unknown gives unknown. An extension
// without workloads is healthy once wholly deployed and unknown before.
api::ExtensionHealth CombineHealth(std::span<const api::ExtensionHealth> workloads,
                                   bool whollyDeployed) {
  bool all_healthy = true;
  for (api::ExtensionHealth h : workloads) {
    if (h == api::EXTN_HEALTH_UNHEALTHY) return api::EXTN_HEALTH_UNHEALTHY;
    all_healthy = all_healthy && h == api::EXTN_HEALTH_HEALTHY;
  }
  return all_healthy && whollyDeployed ? api::EXTN_HEALTH_HEALTHY : api::EXTN_HEALTH_UNKNOWN;
}

base::Result<api::ExtensionHealth> getExtensionHealth(kube::ObjectClient& client,
                                                      const logging::Logger& log,
                                                      const api::Extension& extension,
                                                      base::Time now, bool whollyDeployed,
                                                      const SeenWorkloads* seen) {
  auto refs = extensionWorkloads(extension, client.RESTMapper());
  if (!refs) return base::Fail(refs.error());
  const ExtensionContext ctx = contextOf(extension, now);
  std::vector<api::ExtensionHealth> verdicts;
  for (WorkloadRef ref : *refs) {
    const std::string written = ref.key.namespace_;
    // The loop works on its own copy of the reference, so the key can be completed while the
    // written namespace is kept for error messages.
    if (written.empty()) ref.key.namespace_ = extension.GetNamespace();
    base::Result<api::ExtensionHealth> h = api::EXTN_HEALTH_UNKNOWN;
    switch (ref.kind) {
      case WorkloadKind::kDeployment:
        h = judge<kube::Deployment>(client, extension, ref, written, "deployment", ctx.workload,
                                    log, seen, DeploymentHealth);
        break;
      case WorkloadKind::kStatefulSet:
        h = judge<kube::StatefulSet>(client, extension, ref, written, "statefulset", ctx.workload,
                                     log, seen, StatefulSetHealth);
        break;
      case WorkloadKind::kDaemonSet:
        h = judge<kube::DaemonSet>(client, extension, ref, written, "daemonset", ctx.workload, log,
                                   seen, DaemonSetHealth);
        break;
    }
    // An error ends the judgement at once and discards the verdicts already gathered.
    if (!h) return h;
    verdicts.push_back(*h);
    // No later verdict could change the result, so the remaining workloads are not read.
    if (*h == api::EXTN_HEALTH_UNHEALTHY) break;
  }
  const logging::Logger entry = log.WithField("extension", extension.GetName());
  api::ExtensionHealth health = CombineHealth(verdicts, whollyDeployed);
  // The timeout applies only to an unknown result, including one that is unknown because the
  // generation is not wholly deployed. A healthy extension is not affected by it, and without a
  // positive timeout an unknown result stands however long it lasts.
  if (health == api::EXTN_HEALTH_UNKNOWN && ctx.processingTimeout.count() > 0 &&
      ctx.workload.Past(ctx.processingTimeout)) {
    entry.WithField("processingTimeout", static_cast<int64_t>(ctx.processingTimeout.count()))
        .Error("extension is unhealthy: still processing past its processing timeout");
    return api::EXTN_HEALTH_UNHEALTHY;
  }
  if (health == api::EXTN_HEALTH_UNKNOWN) {
    entry.Debug(whollyDeployed ? "unable to determine extension health conclusively"
                               : "the current generation is not wholly deployed");
  }
  return health;
}

}  // namespace workload
