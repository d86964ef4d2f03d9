// Extension: one deployable unit of software (version, manifests, who owns
// its lifecycle) and the status the status state machine keeps on it.
//
// JSON form: keys and omission rules of the resource; enumerations are
// written as numbers; nested records are always written; an unset
// transition time is written as null. Members the record does not model
// are kept from what was read (see kube::TypedObject), in the standard
// conditions too.
//
// Beside the state machine's codes the status carries the standard
// conditions of Kubernetes objects (status.conditions, in the form of
// metav1.Condition) and status.observedGeneration, so that tools that read
// conditions (kubectl wait, kstatus readers) understand it; both are left
// out when unset. status.deployFailure remembers a failed deploy across runs
// (left out when there is none).
#ifndef QUILLON_API_EXTENSION_H_
#define QUILLON_API_EXTENSION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "kube/scheme.h"

namespace api {

enum ExtensionState : int32_t {
  EXTN_STATE_UNSPECIFIED = 0,
  EXTN_STATE_ROLLING_BACK = 1,
  EXTN_STATE_ROLLED_BACK = 2,
  EXTN_STATE_PROCESSING = 3,
  EXTN_STATE_PROCESSED = 4,
  EXTN_STATE_FAILED = 5,
  EXTN_STATE_PENDING = 6,
  EXTN_STATE_OUT_OF_SYNC = 7,
};

enum ExtensionHealth : int32_t {
  EXTN_HEALTH_UNKNOWN = 0,
  EXTN_HEALTH_HEALTHY = 1,
  EXTN_HEALTH_UNHEALTHY = 2,
};

enum ResourceStatus : int32_t {
  ResourceStatus_UNKNOWN = 0,
  ResourceStatus_PENDING = 1,
  ResourceStatus_PROCESSING = 2,
  ResourceStatus_CREATING = 3,
  ResourceStatus_COMPLETE = 4,
  ResourceStatus_READY = 5,
  ResourceStatus_DELETING = 6,
  ResourceStatus_ERROR = 7,
  ResourceStatus_DETACHING = 8,
};

using DeploymentType = std::string;
using ApplicationConditionType = std::string;
using ApplicationConditionSeverity = std::string;

struct ApplicationCondition {
  ApplicationConditionType Type;
  std::string Status;  // "True", "False" or "Unknown"
  ApplicationConditionSeverity Severity;
  std::optional<base::Time> LastTransitionTime;
  std::string Reason;
  std::string Message;

  kube::Json ToJson() const;
  static ApplicationCondition Read(const kube::JsonReader& in);
  bool operator==(const ApplicationCondition&) const = default;
};

struct ApplicationStatus {
  std::string Version;
  std::vector<ApplicationCondition> Conditions;

  void WriteTo(kube::Json& out) const;
  static ApplicationStatus Read(const kube::JsonReader& in);
  bool operator==(const ApplicationStatus&) const = default;
};

struct DeploymentStrategy {
  DeploymentType Type;
  std::string ExtensionLifecycleOwner;
  int64_t ProcessingTimeout = 0;
  // Written under "overlapTimePeriod".
  int64_t RollbackMonitorPeriod = 0;

  void WriteTo(kube::Json& out) const;
  static DeploymentStrategy Read(const kube::JsonReader& in);
  bool operator==(const DeploymentStrategy&) const = default;
};

struct ExtensionSpec {
  std::string Version;
  std::string Name;
  std::string Description;
  std::string Objects;
  api::DeploymentStrategy DeploymentStrategy;
  std::string ImageRegistry;

  void WriteTo(kube::Json& out) const;
  static ExtensionSpec Read(const kube::JsonReader& in);
  bool operator==(const ExtensionSpec&) const = default;
};

// A condition in the standard form of Kubernetes objects (metav1.Condition).
// Members it does not model are kept from what was read.
struct StandardCondition {
  std::string Type;
  std::string Status;  // "True", "False" or "Unknown"
  int64_t ObservedGeneration = 0;
  // Moves only when Status changes.
  std::optional<base::Time> LastTransitionTime;
  std::string Reason;  // CamelCase
  std::string Message;
  kube::Json original = kube::Json::object();

  kube::Json ToJson() const;
  static StandardCondition Read(const kube::JsonReader& in);
  bool operator==(const StandardCondition&) const = default;
};

// A deploy of the extension that failed (status.deployFailure), remembered
// until a deploy of that generation or a later one succeeds, so that a run
// that does not reach the extension never takes the failed generation for
// deployed. Members it does not model are kept from what was read.
struct DeployFailure {
  // The metadata.generation whose deploy failed.
  int64_t Generation = 0;
  // The error's text (deploy errors carry no Secret values).
  std::string Message;
  // Whether the server called the failure passing (a later run is likely to
  // get past it by itself).
  bool Transient = false;
  kube::Json original = kube::Json::object();

  kube::Json ToJson() const;
  static DeployFailure Read(const kube::JsonReader& in);
  bool operator==(const DeployFailure&) const = default;
};

// The configuration an automatic rollback rejected: its version and the
// digest of what decides its deployment (workload/extension_requests.h), so
// that the same configuration written back by a continuous-delivery tool is
// recognised and not deployed again.
struct RejectedConfiguration {
  std::string Version;
  std::string Digest;  // "sha256:" and 64 hex digits

  bool operator==(const RejectedConfiguration&) const = default;
};

struct ExtensionStatus {
  ResourceStatus Status = ResourceStatus_UNKNOWN;
  std::string Version;
  ExtensionState State = EXTN_STATE_UNSPECIFIED;
  ExtensionHealth Health = EXTN_HEALTH_UNKNOWN;
  std::string PreviousVersion;
  api::ApplicationStatus ApplicationStatus;
  // Written under "observedGeneration"; left out when 0.
  int64_t ObservedGeneration = 0;
  // Written under "conditions"; left out when empty.
  std::vector<StandardCondition> Conditions;
  // Written under "deployFailure"; left out when none.
  std::optional<api::DeployFailure> DeployFailure;
  // Written under "rejected" (members "version", "digest"; others read
  // there are kept); left out when unset.
  std::optional<RejectedConfiguration> Rejected;
  // Written under "lastHandledRequestedAt"; left out when empty.
  std::string LastHandledRequestedAt;

  void WriteTo(kube::Json& out) const;
  static ExtensionStatus Read(const kube::JsonReader& in);
  bool operator==(const ExtensionStatus&) const = default;
};

class Extension : public kube::TypedObject {
 public:
  QUILLON_KUBE_TYPED_OBJECT(Extension, "*v1alpha1.Extension")
  ExtensionSpec Spec;
  ExtensionStatus Status;

 protected:
  void WriteFields(kube::Json& out) const override;
  base::Result<void> ReadFields(const kube::JsonReader& in) override;
};

using ExtensionList = kube::TypedList<Extension>;

// The condition of this type, or null.
const StandardCondition* FindCondition(const std::vector<StandardCondition>& conditions,
                                       std::string_view type);
StandardCondition* FindCondition(std::vector<StandardCondition>& conditions, std::string_view type);

}  // namespace api

#endif  // QUILLON_API_EXTENSION_H_
