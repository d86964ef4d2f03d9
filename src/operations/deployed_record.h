// The program's own record of what it deployed for an extension, so that it
// can stand in for an installer that never wrote the extension's
// configuration annotations (a plain `kubectl apply`, Flux, Argo CD).
//
// Cleaning up after an update and rolling an unhealthy one back both rely on
// two annotations of the Extension: the previous configuration (what the
// version before this one deployed) and the last-applied configuration (this
// version). Whoever updates the extension is expected to write them. When
// nobody did, the program knows the previous version all the same: it is the
// one it deployed last. It keeps that as a serialised Extension in a Secret
// of its own type (RecordSecretType()) in the extension's namespace, named
// after the extension (RecordSecretName), and at the next
// change of the desired version writes both annotations exactly as an installer
// would; everything after (the cleanup, the rollback and its swap of the two
// annotations) then runs unchanged.
//
// Why a Secret: the record holds the extension's manifests, Secret values
// included. Reading it must need the right to read Secrets of the
// namespace, which RBAC can grant per namespace; on a cluster-scoped object
// every holder of a cluster-wide read right (backup tools, GitOps
// controllers, read-all roles) would read every extension's Secrets. The
// Secret is controlled by the extension's ExtensionResourceOwner, the
// program's own object, written by no installer or continuous-delivery tool,
// which owns every object deployed for the extension: the record lives
// exactly as long as what it describes. An Extension deleted and created
// again finds the owner, the objects and the record still there and prunes
// what the new version lacks. On the Extension itself the record would share
// the annotations' 256 KiB with kubectl's own copy and the two
// configurations, and go with any tool that replaces the object.
//
// Records kept by earlier releases in the annotation
// kDeployedConfigurationAnnotation of the owner are read as the record while
// no Secret holds one, and moved into the Secret (and off the owner) by the
// first pass that keeps a record. Manifests can name neither the type nor
// the name prefix (operations/boundary.h).
//
// Annotations written by an installer are never overwritten: the program
// acts only when they do not describe the desired version (none are there, or the
// last-applied configuration names another version, as the annotations the
// program wrote for an earlier update do once a tool changes the desired version
// again).
#ifndef QUILLON_OPERATIONS_DEPLOYED_RECORD_H_
#define QUILLON_OPERATIONS_DEPLOYED_RECORD_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/agent.h"
#include "api/extension.h"
#include "base/error.h"

namespace operations {

// What the API server accepts in one object's annotations, keys and values
// together (the same in every Kubernetes version from 1.20 on).
inline constexpr size_t kAnnotationsSizeLimit = 256 * 1024;

// The extension as the configuration annotations hold it: compact JSON with
// sorted keys of apiVersion, kind, metadata (name, namespace and, when set,
// the fullname annotation the rollback copies) and spec. Deterministic, so
// that the same spec always gives the same text.
std::string DeployedConfiguration(const api::Extension& extension);

// Decodes a serialised Extension: JSON when the first non-blank character
// within the first 100 bytes is "{", YAML (first document only) otherwise.
base::Result<api::Extension> DecodeConfiguration(std::string_view text);

// The desired version a serialised Extension names (JSON or YAML, as the
// previous configuration may be); empty when the text does not decode.
std::string ConfigurationVersion(std::string_view text);

// Whether the extension's configuration annotations describe its spec: the
// previous configuration is there and the last-applied one is missing, does
// not decode, or names the desired version. When they do, the program leaves
// them alone; only when they do not can the record stand in.
bool AnnotationsDescribeSpec(const api::Extension& extension);

// The size the API server counts for these annotations.
size_t AnnotationsSize(const std::map<std::string, std::string>& annotations);

// The annotations with `key` set to `value`, when their size stays within
// kAnnotationsSizeLimit; nothing otherwise.
std::optional<std::map<std::string, std::string>> WithAnnotation(
    std::map<std::string, std::string> annotations, const std::string& key, std::string value);

// Whether the extension's configuration annotations were written by its
// installer: they describe its spec (AnnotationsDescribeSpec) and the
// last-applied one, if any, is not the text the program writes when it
// stands in. Such an extension never needs the record.
bool InstallerWroteAnnotations(const api::Extension& extension);

// What the owner's kDeployedRecordMarkAnnotation says once the record holds
// this extension: its uid, generation and fullname annotation (everything
// the record's text depends on that is not in the desired state, whose every
// change moves the generation).
std::string RecordMark(const api::Extension& extension);

// Whether `owner`'s mark says the record holds this generation of the
// extension (and no record of earlier releases waits on the owner).
bool RecordIsCurrent(const api::Extension& extension, const api::ExtensionResourceOwner& owner);

// The record Secret's name: the prefix and the extension's name, or, when
// that is longer than a name may be, the prefix and a hash of the name.
std::string RecordSecretName(std::string_view extnName);
// The key of the record in the Secret's data.
inline constexpr std::string_view kRecordDataKey = "configuration";

// The record as the cluster holds it.
struct StoredRecord {
  // The serialised Extension; none when nothing is recorded.
  std::optional<std::string> text;
  // A Secret of the record's name exists, and whether it is the record (of
  // its type, controlled by the extension's owner record).
  bool secret = false;
  bool valid = false;
  // The owner still carries a record in the annotation of earlier releases.
  bool legacy = false;
};

// Reasons of the Warning events when the record, or the annotations made
// from it, do not fit, and when the record could not be written for an
// extension whose installer writes the annotations.
inline constexpr std::string_view kReasonRecordTooLarge = "DeployedConfigurationTooLarge";
inline constexpr std::string_view kReasonConfigurationTooLarge = "ConfigurationTooLarge";
inline constexpr std::string_view kReasonRecordNotKept = "DeployedConfigurationNotKept";
// The warning line of such a refusal (the error under "error").
inline constexpr std::string_view kRecordNotKeptMessage = "deployed-configuration record not kept";

}  // namespace operations

#endif  // QUILLON_OPERATIONS_DEPLOYED_RECORD_H_
