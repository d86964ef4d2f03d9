// The annotation and label keys the deployment writes on, or reads from,
// cluster objects. Keys under the system domain follow the build's domain.
#ifndef QUILLON_OPERATIONS_KEYS_H_
#define QUILLON_OPERATIONS_KEYS_H_

#include <string>
#include <string_view>

#include "base/system.h"

namespace operations {

inline std::string DomainKey(std::string_view suffix) {
  return std::string(base::kSystemDomain) + "/" + std::string(suffix);
}

// On every deployed object: the extension version that wrote it.
inline const std::string kExtensionVersionAnnotation = DomainKey("extension-version");
// On a desired object: "true" (any case) keeps it free of the owner reference.
inline const std::string kOrphanResourceAnnotation = DomainKey("orphan-resource");
// Copied from the extension's own labels onto every deployed object.
inline const std::string kManagedLabel = DomainKey("managed");
// On an Extension: the previous version, a whole serialised Extension.
inline const std::string kPreviousConfigurationAnnotation = DomainKey("previous-configuration");
// On an Extension: the current version, a whole serialised Extension, as its
// installer last applied it; a rollback swaps it with the previous one.
inline const std::string kLastAppliedConfigurationAnnotation =
    DomainKey("last-applied-configuration");
// On an ExtensionResourceOwner, as earlier releases kept it: the serialised
// Extension whose objects the program last deployed under that owner; now
// the type of the record Secret (operations/deployed_record.h).
inline const std::string kDeployedConfigurationAnnotation = DomainKey("deployed-configuration");
// On an ExtensionResourceOwner: which generation of the extension its record
// holds ("<uid>/<generation>/<fullname>"; no configuration), so that a pass
// whose extension did not change reads no record.
inline const std::string kDeployedRecordMarkAnnotation = DomainKey("deployed-record");
// On an Extension: a name copied from the previous configuration on rollback.
inline const std::string kFullnameAnnotation = DomainKey("fullname");
// On a live object of a previous version: "true" (any case) protects it.
inline const std::string kDoNotDeleteAnnotation = DomainKey("do-not-delete");
// On an Extension taken over as a package by stowd.
inline const std::string kMigratedToPackageAnnotation = DomainKey("migrated-to-package");

// Labels of deployed objects (the extension's spec.name and spec.version)
// and of ownership records (the extension's metadata.name and namespace).
inline constexpr std::string_view kExtensionNameLabel = "corva-extension-name";
inline constexpr std::string_view kExtensionVersionLabel = "corva-extension-version";
inline constexpr std::string_view kExtensionNamespaceLabel = "corva-extension-namespace";

// The label by which the outside deployment tool stowd marks what it manages.
inline constexpr std::string_view kStowdAppLabel = "stowd.dev/app";

// The extension whose resources may be deployed on a cluster that does not
// serve the ownership record kind.
inline constexpr std::string_view kKeelsonExtension = "keelson";

// Whether `value` is "true" in any letter case.
bool IsTrueText(std::string_view value);

}  // namespace operations

#endif  // QUILLON_OPERATIONS_KEYS_H_
