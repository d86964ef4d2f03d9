// What an extension may reach. An Extension's author is trusted with what
// that extension deploys and nothing else: not the objects of another
// extension or of any other controller, not the program's own identity,
// CronJob, namespace or records, and no kind through which it could rewrite
// the program's bookkeeping (its ownership records, the events it writes).
//
// Every test here works on the group and kind as the server resolves them
// (the REST mapping), and on the live object's owner, never on how the
// manifest spells a kind or on a label an author could forge alone. The
// offline check (RefuseReserved on an object as written) compares without
// letter case, as widely as the mapper resolves kinds, so that it refuses at
// least what the resolved check will.
//
// Nothing here talks to a cluster.
#ifndef QUILLON_OPERATIONS_BOUNDARY_H_
#define QUILLON_OPERATIONS_BOUNDARY_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kube/object.h"

namespace operations {

// The type and the name prefix of the Secrets that hold the program's
// deployed-configuration records (operations/deployed_record.h).
std::string RecordSecretType();
inline constexpr std::string_view kRecordSecretPrefix = "quillon-deployed-";

// The label the deploy/ bundle puts on every object of the program (its
// ServiceAccount, Role, RoleBinding, ClusterRole, bindings, CronJob, and the
// Jobs and Pods of its runs).
inline constexpr std::string_view kProgramLabelKey = "app.kubernetes.io/name";
inline constexpr std::string_view kProgramName = "quillon-workload";

// The program's own objects, as the run knows them: its namespace, the
// ServiceAccount it runs as (deploy/ names it, its Role, RoleBinding and
// CronJob "quillon-workload") and the image pull secret it reads.
struct ProgramObjects {
  std::string namespace_;
  std::string service_account = std::string(kProgramName);
  std::string pull_secret;
};

// Refuses an object of an extension's manifests, as written, that no
// extension may deploy: a kind of the system's own API group, an Event
// (core or events.k8s.io), or a deployed-configuration record (a Secret of
// the record type or with the record name prefix). Kinds and groups are
// compared without letter case. The error names the object's kind and name.
[[nodiscard]] base::Result<void> RefuseReserved(const kube::Unstructured& object);

// The same refusal for `gk`, the group and kind the server resolved for it.
[[nodiscard]] base::Result<void> RefuseReservedKind(const kube::GroupKind& gk,
                                                    const kube::Unstructured& object);

// Refuses an object whose pods would run as the program's ServiceAccount:
// a Pod, or any object with a pod template (spec.template.spec, or
// spec.jobTemplate.spec.template.spec), in the program's namespace
// (`namespace_`: where the object lives), naming it as serviceAccountName
// or serviceAccount.
[[nodiscard]] base::Result<void> RefuseProgramServiceAccount(const kube::GroupKind& gk,
                                                             const kube::Unstructured& object,
                                                             std::string_view namespace_,
                                                             const ProgramObjects& program);

// Whether `object` (desired or live, living in `namespace_`, of the resolved
// `gk`) is one of the program's own: labelled as the bundle labels them,
// named as its ServiceAccount, Role, RoleBinding or CronJob in its
// namespace, its ClusterRole or ClusterRoleBinding, its pull secret, a
// deployed-configuration record, or a token Secret of its ServiceAccount.
bool IsProgramObject(const kube::GroupKind& gk, const kube::Unstructured& object,
                     std::string_view namespace_, const ProgramObjects& program);

// The controller reference of an object, if any.
std::optional<kube::OwnerReference> ControllerOf(const kube::Object& object);

// Whom a live object belongs to, seen from one extension's owner record.
enum class Claim {
  kOurs,     // its controller is the extension's owner record (uid match)
  kFree,     // it has no controller
  kForeign,  // another controller: another extension's, a ReplicaSet's, ...
};
Claim ClaimOf(const kube::Object& live, std::string_view ownerUID);

// Whether the previous-version cleanup of an extension may delete `live`:
// its controller is the extension's owner record, or it has no controller
// and carries the extension's name label (its spec.name), a version label
// and the version annotation equal to it, as the program writes them on
// every object it deploys (an orphan-resource object). A controller of
// anyone else always refuses.
bool DeployedByExtension(const kube::Unstructured& live, std::string_view ownerUID,
                         std::string_view extensionSpecName);

// Reason of the Warning event naming the objects of the previous version
// that the cleanup left because this extension did not deploy them.
inline constexpr std::string_view kReasonNotDeployedByExtension = "NotDeployedByExtension";

// "Kind.group namespace/name" (no group for the core group, no namespace
// for a cluster-scoped object), for messages.
std::string ObjectName(const kube::GroupKind& gk, std::string_view namespace_,
                       std::string_view name);

}  // namespace operations

#endif  // QUILLON_OPERATIONS_BOUNDARY_H_
