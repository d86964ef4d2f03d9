// Owner references and extension labels on object metadata: the controller
// reference of an ExtensionResourceOwner, and their removal from objects the
// extension gives up. Nothing here talks to a cluster.
#ifndef QUILLON_OPERATIONS_OWNERSHIP_H_
#define QUILLON_OPERATIONS_OWNERSHIP_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "kube/object.h"
#include "kube/scheme.h"

namespace operations {

// Makes `owner` the controller of `object`: every controller reference to
// another owner is dropped, other references keep their order, and a
// reference to `owner` (same group, version, kind and uid) is kept as it is
// or, when there is none, a new controller reference is appended. The
// owner's kind comes from the object when schemaless, else from `scheme`.
// `owner` must be a full object (type information and metadata).
[[nodiscard]] base::Result<void> UpdateControllerReference(const kube::RuntimeObject& owner,
                                                           kube::Object& object,
                                                           const kube::Scheme& scheme);

// Whether two references name the same object: equal group, version, kind
// and uid (names are not compared). An apiVersion that does not parse never
// matches.
bool referSameObject(const kube::OwnerReference& a, const kube::OwnerReference& b);

// Drops the extension name and version labels; true when one was there.
bool removeExtensionLabels(kube::Object& object);

// Drops every owner reference of kind ExtensionResourceOwner (with `uid`:
// only those to that owner); true when one was there. Untouched when there
// was none.
bool removeExtensionOwnerReference(kube::Object& object, std::string_view uid = {});

// The name of an extension's ExtensionResourceOwner: "<namespace>-<FNV-1a 64
// of the name, decimal>". The error is always absent.
base::Result<std::string> ExtensionResourceOwnerName(std::string_view namespace_,
                                                     std::string_view extnName);

}  // namespace operations

#endif  // QUILLON_OPERATIONS_OWNERSHIP_H_
