// What the update operator did to each object of an extension, reported as
// it goes: the run's events count what a pass changed from these reports,
// and the preview of the next pass shows them object by object.
#ifndef QUILLON_OPERATIONS_OBJECT_REPORT_H_
#define QUILLON_OPERATIONS_OBJECT_REPORT_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/object.h"

namespace operations {

enum class ObjectAction {
  kCreated,         // the object did not exist and was created
  kApplied,         // three-way applied over the live object
  kManagedByStowd,  // stowd manages it: only the extension's owner reference was removed
  kDeleted,         // the previous version had it, the current one does not
  kKept,            // dropped by the version, but annotated do-not-delete
  kAlreadyDeleted,  // dropped by the version, and already gone
  kNotOwned,        // dropped by the version, but not deployed by this extension: left alone
};

// The action as one lower-case word ("created", "applied", ...).
std::string_view ObjectActionName(ObjectAction action);

struct ObjectReport {
  ObjectAction action = ObjectAction::kCreated;
  // The kind as the server resolves it (the REST mapping's), whatever
  // letter case the manifest wrote.
  kube::GroupVersionKind gvk;
  std::string namespace_;  // empty for a cluster-scoped object
  std::string name;
  // kApplied: whether the server's copy changed (its resource version
  // moved); kManagedByStowd: whether an owner reference was removed.
  bool changed = false;
  // kApplied: the server refused the patch of a configuration that had not
  // changed since it was last applied, and the object was kept as it is;
  // this is the server's answer (empty when the apply went through).
  std::string refused{};
  // kApplied: the fields the object's ignore-fields annotation leaves to
  // other writers whose live value was kept against the configured one, as
  // JSON pointers ("/spec/replicas").
  std::vector<std::string> kept_fields{};
  // kApplied and not changed: the object as the server holds it (the copy
  // the pass read, which the apply left as it was); null otherwise. Valid
  // during the observer's call only.
  const kube::Unstructured* current = nullptr;
};

// Called by the operator's thread, right after the step it reports.
using ObjectObserver = std::function<void(const ObjectReport&)>;

// Told about a condition of the pass that is no error but leaves the
// extension short of something (reason in CamelCase, message for people).
// Called by the operator's thread, after the warning was logged.
using WarningObserver = std::function<void(std::string_view reason, std::string_view message)>;

}  // namespace operations

#endif  // QUILLON_OPERATIONS_OBJECT_REPORT_H_
