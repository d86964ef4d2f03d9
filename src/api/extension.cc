/*
 * Turns extensions, with their conditions, failures and deployment settings, into JSON and back.
 * Extension hands spec and status to their own structs, which pass nested objects further down, so
 * a new field needs the same key in both the write and the read of its struct. The optional parts
 * of a status are erased from the output when unset, because the target object may hold an earlier
 * value. StandardCondition and DeployFailure also carry stored JSON, which their ToJson takes as
 * the starting point before writing the named fields over it.
 */
#include "api/extension.h"

namespace api {

namespace field = kube::field;

kube::Json ApplicationCondition::ToJson() const {
  // Starts from an empty object, so unlike StandardCondition this type writes nothing beyond the
  // six fields below.
  kube::Json j = kube::Json::object();
  field::String(j, "type", Type, false);
  field::String(j, "status", Status, false);
  field::String(j, "severity", Severity, true);
  field::Time(j, "lastTransitionTime", LastTransitionTime, /*omit_absent=*/false);
  field::String(j, "reason", Reason, true);
  field::String(j, "message", Message, true);
  return j;
}

ApplicationCondition ApplicationCondition::Read(const kube::JsonReader& in) {
  ApplicationCondition c;
  c.Type = in.String("type");
  c.Status = in.String("status");
  c.Severity = in.String("severity");
  c.LastTransitionTime = in.Time("lastTransitionTime");
  c.Reason = in.String("reason");
  c.Message = in.String("message");
  return c;
}

kube::Json StandardCondition::ToJson() const {
  // Keys held in the stored JSON that the writes below do not touch go out again unchanged. A
  // condition whose stored value is not an object, such as null, starts from an empty one, so the
  // field writes have an object to work on.
  kube::Json j = original.is_object() ? original : kube::Json::object();
  field::String(j, "type", Type, false);
  field::String(j, "status", Status, false);
  field::Int(j, "observedGeneration", ObservedGeneration, true);
  field::Time(j, "lastTransitionTime", LastTransitionTime, /*omit_absent=*/false);
  field::String(j, "reason", Reason, false);
  field::String(j, "message", Message, false);
  return j;
}

StandardCondition StandardCondition::Read(const kube::JsonReader& in) {
  StandardCondition c;
  c.Type = in.String("type");
  c.Status = in.String("status");
  c.ObservedGeneration = in.Int("observedGeneration");
  c.LastTransitionTime = in.Time("lastTransitionTime");
  c.Reason = in.String("reason");
  c.Message = in.String("message");
  // The list names the same six keys that are read above and written by ToJson. A field added to
  // the struct belongs in all three places, so that its value has a single source.
  c.original = field::Unmodelled(in.Self(), {"type", "status", "observedGeneration",
                                             "lastTransitionTime", "reason", "message"});
  return c;
}

kube::Json DeployFailure::ToJson() const {
  kube::Json j = original.is_object() ? original : kube::Json::object();
  // Generation passes false where the other two fields pass true, so it is not treated like them
  // when it is zero.
  field::Int(j, "generation", Generation, false);
  field::String(j, "message", Message, true);
  field::Bool(j, "transient", Transient, true);
  return j;
}

DeployFailure DeployFailure::Read(const kube::JsonReader& in) {
  DeployFailure f;
  f.Generation = in.Int("generation");
  f.Message = in.String("message");
  f.Transient = in.Bool("transient");
  // Has to stay in step with the three reads above, as in StandardCondition::Read.
  f.original = field::Unmodelled(in.Self(), {"generation", "message", "transient"});
  return f;
}

const StandardCondition* FindCondition(const std::vector<StandardCondition>& conditions,
                                       std::string_view type) {
  // The first match wins if a type occurs twice. The pointer refers to an element of the caller's
  // vector, so it is valid only until that vector reallocates, drops the element or is destroyed;
  // nullptr means no match.
  for (const StandardCondition& c : conditions) {
    if (c.Type == type) return &c;
  }
  return nullptr;
}

StandardCondition* FindCondition(std::vector<StandardCondition>& conditions,
                                 std::string_view type) {
  // The cast to a const vector selects the other overload; without it this function would call
  // itself without end. Removing const from the result is allowed because the vector passed in is
  // not const.
  return const_cast<StandardCondition*>(
      FindCondition(static_cast<const std::vector<StandardCondition>&>(conditions), type));
}

void ApplicationStatus::WriteTo(kube::Json& out) const {
  field::String(out, "version", Version, false);
  kube::WriteList(out, "conditions", Conditions, true);
}

ApplicationStatus ApplicationStatus::Read(const kube::JsonReader& in) {
  ApplicationStatus s;
  s.Version = in.String("version");
  s.Conditions = kube::ReadList<ApplicationCondition>(in, "conditions");
  return s;
}

void DeploymentStrategy::WriteTo(kube::Json& out) const {
  field::String(out, "type", Type, false);
  field::String(out, "extensionLifecycleOwner", ExtensionLifecycleOwner, true);
  field::Int(out, "processingTimeout", ProcessingTimeout, true);
  // The key differs from the member: RollbackMonitorPeriod is stored as "overlapTimePeriod". Read
  // uses the same key, and renaming only one side would lose the value on a round trip.
  field::Int(out, "overlapTimePeriod", RollbackMonitorPeriod, true);
}

DeploymentStrategy DeploymentStrategy::Read(const kube::JsonReader& in) {
  DeploymentStrategy d;
  d.Type = in.String("type");
  d.ExtensionLifecycleOwner = in.String("extensionLifecycleOwner");
  d.ProcessingTimeout = in.Int("processingTimeout");
  d.RollbackMonitorPeriod = in.Int("overlapTimePeriod");
  return d;
}

void ExtensionSpec::WriteTo(kube::Json& out) const {
  field::String(out, "version", Version, false);
  field::String(out, "name", Name, false);
  field::String(out, "description", Description, true);
  field::String(out, "objects", Objects, false);
  // DeploymentStrategy means the data member here. Child returns a reference into out, so the
  // nested fields land directly in the result and need no assignment afterwards.
  DeploymentStrategy.WriteTo(field::Child(out, "deploymentStrategy"));
  field::String(out, "imageRegistry", ImageRegistry, true);
}

ExtensionSpec ExtensionSpec::Read(const kube::JsonReader& in) {
  ExtensionSpec s;
  s.Version = in.String("version");
  s.Name = in.String("name");
  s.Description = in.String("description");
  s.Objects = in.String("objects");
  s.DeploymentStrategy = DeploymentStrategy::Read(in.Child("deploymentStrategy"));
  s.ImageRegistry = in.String("imageRegistry");
  return s;
}

void ExtensionStatus::WriteTo(kube::Json& out) const {
  field::Int(out, "status", Status, true);
  field::String(out, "version", Version, true);
  field::Int(out, "state", State, true);
  field::Int(out, "health", Health, true);
  field::String(out, "previousVersion", PreviousVersion, true);
  ApplicationStatus.WriteTo(field::Child(out, "applicationStatus"));
  field::Int(out, "observedGeneration", ObservedGeneration, true);
  kube::WriteList(out, "conditions", Conditions, true);
  // Tests whether the optional is set, not what the failure contains: a failure with generation 0
  // and an empty message is still written.
  if (DeployFailure) {
    out["deployFailure"] = DeployFailure->ToJson();
  } else {
    // Without the erase, a failure that has since been cleared would remain in an object that
    // already held one.
    out.erase("deployFailure");
  }
  if (Rejected) {
    // Written field by field through the reference, since RejectedConfiguration is not converted
    // by a ToJson call as the failure above is.
    kube::Json& rejected = field::Child(out, "rejected");
    field::String(rejected, "version", Rejected->Version, false);
    field::String(rejected, "digest", Rejected->Digest, false);
  } else {
    out.erase("rejected");
  }
  field::String(out, "lastHandledRequestedAt", LastHandledRequestedAt, true);
}

ExtensionStatus ExtensionStatus::Read(const kube::JsonReader& in) {
  ExtensionStatus s;
  // The three enum fields are cast straight from the number, with no check that it matches a known
  // enumerator.
  s.Status = static_cast<ResourceStatus>(in.Int32("status"));
  s.Version = in.String("version");
  s.State = static_cast<ExtensionState>(in.Int32("state"));
  s.Health = static_cast<ExtensionHealth>(in.Int32("health"));
  s.PreviousVersion = in.String("previousVersion");
  s.ApplicationStatus = ApplicationStatus::Read(in.Child("applicationStatus"));
  s.ObservedGeneration = in.Int("observedGeneration");
  s.Conditions = kube::ReadList<StandardCondition>(in, "conditions");
  // Only an object sets the optional; null, a string or a number leaves it unset. The test is
  // needed because DeployFailure::Read returns a value, never an empty optional, so an
  // unconditional call would mark the status as failed.
  if (const kube::Json& f = in.Raw("deployFailure"); f.is_object()) {
    s.DeployFailure = api::DeployFailure::Read(in.Child("deployFailure"));
  }
  // The optional is set by presence alone, so an entry whose version and digest are both empty
  // still counts as a rejection.
  if (in.Has("rejected")) {
    const kube::JsonReader rejected = in.Child("rejected");
    s.Rejected = RejectedConfiguration{rejected.String("version"), rejected.String("digest")};
  }
  s.LastHandledRequestedAt = in.String("lastHandledRequestedAt");
  return s;
}

void Extension::WriteFields(kube::Json& out) const {
  Spec.WriteTo(field::Child(out, "spec"));
  Status.WriteTo(field::Child(out, "status"));
}

base::Result<void> Extension::ReadFields(const kube::JsonReader& in) {
  // Spec and Status are assigned whole, so reading into an object already in use keeps none of
  // their old values, optional parts included.
  Spec = ExtensionSpec::Read(in.Child("spec"));
  Status = ExtensionStatus::Read(in.Child("status"));
  return base::Ok();
}

}  // namespace api
