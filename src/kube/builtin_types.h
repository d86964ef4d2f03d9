// Built-in kinds as typed records, with the fields programs read. Members
// not modelled here are kept from the JSON a record was read from (see
// TypedObject), inside nested records too where they are lists of records.
#ifndef QUILLON_KUBE_BUILTIN_TYPES_H_
#define QUILLON_KUBE_BUILTIN_TYPES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kube/scheme.h"

namespace kube {

struct ObjectReference {
  std::string api_version;
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string uid;
  std::string resource_version;
  std::string field_path;
  Json original = Json::object();
  static ObjectReference Read(const JsonReader& in);
  Json ToJson() const;
};

struct LocalObjectReference {
  std::string name;
  Json original = Json::object();
  static LocalObjectReference Read(const JsonReader& in);
  Json ToJson() const;
};

// A condition of the usual shape (Job, Deployment, Pod ...). Time stamps
// are kept as the server wrote them.
struct Condition {
  std::string type;
  std::string status;
  std::string reason;
  std::string message;
  std::string last_update_time;
  std::string last_transition_time;
  std::string last_probe_time;
  Json original = Json::object();
  static Condition Read(const JsonReader& in);
  Json ToJson() const;
};

// core/v1 Secret. `data` holds the values decoded from base64.
class Secret : public TypedObject {
 public:
  QUILLON_KUBE_TYPED_OBJECT(Secret, "*v1.Secret")
  std::string type;
  std::map<std::string, std::string> data;
  std::map<std::string, std::string> string_data;
  std::optional<bool> immutable;

 protected:
  void WriteFields(Json& out) const override;
  base::Result<void> ReadFields(const JsonReader& in) override;
};

// batch/v1 and batch/v1beta1 CronJob (the same fields in both).
class CronJob : public TypedObject {
 public:
  QUILLON_KUBE_TYPED_OBJECT(CronJob, "*v1.CronJob")
  struct Spec {
    std::string schedule;
    std::optional<bool> suspend;
    std::string concurrency_policy;
    std::optional<int64_t> starting_deadline_seconds;
    std::optional<int64_t> successful_jobs_history_limit;
    std::optional<int64_t> failed_jobs_history_limit;
  } spec;
  struct Status {
    std::vector<ObjectReference> active;
    std::optional<base::Time> last_schedule_time;
  } status;

 protected:
  void WriteFields(Json& out) const override;
  base::Result<void> ReadFields(const JsonReader& in) override;
};

// batch/v1 Job.
class Job : public TypedObject {
 public:
  QUILLON_KUBE_TYPED_OBJECT(Job, "*v1.Job")
  struct Spec {
    std::optional<int64_t> parallelism;
    std::optional<int64_t> completions;
    std::optional<int64_t> backoff_limit;
    std::optional<int64_t> active_deadline_seconds;
  } spec;
  struct Status {
    int64_t active = 0;
    int64_t succeeded = 0;
    int64_t failed = 0;
    std::optional<base::Time> start_time;
    std::optional<base::Time> completion_time;
    std::vector<Condition> conditions;
  } status;

 protected:
  void WriteFields(Json& out) const override;
  base::Result<void> ReadFields(const JsonReader& in) override;
};

struct Container {
  std::string name;
  std::string image;
  Json original = Json::object();
  static Container Read(const JsonReader& in);
  Json ToJson() const;
};

// core/v1 Pod.
class Pod : public TypedObject {
 public:
  QUILLON_KUBE_TYPED_OBJECT(Pod, "*v1.Pod")
  struct Spec {
    std::string node_name;
    std::string service_account_name;
    std::vector<Container> containers;
    std::vector<LocalObjectReference> image_pull_secrets;
  } spec;
  struct Status {
    std::string phase;
    std::string reason;
    std::string message;
    std::vector<Condition> conditions;
  } status;

