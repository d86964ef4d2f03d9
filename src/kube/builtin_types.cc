/*
 * Maps typed Kubernetes objects to and from JSON and registers them with a Scheme. For a whole
 * object, ReadFields fills the typed members from a JsonReader and WriteFields puts them into a
 * JSON value the caller supplies; the two must agree on key names, or a value is lost on the way
 * through. The smaller types used as list elements have Read and ToJson instead, and keep the JSON
 * they came from so that members without a typed field survive a round trip. AddBuiltinTypes ties
 * each object type to its group, version and kind.
 */
#include "kube/builtin_types.h"

#include "kube/config.h"

namespace kube {
namespace {

// Fixes the omit flag for the status timestamps, so a time that was never set is left out.
void OptionalTime(Json& obj, std::string_view key, const std::optional<base::Time>& t) {
  field::Time(obj, key, t, /*omit_absent=*/true);
}

}  // namespace

ObjectReference ObjectReference::Read(const JsonReader& in) {
  ObjectReference r;
  r.api_version = in.String("apiVersion");
  r.kind = in.String("kind");
  r.namespace_ = in.String("namespace");
  r.name = in.String("name");
  r.uid = in.String("uid");
  r.resource_version = in.String("resourceVersion");
  r.field_path = in.String("fieldPath");
  // Keeps the source JSON beside the typed fields; ToJson starts from it.
  r.original = in.Self();
  return r;
}

Json ObjectReference::ToJson() const {
  // Starting from the source JSON carries over members that have no typed field here. A reference
  // built in code has no source object, so it starts from {} and holds just what is written below.
  // The typed fields are written afterwards, so a changed name replaces the one that was read.
  Json j = original.is_object() ? original : Json::object();
  field::String(j, "apiVersion", api_version, true);
  field::String(j, "kind", kind, true);
  field::String(j, "namespace", namespace_, true);
  field::String(j, "name", name, true);
  field::String(j, "uid", uid, true);
  field::String(j, "resourceVersion", resource_version, true);
  field::String(j, "fieldPath", field_path, true);
  return j;
}

LocalObjectReference LocalObjectReference::Read(const JsonReader& in) {
  LocalObjectReference r;
  r.name = in.String("name");
  r.original = in.Self();
  return r;
}

Json LocalObjectReference::ToJson() const {
  // Same scheme as ObjectReference: begin with the source object if there is one, then write the
  // typed name over it.
  Json j = original.is_object() ? original : Json::object();
  field::String(j, "name", name, true);
  return j;
}

Condition Condition::Read(const JsonReader& in) {
  Condition c;
  c.type = in.String("type");
  c.status = in.String("status");
  c.reason = in.String("reason");
  c.message = in.String("message");
  // The three times are taken as plain strings, unlike the parsed times of Job and CronJob, so
  // their text goes back out without being reformatted.
  c.last_update_time = in.String("lastUpdateTime");
  c.last_transition_time = in.String("lastTransitionTime");
  c.last_probe_time = in.String("lastProbeTime");
  c.original = in.Self();
  return c;
}

Json Condition::ToJson() const {
  Json j = original.is_object() ? original : Json::object();
  // Kubernetes requires type and status in a condition, so these two pass false where the optional
  // members pass true.
  field::String(j, "type", type, false);
  field::String(j, "status", status, false);
  field::String(j, "reason", reason, true);
  field::String(j, "message", message, true);
  field::String(j, "lastUpdateTime", last_update_time, true);
  field::String(j, "lastTransitionTime", last_transition_time, true);
  field::String(j, "lastProbeTime", last_probe_time, true);
  return j;
}

Container Container::Read(const JsonReader& in) {
  Container c;
  c.name = in.String("name");
  c.image = in.String("image");
  // Just name and image are typed. Ports, env, resources and the rest of a container live in this
  // copy alone, and dropping it would lose them when the pod is written back.
  c.original = in.Self();
  return c;
}

Json Container::ToJson() const {
  Json j = original.is_object() ? original : Json::object();
  // A container must have a name, while Kubernetes allows the image to be left out, hence the
  // different flags.
  field::String(j, "name", name, false);
  field::String(j, "image", image, true);
  return j;
}

// ---- Secret ----

void Secret::WriteFields(Json& out) const {
  field::String(out, "type", type, true);
  std::map<std::string, std::string> encoded;
  // In memory, data holds decoded bytes, and base64 exists only in the JSON: a value of "x" is
  // written as "eA==". Encoding goes into a separate map, so the object itself is unchanged by
  // writing.
  for (const auto& [k, v] : data) encoded.emplace(k, EncodeBase64(v));
  field::StringMap(out, "data", encoded, true);
  // Unlike data, stringData is plain text in the Kubernetes API, so it is written without base64
  // in this direction and read without decoding in the other.
  field::StringMap(out, "stringData", string_data, true);
  field::OptionalBool(out, "immutable", immutable);
}

// The one ReadFields here that returns an error itself, when a data value is not valid base64. It
// stops at that entry, leaving type and the entries before it already replaced but stringData and
// immutable as they were, so a caller should not use the object after a failure.
base::Result<void> Secret::ReadFields(const JsonReader& in) {
  type = in.String("type");
  // Needed when an object is read into twice: emplace does not overwrite, so an old entry under
  // the same key would win over the new one.
  data.clear();
  for (const auto& [k, v] : in.StringMap("data")) {
    auto decoded = DecodeBase64(v);
    // The wrap names the entry, for example data[token], so that the reader can tell which value
    // failed.
    if (!decoded) return base::Fail(base::Wrap(decoded.error(), "data[" + k + "]"));
    data.emplace(k, std::move(*decoded));
  }
  string_data = in.StringMap("stringData");
  immutable = in.OptionalBool("immutable");
  return base::Ok();
}

// ---- CronJob ----

void CronJob::WriteFields(Json& out) const {
  Json& s = field::Child(out, "spec");
  // A CronJob cannot exist without a schedule, so this member passes false; the settings after it
  // are optional.
  field::String(s, "schedule", spec.schedule, false);
  field::OptionalBool(s, "suspend", spec.suspend);
  field::String(s, "concurrencyPolicy", spec.concurrency_policy, true);
  field::OptionalInt(s, "startingDeadlineSeconds", spec.starting_deadline_seconds);
  // The history limits are optional because zero and absent differ: 0 keeps no finished jobs,
  // while an absent limit gets the server's default, which is 3 for successful jobs and 1 for
  // failed ones.
  field::OptionalInt(s, "successfulJobsHistoryLimit", spec.successful_jobs_history_limit);
  field::OptionalInt(s, "failedJobsHistoryLimit", spec.failed_jobs_history_limit);
  Json& st = field::Child(out, "status");
  WriteList(st, "active", status.active, true);
  OptionalTime(st, "lastScheduleTime", status.last_schedule_time);
}

base::Result<void> CronJob::ReadFields(const JsonReader& in) {
  const JsonReader s = in.Child("spec");
  // Resetting first means that a member the code below does not set returns to its default instead
  // of keeping a value from an earlier read. The other types with a spec or status do the same.
  spec = {};
  spec.schedule = s.String("schedule");
  spec.suspend = s.OptionalBool("suspend");
  spec.concurrency_policy = s.String("concurrencyPolicy");
  spec.starting_deadline_seconds = s.OptionalInt("startingDeadlineSeconds");
  spec.successful_jobs_history_limit = s.OptionalInt("successfulJobsHistoryLimit");
  spec.failed_jobs_history_limit = s.OptionalInt("failedJobsHistoryLimit");
  const JsonReader st = in.Child("status");
  status = {};
  status.active = ReadList<ObjectReference>(st, "active");
  status.last_schedule_time = st.Time("lastScheduleTime");
  return base::Ok();
}

// ---- Job ----

void Job::WriteFields(Json& out) const {
  Json& s = field::Child(out, "spec");
  // These limits stay optional so that an explicit 0 is kept apart from no value: backoffLimit 0
  // means no retries, whereas an absent one defaults to 6 on the server.
  field::OptionalInt(s, "parallelism", spec.parallelism);
  field::OptionalInt(s, "completions", spec.completions);
  field::OptionalInt(s, "backoffLimit", spec.backoff_limit);
  field::OptionalInt(s, "activeDeadlineSeconds", spec.active_deadline_seconds);
  Json& st = field::Child(out, "status");
  // Kubernetes leaves zero counters out of a Job's status, so a Job that has not started any pods
  // may show none of these three.
  field::Int(st, "active", status.active, true);
  field::Int(st, "succeeded", status.succeeded, true);
  field::Int(st, "failed", status.failed, true);
  OptionalTime(st, "startTime", status.start_time);
  OptionalTime(st, "completionTime", status.completion_time);
  WriteList(st, "conditions", status.conditions, true);
}

base::Result<void> Job::ReadFields(const JsonReader& in) {
  const JsonReader s = in.Child("spec");
  spec = {};
  spec.parallelism = s.OptionalInt("parallelism");
  spec.completions = s.OptionalInt("completions");
  spec.backoff_limit = s.OptionalInt("backoffLimit");
  spec.active_deadline_seconds = s.OptionalInt("activeDeadlineSeconds");
  const JsonReader st = in.Child("status");
  status = {};
  status.active = st.Int("active");
  status.succeeded = st.Int("succeeded");
  status.failed = st.Int("failed");
  status.start_time = st.Time("startTime");
  status.completion_time = st.Time("completionTime");
  status.conditions = ReadList<Condition>(st, "conditions");
  return base::Ok();
}

// ---- Pod ----

void Pod::WriteFields(Json& out) const {
  Json& s = field::Child(out, "spec");
  field::String(s, "nodeName", spec.node_name, true);
  field::String(s, "serviceAccountName", spec.service_account_name, true);
  // The container list passes false, since a pod spec must have one; imagePullSecrets is optional
  // and passes true.
  WriteList(s, "containers", spec.containers, false);
  WriteList(s, "imagePullSecrets", spec.image_pull_secrets, true);
  Json& st = field::Child(out, "status");
  field::String(st, "phase", status.phase, true);
  field::String(st, "reason", status.reason, true);
  field::String(st, "message", status.message, true);
  WriteList(st, "conditions", status.conditions, true);
}

base::Result<void> Pod::ReadFields(const JsonReader& in) {
  const JsonReader s = in.Child("spec");
  spec = {};
  spec.node_name = s.String("nodeName");
  spec.service_account_name = s.String("serviceAccountName");
  // Each list read here has a matching WriteList with the same key and element type in
  // WriteFields; change both together.
  spec.containers = ReadList<Container>(s, "containers");
  spec.image_pull_secrets = ReadList<LocalObjectReference>(s, "imagePullSecrets");
  const JsonReader st = in.Child("status");
  status = {};
  status.phase = st.String("phase");
  status.reason = st.String("reason");
  status.message = st.String("message");
  status.conditions = ReadList<Condition>(st, "conditions");
  return base::Ok();
}

// ---- Deployment ----

void Deployment::WriteFields(Json& out) const {
  Json& s = field::Child(out, "spec");
  // Optional because 0 is a real setting: it scales the Deployment down to nothing, while an
  // absent value defaults to 1 on the server.
  field::OptionalInt(s, "replicas", spec.replicas);
  field::OptionalInt(s, "progressDeadlineSeconds", spec.progress_deadline_seconds);
  Json& st = field::Child(out, "status");
  // This is the metadata.generation the controller last acted on. While it is behind the object's
  // own generation, the counts below describe an older spec.
  field::Int(st, "observedGeneration", status.observed_generation, true);
  field::Int(st, "replicas", status.replicas, true);
  field::Int(st, "updatedReplicas", status.updated_replicas, true);
  field::Int(st, "readyReplicas", status.ready_replicas, true);
  field::Int(st, "availableReplicas", status.available_replicas, true);
  field::Int(st, "unavailableReplicas", status.unavailable_replicas, true);
  WriteList(st, "conditions", status.conditions, true);
}

base::Result<void> Deployment::ReadFields(const JsonReader& in) {
  const JsonReader s = in.Child("spec");
  spec = {};
  spec.replicas = s.OptionalInt("replicas");
  spec.progress_deadline_seconds = s.OptionalInt("progressDeadlineSeconds");
  const JsonReader st = in.Child("status");
  status = {};
  status.observed_generation = st.Int("observedGeneration");
  status.replicas = st.Int("replicas");
  status.updated_replicas = st.Int("updatedReplicas");
  status.ready_replicas = st.Int("readyReplicas");
  status.available_replicas = st.Int("availableReplicas");
  status.unavailable_replicas = st.Int("unavailableReplicas");
  status.conditions = ReadList<Condition>(st, "conditions");
  return base::Ok();
}

// ---- StatefulSet ----

void StatefulSet::WriteFields(Json& out) const {
  Json& s = field::Child(out, "spec");
  field::OptionalInt(s, "replicas", spec.replicas);
  // updateStrategy is opened only when there is something to put in it. A partition alone is
  // enough: with an empty type and partition 2 the result is {"rollingUpdate":{"partition":2}}.
  // The test is for presence, not value, so a partition of 0 is written too.
  if (!spec.update_strategy_type.empty() || spec.partition) {
    Json& strategy = field::Child(s, "updateStrategy");
    field::String(strategy, "type", spec.update_strategy_type, true);
    if (spec.partition) {
      field::OptionalInt(field::Child(strategy, "rollingUpdate"), "partition", spec.partition);
    }
  }
  Json& st = field::Child(out, "status");
  field::Int(st, "observedGeneration", status.observed_generation, true);
  // Passes false, unlike the same count in a Deployment: the Kubernetes API writes a StatefulSet's
  // status.replicas even when it is zero.
  field::Int(st, "replicas", status.replicas, false);
  field::Int(st, "readyReplicas", status.ready_replicas, true);
  field::Int(st, "currentReplicas", status.current_replicas, true);
  field::Int(st, "updatedReplicas", status.updated_replicas, true);
  // Optional here but a plain count in Deployment, so a status that does not report availability
  // can be told from one that reports 0 available.
  field::OptionalInt(st, "availableReplicas", status.available_replicas);
  field::String(st, "currentRevision", status.current_revision, true);
  field::String(st, "updateRevision", status.update_revision, true);
  WriteList(st, "conditions", status.conditions, true);
}

base::Result<void> StatefulSet::ReadFields(const JsonReader& in) {
  const JsonReader s = in.Child("spec");
  spec = {};
  spec.replicas = s.OptionalInt("replicas");
  const JsonReader strategy = s.Child("updateStrategy");
  spec.update_strategy_type = strategy.String("type");
  // Reads spec.updateStrategy.rollingUpdate.partition, the same path that WriteFields builds one
  // level at a time.
  spec.partition = strategy.Child("rollingUpdate").OptionalInt("partition");
  const JsonReader st = in.Child("status");
  status = {};
  status.observed_generation = st.Int("observedGeneration");
  status.replicas = st.Int("replicas");
  status.ready_replicas = st.Int("readyReplicas");
  status.current_replicas = st.Int("currentReplicas");
  status.updated_replicas = st.Int("updatedReplicas");
  status.available_replicas = st.OptionalInt("availableReplicas");
  status.current_revision = st.String("currentRevision");
  status.update_revision = st.String("updateRevision");
  status.conditions = ReadList<Condition>(st, "conditions");
  return base::Ok();
}

// ---- DaemonSet ----

void DaemonSet::WriteFields(Json& out) const {
  // With no strategy type, the spec in the output is not touched at all; the strategy type is the
  // only spec member typed for a DaemonSet.
  if (!spec.update_strategy_type.empty()) {
    field::String(field::Child(field::Child(out, "spec"), "updateStrategy"), "type",
                  spec.update_strategy_type, true);
  }
  Json& st = field::Child(out, "status");
  field::Int(st, "observedGeneration", status.observed_generation, true);
  // Kubernetes writes these four counts even at zero, so they pass false. A DaemonSet that matches
  // no node thus still shows desiredNumberScheduled as 0; the three counts after them may be
  // absent.
  field::Int(st, "currentNumberScheduled", status.current_number_scheduled, false);
  field::Int(st, "desiredNumberScheduled", status.desired_number_scheduled, false);
  field::Int(st, "numberMisscheduled", status.number_misscheduled, false);
  field::Int(st, "numberReady", status.number_ready, false);
  field::Int(st, "updatedNumberScheduled", status.updated_number_scheduled, true);
  field::Int(st, "numberAvailable", status.number_available, true);
  field::Int(st, "numberUnavailable", status.number_unavailable, true);
  WriteList(st, "conditions", status.conditions, true);
}

base::Result<void> DaemonSet::ReadFields(const JsonReader& in) {
  spec = {};
  spec.update_strategy_type = in.Child("spec").Child("updateStrategy").String("type");
  const JsonReader st = in.Child("status");
  status = {};
  status.observed_generation = st.Int("observedGeneration");
  status.current_number_scheduled = st.Int("currentNumberScheduled");
  status.desired_number_scheduled = st.Int("desiredNumberScheduled");
  status.number_misscheduled = st.Int("numberMisscheduled");
  status.number_ready = st.Int("numberReady");
  status.updated_number_scheduled = st.Int("updatedNumberScheduled");
  status.number_available = st.Int("numberAvailable");
  status.number_unavailable = st.Int("numberUnavailable");
  status.conditions = ReadList<Condition>(st, "conditions");
  return base::Ok();
}

// ---- Namespace ----

void Namespace::WriteFields(Json& out) const {
  // The phase is the only typed member of a Namespace, so nothing is written to its spec.
  Json& st = field::Child(out, "status");
  field::String(st, "phase", status.phase, true);
}

base::Result<void> Namespace::ReadFields(const JsonReader& in) {
  status = {};
  status.phase = in.Child("status").String("phase");
  return base::Ok();
}

// ---- ServiceAccount ----

void ServiceAccount::WriteFields(Json& out) const {
  // A ServiceAccount has no spec or status, so its members go straight into the top level of the
  // object.
  WriteList(out, "secrets", secrets, true);
  WriteList(out, "imagePullSecrets", image_pull_secrets, true);
  // Kept optional because absent is not false: the token is mounted by default, and only an
  // explicit false opts out.
  field::OptionalBool(out, "automountServiceAccountToken", automount_service_account_token);
}

base::Result<void> ServiceAccount::ReadFields(const JsonReader& in) {
  secrets = ReadList<ObjectReference>(in, "secrets");
  image_pull_secrets = ReadList<LocalObjectReference>(in, "imagePullSecrets");
  automount_service_account_token = in.OptionalBool("automountServiceAccountToken");
  return base::Ok();
}

// ---- registration ----

namespace {

// Registers a type and its list in one step: kind "Pod" maps to Pod and "PodList" to
// TypedList<Pod>. If the first registration fails, the list is not tried.
template <typename T>
base::Result<void> AddWithList(Scheme& scheme, const GroupVersion& gv, const std::string& kind) {
  if (auto r = scheme.AddKnownType<T>(gv.WithKind(kind)); !r) return r;
  return scheme.AddKnownType<TypedList<T>>(gv.WithKind(kind + "List"));
}

}  // namespace

// Stops at the first failure and returns it. Kinds added before that stay registered, so after an
// error the scheme is only partly filled.
base::Result<void> AddBuiltinTypes(Scheme& scheme) {
  // The core group has an empty name, which is why its objects carry apiVersion "v1" and not
  // "group/v1".
  const GroupVersion core{"", "v1"};
  const GroupVersion batch{"batch", "v1"};
  const GroupVersion batch_beta{"batch", "v1beta1"};
  const GroupVersion apps{"apps", "v1"};
  for (const GroupVersion& gv : {core, batch, batch_beta, apps}) scheme.AddStandardKinds(gv);
  if (auto r = AddWithList<Secret>(scheme, core, "Secret"); !r) return r;
  if (auto r = AddWithList<Pod>(scheme, core, "Pod"); !r) return r;
  if (auto r = AddWithList<Namespace>(scheme, core, "Namespace"); !r) return r;
  if (auto r = AddWithList<ServiceAccount>(scheme, core, "ServiceAccount"); !r) return r;
  if (auto r = AddWithList<Job>(scheme, batch, "Job"); !r) return r;
  if (auto r = AddWithList<CronJob>(scheme, batch, "CronJob"); !r) return r;
  // One C++ type now stands for two versions, so the type alone no longer determines which
  // apiVersion to use; the defaults below settle that.
  if (auto r = AddWithList<CronJob>(scheme, batch_beta, "CronJob"); !r) return r;
  // Every supported server serves batch/v1 (since 1.21, and only it since
  // 1.25): a CronJob that names no version is one of those.
  if (auto r = scheme.SetDefaultKind<CronJob>(batch.WithKind("CronJob")); !r) return r;
  // The list type was registered under both versions as well and needs its own default.
  if (auto r = scheme.SetDefaultKind<CronJobList>(batch.WithKind("CronJobList")); !r) return r;
  if (auto r = AddWithList<Deployment>(scheme, apps, "Deployment"); !r) return r;
  if (auto r = AddWithList<StatefulSet>(scheme, apps, "StatefulSet"); !r) return r;
  return AddWithList<DaemonSet>(scheme, apps, "DaemonSet");
}

}  // namespace kube
