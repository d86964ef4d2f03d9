// The object operations of the update operator: fix-ups of desired objects,
// the extension's ownership records, the previous-version cleanup and the
// package migration mark. One k8sutil serves one operator.
//
// Thread safety: none; used by the operator's one thread.
#ifndef QUILLON_OPERATIONS_K8SUTIL_H_
#define QUILLON_OPERATIONS_K8SUTIL_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/agent.h"
#include "api/extension.h"
#include "base/error.h"
#include "client/client.h"
#include "kube/builtin_types.h"
#include "kube/client.h"
#include "kube/object.h"
#include "kube/scheme.h"
#include "log/logger.h"
#include "operations/boundary.h"
#include "operations/deployed_record.h"
#include "operations/listed_records.h"
#include "operations/object_report.h"

namespace operations {

// An object's identity across API versions: group, kind, name and the
// namespace it lives in (empty for cluster-scoped kinds unless the objects
// text names one).
struct typeKey {
  kube::GroupKind GroupKind;
  std::string name;
  std::string namespace_;

  bool Empty() const { return GroupKind.kind.empty() && name.empty(); }
  std::string String() const;
  kube::GroupVersionKind WithVersion(std::string_view version) const {
    return {GroupKind.group, std::string(version), GroupKind.kind};
  }
  auto operator<=>(const typeKey&) const = default;
  bool operator==(const typeKey&) const = default;
};

// The objects of the previous version, by key, with the API version the
// previous objects text wrote.
using PreviousVersionObjects = std::map<typeKey, kube::GroupVersionKind>;

// A kind as the server resolves it: the REST mapping's group and kind (the
// kind spelled as the server names it, whatever letter case the manifest
// used), the version asked for, and whether it lives in namespaces.
struct ResolvedKind {
  kube::GroupVersionKind gvk;
  bool namespaced = false;
};

// The (namespace, name) under which an object lives.
struct NamespacedNameResult {
  std::string namespace_;
  std::string name;
};

class k8sutil {
 public:
  k8sutil(kube::Scheme& scheme, client::K8SClient& k8sClient, logging::Logger logger)
      : scheme(scheme), k8sClient(k8sClient), logger(std::move(logger)) {}

  // Owner reference, version annotation, extension labels and namespace.
  [[nodiscard]] base::Result<void> fixDesiredState(const api::Extension& extension,
                                                   const api::ExtensionResourceOwner& owner,
                                                   kube::Unstructured& desired);
  [[nodiscard]] base::Result<void> fixOwnerReference(const kube::RuntimeObject& owner,
                                                     kube::Unstructured& desired);
  // The extension's namespace for a namespaced object that names none, and
  // a namespace on every subject of a role binding.
  [[nodiscard]] base::Result<void> fixNamespace(const api::Extension& extension,
                                                kube::Unstructured& desired);
  // The kind as the server resolves it (through the dynamic client's
  // mapper, which reloads discovery data for kinds it does not know).
  [[nodiscard]] base::Result<ResolvedKind> resolveKind(const kube::GroupVersionKind& gvk);
  [[nodiscard]] base::Result<NamespacedNameResult> getNamespacedName(
      const kube::Unstructured& obj, std::string_view extnNamespace);

  // Finds or creates the extension's ExtensionResourceOwner and makes it the
  // extension's controller; `extension` then holds the cluster's answer.
  // `read`: the owner as this pass already read it, so that it is not read
  // twice; else listedOwner, else a read. A create that meets an existing
  // owner reads it; an owner of that name labelled for another extension
  // is a name collision and fails.
  [[nodiscard]] base::Result<api::ExtensionResourceOwner> extensionResourceOwner(
      api::Extension& extension, std::optional<api::ExtensionResourceOwner> read = std::nullopt);
  // Makes sure the extension's ExtensionIntegration exists and is owned by
  // `extnResOwner`: created with the owner reference in place, else (as
  // listed, or read) updated when the reference is not there.
  [[nodiscard]] base::Result<void> createExtnIntegrationIfAbsent(
      const api::Extension& extension, const api::ExtensionResourceOwner& extnResOwner);

  // The objects of the version named by the extension's previous
  // configuration; empty when there is none.
  [[nodiscard]] base::Result<PreviousVersionObjects> getPreviousVersionObjects(
      const api::Extension& extension);
  // Deletes every object left in `objects` that this extension deployed
  // (DeployedByExtension against `ownerUID`), except those annotated as
  // protected. Objects it did not deploy, the program's own and the kinds
  // no extension may deploy are left in place, each with a warning line,
  // and named together in one warning (`warn`, reason
  // kReasonNotDeployedByExtension).
  [[nodiscard]] base::Result<void> deletePreviousVersionObjects(
      const api::Extension& extension, kube::ObjectClient& c, const PreviousVersionObjects& objects,
      std::string_view ownerUID);