 protected:
  void WriteFields(Json& out) const override;
  base::Result<void> ReadFields(const JsonReader& in) override;
};

// apps/v1 Deployment.
class Deployment : public TypedObject {
 public:
  QUILLON_KUBE_TYPED_OBJECT(Deployment, "*v1.Deployment")
  struct Spec {
    std::optional<int64_t> replicas;
    // Seconds the controller waits for a rollout to make progress before it
    // reports Progressing False (ProgressDeadlineExceeded); the server
    // defaults it (600 in apps/v1).
    std::optional<int64_t> progress_deadline_seconds;
  } spec;
  struct Status {
    int64_t observed_generation = 0;
    int64_t replicas = 0;
    int64_t updated_replicas = 0;
    int64_t ready_replicas = 0;
    int64_t available_replicas = 0;
    int64_t unavailable_replicas = 0;
    std::vector<Condition> conditions;
  } status;

 protected:
  void WriteFields(Json& out) const override;
  base::Result<void> ReadFields(const JsonReader& in) override;
};

// apps/v1 StatefulSet. Members of the same name in 1.20 and later servers
// only; availableReplicas is reported from 1.22 on (kept absent before).
class StatefulSet : public TypedObject {
 public:
  QUILLON_KUBE_TYPED_OBJECT(StatefulSet, "*v1.StatefulSet")
  struct Spec {
    std::optional<int64_t> replicas;  // the server defaults it to 1
    // spec.updateStrategy: "RollingUpdate" (the server's default) or
    // "OnDelete"; the rolling update's partition when set.
    std::string update_strategy_type;
    std::optional<int64_t> partition;
  } spec;
  struct Status {
    int64_t observed_generation = 0;
    int64_t replicas = 0;
    int64_t ready_replicas = 0;
    int64_t current_replicas = 0;
    int64_t updated_replicas = 0;
    std::optional<int64_t> available_replicas;
    std::string current_revision;
    std::string update_revision;
    std::vector<Condition> conditions;
  } status;

 protected:
  void WriteFields(Json& out) const override;
  base::Result<void> ReadFields(const JsonReader& in) override;
};

// apps/v1 DaemonSet.
class DaemonSet : public TypedObject {
 public:
  QUILLON_KUBE_TYPED_OBJECT(DaemonSet, "*v1.DaemonSet")
  struct Spec {
    std::string update_strategy_type;  // "RollingUpdate" (default) or "OnDelete"
  } spec;
  struct Status {
    int64_t observed_generation = 0;
    int64_t current_number_scheduled = 0;
    int64_t desired_number_scheduled = 0;
    int64_t number_misscheduled = 0;
    int64_t number_ready = 0;
    int64_t updated_number_scheduled = 0;
    int64_t number_available = 0;
    int64_t number_unavailable = 0;
    std::vector<Condition> conditions;
  } status;

 protected:
  void WriteFields(Json& out) const override;
  base::Result<void> ReadFields(const JsonReader& in) override;
};

// core/v1 Namespace.
class Namespace : public TypedObject {
 public:
  QUILLON_KUBE_TYPED_OBJECT(Namespace, "*v1.Namespace")
  struct Status {
    std::string phase;
  } status;

 protected:
  void WriteFields(Json& out) const override;
  base::Result<void> ReadFields(const JsonReader& in) override;
};

// core/v1 ServiceAccount.
class ServiceAccount : public TypedObject {
 public:
  QUILLON_KUBE_TYPED_OBJECT(ServiceAccount, "*v1.ServiceAccount")
  std::vector<ObjectReference> secrets;
  std::vector<LocalObjectReference> image_pull_secrets;
  std::optional<bool> automount_service_account_token;

 protected:
  void WriteFields(Json& out) const override;
  base::Result<void> ReadFields(const JsonReader& in) override;
};

using SecretList = TypedList<Secret>;
using CronJobList = TypedList<CronJob>;
using JobList = TypedList<Job>;
using PodList = TypedList<Pod>;
using DeploymentList = TypedList<Deployment>;
using StatefulSetList = TypedList<StatefulSet>;
using DaemonSetList = TypedList<DaemonSet>;
using NamespaceList = TypedList<Namespace>;
using ServiceAccountList = TypedList<ServiceAccount>;

// Registers the kinds above (and their lists): Secret, Pod, Namespace,
// ServiceAccount in v1; Job in batch/v1; CronJob in batch/v1 (its default:
// a record that names no version is batch/v1) and batch/v1beta1;
// Deployment, StatefulSet and DaemonSet in apps/v1.
base::Result<void> AddBuiltinTypes(Scheme& scheme);

}  // namespace kube

#endif  // QUILLON_KUBE_BUILTIN_TYPES_H_
