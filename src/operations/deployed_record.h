// The program's own record of what it deployed for an extension, so that it
// can stand in for an installer that never wrote the extension's
// configuration annotations (a plain `kubectl apply`, Flux, Argo CD).
//
// Cleaning up after an update and rolling an unhealthy one back both rely on
// two annotations of the Extension: the previous configuration (what the
// version before this one deployed) and the last-applied configuration (this
// version). Whoever updates the extension is expected to write them. When
// nobody did, the program knows the previous version all the same: it is the
// one it deployed last. It keeps that as a serialised Extension in an
// annotation of the extension's ExtensionResourceOwner, and at the next
// change of the desired version writes both annotations exactly as an installer
// would; everything after (the cleanup, the rollback and its swap of the two
// annotations) then runs unchanged.
//
// Why the ExtensionResourceOwner: it is the program's own object, written by
// no installer or continuous-delivery tool, and it owns every object
// deployed for the extension, so the record lives exactly as long as what it
// describes. An Extension deleted and created again finds the owner, the
// objects and the record still there and prunes what the new version lacks.
// On the Extension itself the record would share the annotations' 256 KiB
// with kubectl's own copy and the two configurations, and go with any tool
// that replaces the object.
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

// Reasons of the Warning events when the record, or the annotations made
// from it, do not fit.
inline constexpr std::string_view kReasonRecordTooLarge = "DeployedConfigurationTooLarge";
inline constexpr std::string_view kReasonConfigurationTooLarge = "ConfigurationTooLarge";

}  // namespace operations

#endif  // QUILLON_OPERATIONS_DEPLOYED_RECORD_H_
