/*
 * Converts the extension owner and agent records to JSON and back. For an Agent, the work is split
 * between spec and status, and the nested structs pair a writing method with a static Read that
 * has to use the same key names. Those with ToJson build a fresh object that replaces whatever the
 * parent held under that key, while those with WriteTo fill in an object handed to them, so
 * leftovers there have to be dealt with. Quantities and optional timestamps go through the helpers
 * at the top, which settle what empty and absent mean.
 */
#include "api/agent.h"

namespace api {

namespace field = kube::field;

namespace {

// An empty value goes out as "0", the same text a default Quantity holds, so no empty quantity
// reaches the JSON.
kube::Json QuantityJson(const Quantity& q) { return q.value.empty() ? "0" : q.value; }

// Quantities arrive as text, or as plain numbers from hand-written objects.
Quantity ReadQuantity(const kube::JsonReader& in, std::string_view key) {
  // The type is tested before any text is read, because a number has to be turned into text first:
  // 2 becomes "2" and 0.5 becomes "0.5". Such a value is later written as a string, so a round
  // trip does not keep its number type.
  const kube::Json& v = in.Raw(key);
  if (v.is_number()) return {v.dump()};
  // The empty braces still give "0", through the member initializer of Quantity.
  if (v.is_null()) return {};
  const std::string s = in.String(key);
  return {s.empty() ? "0" : s};
}

void OptionalTimestamp(kube::Json& out, std::string_view key,
                       const std::optional<AgentTimestamp>& t) {
  if (t) {
    out[std::string(key)] = t->ToJson();
  } else {
    // Both callers in this file pass a freshly built object, where this does nothing; it matters
    // for an object that already holds the key.
    out.erase(std::string(key));
  }
}

std::optional<AgentTimestamp> ReadTimestamp(const kube::JsonReader& in, std::string_view key) {
  // Presence has to be tested here, since AgentTimestamp::Read returns a value rather than an
  // optional. A timestamp present with zero seconds and nanos thus stays distinct from none at
  // all.
  if (!in.Has(key)) return std::nullopt;
  return AgentTimestamp::Read(in.Child(key));
}

}  // namespace

// ---- ExtensionResourceOwner ----

void ExtensionResourceOwner::WriteFields(kube::Json& out) const {
  // No fields of their own: written as (at least) empty objects.
  field::Child(out, "spec");
  field::Child(out, "status");
}

base::Result<void> ExtensionResourceOwner::ReadFields(const kube::JsonReader& in) {
  // The child readers are dropped because neither struct has a field to fill.
  in.Child("spec");
  in.Child("status");
  return base::Ok();
}

// ---- Agent ----

kube::Json KubernetesProvider::ToJson() const {
  kube::Json j = kube::Json::object();
  field::Int(j, "type", Type, true);
  field::String(j, "version", Version, true);
  return j;
}

KubernetesProvider KubernetesProvider::Read(const kube::JsonReader& in) {
  // The enum has int32_t as its fixed underlying type, so a number without an enumerator, say 9,
  // is kept as 9 instead of being rejected or mapped to UNSPECIFIED.
  return {static_cast<KubernetesProviderType>(in.Int32("type")), in.String("version")};
}

// Both keys are written even when zero. The braces make an object, not an array, because each
// inner pair starts with a string.
kube::Json AgentTimestamp::ToJson() const { return {{"seconds", Seconds}, {"nanos", Nanos}}; }

AgentTimestamp AgentTimestamp::Read(const kube::JsonReader& in) {
  return {in.Int("seconds"), in.Int32("nanos")};
}

kube::Json ResourceAllocation::ToJson() const {
  // Requested goes under "requests", so the key cannot be derived from the field name;
  // ReadQuantity below has to use the same one.
  return {{"requests", QuantityJson(Requested)},
          {"allocatable", QuantityJson(Allocatable)},
          {"allocatedPercentage", QuantityJson(AllocatedPercentage)},
          {"units", Units},
          {"capacity", QuantityJson(Capacity)}};
}

ResourceAllocation ResourceAllocation::Read(const kube::JsonReader& in) {
  ResourceAllocation a;
  a.Requested = ReadQuantity(in, "requests");
  a.Allocatable = ReadQuantity(in, "allocatable");
  a.AllocatedPercentage = ReadQuantity(in, "allocatedPercentage");
  a.Units = in.String("units");
  a.Capacity = ReadQuantity(in, "capacity");
  return a;
}

kube::Json ClusterMetadata::ToJson() const {
  kube::Json j = kube::Json::object();
  field::String(j, "kubeServerVersion", KubeServerVersion, true);
  field::Int(j, "masterNodeCount", MasterNodeCount, true);
  field::Int(j, "workerNodeCount", WorkerNodeCount, true);
  field::Int(j, "namespacesCount", NamespacesCount, true);
  field::Int(j, "podCount", PodCount, true);
  field::Int(j, "vcpuCount", VcpuCount, true);
  field::Int(j, "physicalMemory", PhysicalMemory, true);
  field::String(j, "region", Region, true);
  field::Int(j, "cloudProvider", CloudProvider, true);
  // Inside this method the name means the data member, which hides the struct of the same name.
  // The key is set even when the provider holds only defaults.
  j["kubernetesProvider"] = KubernetesProvider.ToJson();
  OptionalTimestamp(j, "lastUpdate", LastUpdate);
  j["clusterCPU"] = CPU.ToJson();
  j["clusterMemory"] = Memory.ToJson();
  field::Strings(j, "defaultStorageClasses", DefaultStorageClasses, true);
  return j;
}

ClusterMetadata ClusterMetadata::Read(const kube::JsonReader& in) {
  ClusterMetadata m;
  m.KubeServerVersion = in.String("kubeServerVersion");
  m.MasterNodeCount = in.Int("masterNodeCount");
  m.WorkerNodeCount = in.Int("workerNodeCount");
  m.NamespacesCount = in.Int("namespacesCount");
  m.PodCount = in.Int("podCount");
  m.VcpuCount = in.Int("vcpuCount");
  m.PhysicalMemory = in.Int("physicalMemory");
  m.Region = in.String("region");
  m.CloudProvider = static_cast<CloudProviderClusterMetadata>(in.Int32("cloudProvider"));
  // A name before :: is looked up among types and namespaces only, so this finds the struct and
  // not the member.
  m.KubernetesProvider = KubernetesProvider::Read(in.Child("kubernetesProvider"));
  m.LastUpdate = ReadTimestamp(in, "lastUpdate");
  m.CPU = ResourceAllocation::Read(in.Child("clusterCPU"));
  m.Memory = ResourceAllocation::Read(in.Child("clusterMemory"));
  m.DefaultStorageClasses = in.Strings("defaultStorageClasses");
  return m;
}

kube::Json ComponentHealth::ToJson() const {
  // Name starts the object off and is therefore present even when empty.
  kube::Json j = {{"name", Name}};
  field::Int(j, "health", Health, true);
  field::String(j, "message", Message, true);
  return j;
}

ComponentHealth ComponentHealth::Read(const kube::JsonReader& in) {
  // The values are matched to the struct by position. Name and Message are both strings, so
  // swapping them here or in the struct would still compile.
  return {in.String("name"), static_cast<ResourceHealth>(in.Int32("health")), in.String("message")};
}

kube::Json AggregatedClusterHealth::ToJson() const {
  kube::Json j = kube::Json::object();
  field::String(j, "message", Message, true);
  kube::WriteList(j, "etcdHealth", ETCDHealth, true);
  j["schedulerHealth"] = SchedulerHealth.ToJson();
  j["controllerManagerHealth"] = ControllerManagerHealth.ToJson();
  OptionalTimestamp(j, "timestamp", Timestamp);
  return j;
}

AggregatedClusterHealth AggregatedClusterHealth::Read(const kube::JsonReader& in) {
  AggregatedClusterHealth h;
  h.Message = in.String("message");
  h.ETCDHealth = kube::ReadList<ComponentHealth>(in, "etcdHealth");
  h.SchedulerHealth = ComponentHealth::Read(in.Child("schedulerHealth"));
  h.ControllerManagerHealth = ComponentHealth::Read(in.Child("controllerManagerHealth"));
  h.Timestamp = ReadTimestamp(in, "timestamp");
  return h;
}

void AgentSpec::WriteTo(kube::Json& out) const {
  field::Strings(out, "extensions", Extensions, true);
  field::String(out, "namespace", Namespace, true);
  field::Bool(out, "detach", Detach, true);
}

AgentSpec AgentSpec::Read(const kube::JsonReader& in) {
  return {in.Strings("extensions"), in.String("namespace"), in.Bool("detach")};
}

void AgentStatus::WriteTo(kube::Json& out) const {
  field::Int(out, "status", Status, true);
  field::Int(out, "health", Health, true);
  field::String(out, "deploymentLink", DeploymentLink, true);
  // The assignment replaces the whole object, so keys that ClusterMetadata does not know are lost
  // from an existing "metadata"; the same goes for "clusterHealth".
  out["metadata"] = Metadata.ToJson();
  field::Strings(out, "extensions", Extensions, true);
  out["clusterHealth"] = ClusterHealth.ToJson();
  if (Conditions.empty()) {
    // The object comes from the caller and may still hold conditions from before, which an empty
    // map has to remove.
    out.erase("conditions");
  } else {
    // Building a new map drops entries that are no longer in Conditions; writing into the old one
    // would leave them behind.
    kube::Json m = kube::Json::object();
    for (const auto& [k, c] : Conditions) m[k] = c.ToJson();
    out["conditions"] = std::move(m);
  }
}

AgentStatus AgentStatus::Read(const kube::JsonReader& in) {
  AgentStatus s;
  s.Status = static_cast<ResourceStatus>(in.Int32("status"));
  s.Health = static_cast<ResourceHealth>(in.Int32("health"));
  s.DeploymentLink = in.String("deploymentLink");
  s.Metadata = ClusterMetadata::Read(in.Child("metadata"));
  s.Extensions = in.Strings("extensions");
  s.ClusterHealth = AggregatedClusterHealth::Read(in.Child("clusterHealth"));
  for (const auto& [k, c] : in.ChildMap("conditions")) {
    s.Conditions.emplace(k, ApplicationCondition::Read(c));
  }
  return s;
}

void Agent::WriteFields(kube::Json& out) const {
  Spec.WriteTo(field::Child(out, "spec"));
  Status.WriteTo(field::Child(out, "status"));
}

base::Result<void> Agent::ReadFields(const kube::JsonReader& in) {
  // Both parts are replaced whole, so nothing of the object's earlier spec or status survives a
  // read.
  Spec = AgentSpec::Read(in.Child("spec"));
  Status = AgentStatus::Read(in.Child("status"));
  return base::Ok();
}

}  // namespace api