  // Marks the extension as migrated to a package (one attempt).
  [[nodiscard]] base::Result<void> updateExtensionMigrationAnn(std::string_view name,
                                                               std::string_view namespace_);

  // Stands in for an installer that wrote no configuration annotations
  // (operations/deployed_record.h): when the annotations do not describe
  // the desired version and the extension's owner records a deployed version other than
  // the desired one, writes that record as the previous configuration and the
  // extension as the last-applied one, in the cluster and in `extension`.
  // When both do not fit in the extension's annotations, warns (log and
  // `warn`) and leaves the extension as it is. Returns the owner when it read
  // one, for extensionResourceOwner.
  [[nodiscard]] base::Result<std::optional<api::ExtensionResourceOwner>> standInForInstaller(
      api::Extension& extension);
  // Keeps the extension, as just deployed, as its record (a create or one
  // merge patch of the record Secret, none when it is already there), and
  // moves a record of earlier releases off `owner`. A record too large for
  // an extension's annotations is not kept, with a warning (log and `warn`),
  // and one of an earlier version is removed. A write the server forbids is
  // a warning (log and `warn`, kReasonRecordNotKept) when the extension's
  // installer writes its annotations (installerAnnotations), an error
  // otherwise.
  [[nodiscard]] base::Result<void> recordDeployed(const api::Extension& extension,
                                                  const api::ExtensionResourceOwner& owner);

  // The program's own objects, never changed or deleted for an extension.
  ProgramObjects program;
  // What the pass's lists say of this extension's owner record and
  // integration (operations/listed_records.h); unknown: each is read.
  Listed<api::ExtensionResourceOwner> listedOwner;
  Listed<api::integration::ExtensionIntegration> listedIntegration;
  // Whether the extension's configuration annotations were written by its
  // installer (not by the program standing in for one): then the record is
  // never needed, and a refused write of it is only a warning.
  bool installerAnnotations = false;

  // Told about each object of the previous version as its cleanup handles
  // it; empty: nobody is told.
  ObjectObserver observer;
  // Told about what the pass could not do for the extension beyond its
  // objects (a record or annotations too large); empty: nobody is told.
  WarningObserver warn;

 private:
  // The record as stored (operations/deployed_record.h), read once per
  // operator: the Secret, else the annotation of earlier releases on
  // `owner` (when given).
  [[nodiscard]] base::Result<StoredRecord> readRecord(const api::Extension& extension,
                                                      const api::ExtensionResourceOwner* owner);
  [[nodiscard]] base::Result<void> keepRecord(const api::Extension& extension,
                                              const api::ExtensionResourceOwner& owner);
  // Creates the record Secret with `text`, or (when it `exists`, or was
  // created meanwhile) patches its data to `text` (none: removed).
  // The record Secret holding `text`, controlled by `owner`.
  [[nodiscard]] base::Result<kube::Secret> NewRecordSecret(const api::Extension& extension,
                                                           const api::ExtensionResourceOwner& owner,
                                                           const std::string& text);
  // Marks `owner` as holding the record of this generation (`mark`),
  // dropping the annotation of earlier releases when `legacy`, and
  // remembers the record as kept (`text`; `secret`: a Secret was there).
  [[nodiscard]] base::Result<void> markRecord(const api::ExtensionResourceOwner& owner,
                                              const std::string& mark, bool legacy,
                                              const std::optional<std::string>& text,
                                              bool secret = false);
  // Creates the record Secret of a freshly created owner without reading
  // first; true when created, false when one was there already (then the
  // caller reads it as for any owner).
  [[nodiscard]] base::Result<bool> createFreshRecord(const api::Extension& extension,
                                                     const api::ExtensionResourceOwner& owner,
                                                     const std::string& text);
  [[nodiscard]] base::Result<void> writeRecordSecret(const api::Extension& extension,
                                                     const api::ExtensionResourceOwner& owner,
                                                     const std::optional<std::string>& text,
                                                     bool exists);

  // Why the cleanup may not delete `live`; nothing when it may.
  std::optional<std::string> pruneRefusal(const typeKey& key, const kube::Unstructured& live,
                                          const api::Extension& extension,
                                          std::string_view ownerUID);

  kube::Scheme& scheme;
  client::K8SClient& k8sClient;
  logging::Logger logger;
  std::optional<StoredRecord> record;
  // The owner record was created by this operator: it controls no record
  // Secret yet, so the first one is created without a read.
  bool ownerCreated = false;
};

// The kinds whose subjects get the extension's namespace.
bool IsBindingKind(std::string_view kind);

}  // namespace operations

#endif  // QUILLON_OPERATIONS_K8SUTIL_H_
