/*
 * Converts the integration record between its typed form and JSON, answers questions about a
 * condition that may be absent, and registers the record's kinds. Reading and writing mirror each
 * other over the same keys, so a key changed on one side must change on the other. The object is
 * split into "spec" and "status", and the status passes its list entries through Condition.
 */
#include "api/extension_integration.h"

#include "api/register.h"

namespace api::integration {

namespace field = kube::field;

kube::Json Condition::ToJson() const {
  kube::Json j = kube::Json::object();
  field::String(j, "type", Type, false);
  field::String(j, "status", Status, false);
  field::String(j, "severity", Severity, true);
  field::Time(j, "lastTransitionTime", LastTransitionTime, /*omit_absent=*/false);
  field::String(j, "reason", Reason, true);
  field::String(j, "message", Message, true);
  return j;
}

Condition Condition::Read(const kube::JsonReader& in) {
  Condition c;
  c.Type = in.String("type");
  c.Status = in.String("status");
  c.Severity = in.String("severity");
  c.LastTransitionTime = in.Time("lastTransitionTime");
  c.Reason = in.String("reason");
  c.Message = in.String("message");
  return c;
}

bool IsTrue(const Condition* c) { return c != nullptr && c->Status == "True"; }
bool IsFalse(const Condition* c) { return c != nullptr && c->Status == "False"; }
// A status other than the three exact strings, such as "true", makes all three status checks
// false.
bool IsUnknown(const Condition* c) { return c == nullptr || c->Status == "Unknown"; }
// Severity alone decides here: a condition whose Status is "True" but has no severity still counts
// as an error.
bool IsError(const Condition* c) { return c != nullptr && c->Severity.empty(); }
bool IsWarning(const Condition* c) {
  return c != nullptr && c->Severity == ConditionSeverityWarning;
}
bool IsInfo(const Condition* c) { return c != nullptr && c->Severity == ConditionSeverityInfo; }
std::string GetReason(const Condition* c) { return c != nullptr ? c->Reason : std::string(); }
std::string GetMessage(const Condition* c) { return c != nullptr ? c->Message : std::string(); }

void ExtensionIntegrationSpec::WriteTo(kube::Json& out) const {
  field::Int(out, "extensionHealth", ExtensionHealth, true);
  field::Int(out, "extensionState", ExtensionState, true);
}

ExtensionIntegrationSpec ExtensionIntegrationSpec::Read(const kube::JsonReader& in) {
  ExtensionIntegrationSpec s;
  // The cast does no range check, so a number without an enumerator is kept as read. The namespace
  // qualifier is needed because the member has the same name as its type.
  s.ExtensionHealth = static_cast<integration::ExtensionHealth>(in.Int32("extensionHealth"));
  s.ExtensionState = static_cast<integration::ExtensionState>(in.Int32("extensionState"));
  return s;
}

void ExtensionIntegrationStatus::WriteTo(kube::Json& out) const {
  field::String(out, "applicationVersion", ApplicationVersion, true);
  kube::WriteList(out, "applicationConditions", ApplicationConditions, true);
}

ExtensionIntegrationStatus ExtensionIntegrationStatus::Read(const kube::JsonReader& in) {
  ExtensionIntegrationStatus s;
  s.ApplicationVersion = in.String("applicationVersion");
  s.ApplicationConditions = kube::ReadList<Condition>(in, "applicationConditions");
  return s;
}

void ExtensionIntegration::WriteFields(kube::Json& out) const {
  Spec.WriteTo(field::Child(out, "spec"));
  Status.WriteTo(field::Child(out, "status"));
}

base::Result<void> ExtensionIntegration::ReadFields(const kube::JsonReader& in) {
  Spec = ExtensionIntegrationSpec::Read(in.Child("spec"));
  Status = ExtensionIntegrationStatus::Read(in.Child("status"));
  return base::Ok();
}

// This is separate from api::AddToScheme, whose builder does not add these kinds, so a scheme that
// needs both must be given to both. A failure returns at once and does not undo an earlier
// registration.
base::Result<void> AddToScheme(kube::Scheme& scheme) {
  const kube::GroupVersion gv = SchemeGroupVersion();
  if (auto r = scheme.AddKnownType<ExtensionIntegration>(gv.WithKind("ExtensionIntegration"));
      !r) {
    return r;
  }
  if (auto r = scheme.AddKnownType<ExtensionIntegrationList>(
          gv.WithKind("ExtensionIntegrationList"));
      !r) {
    return r;
  }
  scheme.AddStandardKinds(gv);
  return base::Ok();
}

}  // namespace api::integration
