// ExtensionIntegration: the record kept once per Extension (same name and
// namespace) with two integer codes (spec) and an application version with
// conditions (status). Its types are a module of their own, with
// enumerations that share names with the Extension's but are distinct.
#ifndef QUILLON_API_EXTENSION_INTEGRATION_H_
#define QUILLON_API_EXTENSION_INTEGRATION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "kube/scheme.h"

namespace api::integration {

enum ExtensionState : int32_t {
  ExtensionStateUnSpecified = 0,
  ExtensionStateRollingBack = 1,
  ExtensionStateRolledBack = 2,
  ExtensionStateProcessing = 3,
  ExtensionStateProcessed = 4,
  ExtensionStateFailed = 5,
};

enum ExtensionHealth : int32_t {
  ExtensionHealthUnknown = 0,
  ExtensionHealthHealthy = 1,
  ExtensionHealthUnHealthy = 2,
};

using ConditionType = std::string;
using ConditionSeverity = std::string;

inline constexpr const char* ConditionSeverityWarning = "Warning";
inline constexpr const char* ConditionSeverityInfo = "Info";

struct Condition {
  ConditionType Type;
  std::string Status;  // "True", "False" or "Unknown"
  ConditionSeverity Severity;
  std::optional<base::Time> LastTransitionTime;  // null when unset
  std::string Reason;
  std::string Message;

  kube::Json ToJson() const;
  static Condition Read(const kube::JsonReader& in);
  void DeepCopyInto(Condition* out) const { *out = *this; }
  bool operator==(const Condition&) const = default;
};

using Conditions = std::vector<Condition>;

// Predicates over a condition that may be absent (nullptr); comparisons are
// exact. An empty severity counts as an error.
bool IsTrue(const Condition* c);
bool IsFalse(const Condition* c);
bool IsUnknown(const Condition* c);  // true for an absent condition
bool IsError(const Condition* c);
bool IsWarning(const Condition* c);
bool IsInfo(const Condition* c);
std::string GetReason(const Condition* c);
std::string GetMessage(const Condition* c);

struct ExtensionIntegrationSpec {
  integration::ExtensionHealth ExtensionHealth = ExtensionHealthUnknown;
  integration::ExtensionState ExtensionState = ExtensionStateUnSpecified;

  void WriteTo(kube::Json& out) const;
  static ExtensionIntegrationSpec Read(const kube::JsonReader& in);
  bool operator==(const ExtensionIntegrationSpec&) const = default;
};

struct ExtensionIntegrationStatus {
  std::string ApplicationVersion;
  Conditions ApplicationConditions;

  void WriteTo(kube::Json& out) const;
  static ExtensionIntegrationStatus Read(const kube::JsonReader& in);
  bool operator==(const ExtensionIntegrationStatus&) const = default;
};

class ExtensionIntegration : public kube::TypedObject {
 public:
  QUILLON_KUBE_TYPED_OBJECT(ExtensionIntegration, "*v1alpha1.ExtensionIntegration")
  ExtensionIntegrationSpec Spec;
  ExtensionIntegrationStatus Status;

 protected:
  void WriteFields(kube::Json& out) const override;
  base::Result<void> ReadFields(const kube::JsonReader& in) override;
};

using ExtensionIntegrationList = kube::TypedList<ExtensionIntegration>;

// Adds ExtensionIntegration and ExtensionIntegrationList (and the standard
// kinds of the group version) to `scheme`.
base::Result<void> AddToScheme(kube::Scheme& scheme);

}  // namespace api::integration

#endif  // QUILLON_API_EXTENSION_INTEGRATION_H_
