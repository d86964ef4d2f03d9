// ExtensionResourceOwner (the cluster-wide record that owns everything
// deployed for one extension; only its metadata matters) and Agent (a
// cluster agent with a report on its cluster; registered, never used by the
// program itself).
#ifndef QUILLON_API_AGENT_H_
#define QUILLON_API_AGENT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/extension.h"
#include "kube/scheme.h"

namespace api {

// ---- ExtensionResourceOwner ----

struct ExtensionResourceOwnerSpec {
  // With no members to compare, two values are equal in every case.
  bool operator==(const ExtensionResourceOwnerSpec&) const = default;
};
struct ExtensionResourceOwnerStatus {
  bool operator==(const ExtensionResourceOwnerStatus&) const = default;
};

// Spec and Status carry no data, so what tells two owners apart has to come from the base class.
class ExtensionResourceOwner : public kube::TypedObject {
 public:
  QUILLON_KUBE_TYPED_OBJECT(ExtensionResourceOwner, "*v1alpha1.ExtensionResourceOwner")
  ExtensionResourceOwnerSpec Spec;
  ExtensionResourceOwnerStatus Status;

 protected:
  void WriteFields(kube::Json& out) const override;
  base::Result<void> ReadFields(const kube::JsonReader& in) override;
};

using ExtensionResourceOwnerList = kube::TypedList<ExtensionResourceOwner>;

// ---- Agent ----

enum ResourceHealth : int32_t {
  // The numbers themselves are what gets written to and read from JSON, so changing one would
  // alter the meaning of objects already stored. Zero is also the default of the fields that use
  // this enum.
  ResourceHealth_UNSPECIFIED = 0,
  ResourceHealth_HEALTHY = 1,
  ResourceHealth_WARNING = 2,
  ResourceHealth_UNHEALTHY = 3,
  ResourceHealth_DISCONNECTED = 4,
  ResourceHealth_OVER_LIMIT = 5,
};

// The enumerators of an unscoped enum land in the enclosing namespace, so the prefixes are needed:
// this enum and the next both have an OPENSHIFT, here 6 and there 4.
enum CloudProviderClusterMetadata : int32_t {
  CLOUD_PROVIDER_UNKNOWN = 0,
  CLOUD_PROVIDER_NONE = 1,
  CLOUD_PROVIDER_AWS_EC2 = 2,
  CLOUD_PROVIDER_GCP_GCE = 3,
  CLOUD_PROVIDER_AZURE_COMPUTE = 4,
  CLOUD_PROVIDER_ALTARA_VESTRA = 5,
  CLOUD_PROVIDER_OPENSHIFT = 6,
};

// Read casts the incoming number without a range check, so code that switches on this type has to
// expect values outside the list.
enum KubernetesProviderType : int32_t {
  KUBERNETES_PROVIDER_UNSPECIFIED = 0,
  KUBERNETES_PROVIDER_EKS = 1,
  KUBERNETES_PROVIDER_GKE = 2,
  KUBERNETES_PROVIDER_AKS = 3,
  KUBERNETES_PROVIDER_OPENSHIFT = 4,
  KUBERNETES_PROVIDER_VANILLA = 5,
};

// A resource quantity in the API's notation ("250m", "4Gi"), kept as text;
// unset is "0".
struct Quantity {
  std::string value = "0";
  // Equality compares the text and not the amount: "1000m" and "1" are different here although
  // they denote the same quantity. An empty value also differs from "0", even though both are
  // written as "0".
  bool operator==(const Quantity&) const = default;
};

// Read fills this struct by position, so the order of Type and Version is part of its contract.
struct KubernetesProvider {
  KubernetesProviderType Type = KUBERNETES_PROVIDER_UNSPECIFIED;
  std::string Version;
  kube::Json ToJson() const;
  static KubernetesProvider Read(const kube::JsonReader& in);
  bool operator==(const KubernetesProvider&) const = default;
};

// Seconds is field 1 and Nanos field 2 of the protocol-buffer timestamp.
struct AgentTimestamp {
  // Zero is a valid time, so the structs that hold a timestamp express absence with std::optional.
  int64_t Seconds = 0;
  int32_t Nanos = 0;
  kube::Json ToJson() const;
  static AgentTimestamp Read(const kube::JsonReader& in);
  bool operator==(const AgentTimestamp&) const = default;
};

// The quantities stay as text, the percentage included, so a caller has to parse them before doing
// arithmetic. In a default value all four are "0" and Units is empty.
struct ResourceAllocation {
  Quantity Requested;  // "requests"
  Quantity Allocatable;
  Quantity AllocatedPercentage;
  std::string Units;
  Quantity Capacity;
  kube::Json ToJson() const;
  static ResourceAllocation Read(const kube::JsonReader& in);
  bool operator==(const ResourceAllocation&) const = default;
};

// The counts are plain integers that start at zero, so a cluster that reported zero and one that
// reported nothing look the same after a read.
struct ClusterMetadata {
  std::string KubeServerVersion;
  int64_t MasterNodeCount = 0;
  int64_t WorkerNodeCount = 0;
  int64_t NamespacesCount = 0;
  int64_t PodCount = 0;
  int64_t VcpuCount = 0;
  int64_t PhysicalMemory = 0;
  std::string Region;
  CloudProviderClusterMetadata CloudProvider = CLOUD_PROVIDER_UNKNOWN;
  // The type is qualified because the member has the same name; unqualified, the declaration would
  // change what the name means within the class, which compilers may reject.
  api::KubernetesProvider KubernetesProvider;
  std::optional<AgentTimestamp> LastUpdate;
  // Stored under "clusterCPU", and Memory under "clusterMemory", not under the member names.
  ResourceAllocation CPU;
  ResourceAllocation Memory;
  std::vector<std::string> DefaultStorageClasses;
  kube::Json ToJson() const;
  static ClusterMetadata Read(const kube::JsonReader& in);
  bool operator==(const ClusterMetadata&) const = default;
};

struct ComponentHealth {
  std::string Name;
  ResourceHealth Health = ResourceHealth_UNSPECIFIED;
  std::string Message;
  kube::Json ToJson() const;
  static ComponentHealth Read(const kube::JsonReader& in);
  bool operator==(const ComponentHealth&) const = default;
};

// The etcd entries form a list that may be empty, while the scheduler and the controller manager
// have one entry each, present with default values even when nothing was reported.
struct AggregatedClusterHealth {
  std::string Message;
  std::vector<ComponentHealth> ETCDHealth;
  ComponentHealth SchedulerHealth;
  ComponentHealth ControllerManagerHealth;
  std::optional<AgentTimestamp> Timestamp;
  kube::Json ToJson() const;
  static AggregatedClusterHealth Read(const kube::JsonReader& in);
  bool operator==(const AggregatedClusterHealth&) const = default;
};

// Read fills the members in declaration order, so a member inserted in the middle requires the
// same change there.
struct AgentSpec {
  std::vector<std::string> Extensions;
  std::string Namespace;
  bool Detach = false;
  void WriteTo(kube::Json& out) const;
  static AgentSpec Read(const kube::JsonReader& in);
  bool operator==(const AgentSpec&) const = default;
};

// The Extensions list here is separate from the one in AgentSpec: one is read from "status", the
// other from "spec", and nothing in these types keeps them equal.
struct AgentStatus {
  ResourceStatus Status = ResourceStatus_UNKNOWN;
  ResourceHealth Health = ResourceHealth_UNSPECIFIED;
  std::string DeploymentLink;
  ClusterMetadata Metadata;
  std::vector<std::string> Extensions;
  AggregatedClusterHealth ClusterHealth;
  // Holds one condition per key, in key order. The key is not checked against the condition's own
  // Type.
  std::map<std::string, ApplicationCondition> Conditions;
  void WriteTo(kube::Json& out) const;
  static AgentStatus Read(const kube::JsonReader& in);
  bool operator==(const AgentStatus&) const = default;
};

class Agent : public kube::TypedObject {
 public:
  QUILLON_KUBE_TYPED_OBJECT(Agent, "*v1alpha1.Agent")
  AgentSpec Spec;
  AgentStatus Status;

 protected:
  // Writing leaves the agent unchanged, while ReadFields assigns both Spec and Status.
  void WriteFields(kube::Json& out) const override;
  base::Result<void> ReadFields(const kube::JsonReader& in) override;
};

using AgentList = kube::TypedList<Agent>;

}  // namespace api

#endif  // QUILLON_API_AGENT_H_
