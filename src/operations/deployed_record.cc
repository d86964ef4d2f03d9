// The record of what the program deployed, and its use in place of an
// installer's configuration annotations (operations/deployed_record.h).
#include "operations/deployed_record.h"

#include "api/register.h"
#include "json/json.h"
#include "kube/errors.h"
#include "kube/rest_mapper.h"
#include "operations/k8sutil.h"
#include "operations/keys.h"
#include "operations/ownership.h"

namespace operations {

std::string DeployedConfiguration(const api::Extension& extension) {
  kube::Json metadata = {{"name", extension.GetName()}, {"namespace", extension.GetNamespace()}};
  const auto annotations = extension.GetAnnotations();
  if (auto full = annotations.find(kFullnameAnnotation);
      full != annotations.end() && !full->second.empty()) {
    metadata["annotations"] = {{kFullnameAnnotation, full->second}};
  }
  kube::Json spec = kube::Json::object();
  extension.Spec.WriteTo(spec);
  return json::Marshal({{"apiVersion", api::SchemeGroupVersion().String()},
                        {"kind", "Extension"},
                        {"metadata", std::move(metadata)},
                        {"spec", std::move(spec)}});
}

std::string ConfigurationVersion(std::string_view text) {
  auto decoded = DecodeConfiguration(text);
  return decoded ? decoded->Spec.Version : std::string();
}

bool AnnotationsDescribeSpec(const api::Extension& extension) {
  const auto annotations = extension.GetAnnotations();
  if (!annotations.contains(kPreviousConfigurationAnnotation)) return false;
  const auto last = annotations.find(kLastAppliedConfigurationAnnotation);
  if (last == annotations.end()) return true;
  const std::string version = ConfigurationVersion(last->second);
  return version.empty() || version == extension.Spec.Version;
}

size_t AnnotationsSize(const std::map<std::string, std::string>& annotations) {
  size_t size = 0;
  for (const auto& [key, value] : annotations) size += key.size() + value.size();
  return size;
}

std::optional<std::map<std::string, std::string>> WithAnnotation(
    std::map<std::string, std::string> annotations, const std::string& key, std::string value) {
  annotations[key] = std::move(value);
  if (AnnotationsSize(annotations) > kAnnotationsSizeLimit) return std::nullopt;
  return annotations;
}

namespace {

std::string Bytes(size_t n) { return std::to_string(n) + " bytes"; }

}  // namespace

// One read of the extension's owner, and only when the annotations leave a
// question open: with an installer that writes them, or once the program has
// written them for the desired version, a pass costs no request more than before.
base::Result<std::optional<api::ExtensionResourceOwner>> k8sutil::standInForInstaller(
    api::Extension& extension) {
  if (AnnotationsDescribeSpec(extension)) return std::nullopt;

  auto ownerName = ExtensionResourceOwnerName(extension.GetNamespace(), extension.GetName());
  if (!ownerName) return base::Fail(ownerName.error());
  api::ExtensionResourceOwner owner;
  if (auto got = k8sClient.CachingClient().Get({"", *ownerName}, owner); !got) {
    // Never deployed (or on a cluster without the kind): nothing recorded.
    if (kube::IsNotFound(got.error()) || kube::IsExactNoMatch(got.error())) return std::nullopt;
    return base::Fail(base::Wrap(got.error(), "read deployed configuration"));
  }
  const auto ownerAnnotations = owner.GetAnnotations();
  const auto record = ownerAnnotations.find(kDeployedConfigurationAnnotation);
  if (record == ownerAnnotations.end()) return owner;
  const std::string deployedVersion = ConfigurationVersion(record->second);
  if (deployedVersion.empty() || deployedVersion == extension.Spec.Version) return owner;

  const logging::Logger log = logger.WithField("extension_name", extension.GetName());
  const std::string lastApplied = DeployedConfiguration(extension);
  auto annotations =
      WithAnnotation(extension.GetAnnotations(), kPreviousConfigurationAnnotation, record->second);
  if (annotations) {
    annotations =
        WithAnnotation(std::move(*annotations), kLastAppliedConfigurationAnnotation, lastApplied);
  }
  if (!annotations) {
    const std::string message =
        "version " + extension.Spec.Version + " was applied without the previous-configuration " +
        "annotation, and the configurations of versions " + deployedVersion + " and " +
        extension.Spec.Version + " (" + Bytes(record->second.size() + lastApplied.size()) +
        ") do not fit in the extension's annotations (" + Bytes(kAnnotationsSizeLimit) +
        " in all): what " + deployedVersion +
        " deployed and this version dropped is not deleted, and the version cannot be rolled back";
    log.Warn(message);
    if (warn) warn(kReasonConfigurationTooLarge, message);
    return owner;
  }

  // Written with the resource version as read: if someone changed the
  // extension meanwhile, the annotations would describe a spec that is no
  // longer there, and the conflict fails this pass instead.
  api::Extension updated = extension;
  updated.SetAnnotations(*annotations);
  if (auto written = k8sClient.CachingClient().Update(updated); !written) {
    return base::Fail(base::Wrap(
        written.error(), "record previous-configuration of extension " + extension.GetName()));
  }
  extension = std::move(updated);
  log.Infof(
      "recorded the previous-configuration (version %s, as deployed) and the "
      "last-applied-configuration (version %s), which no installer wrote",
      deployedVersion.c_str(), extension.Spec.Version.c_str());
  return owner;
}

base::Result<void> k8sutil::recordDeployed(const api::Extension& extension,
                                           const api::ExtensionResourceOwner& owner) {
  // The bare owner of a cluster that does not serve the kind has no uid.
  if (owner.GetUID().empty()) return base::Ok();
  const auto annotations = owner.GetAnnotations();
  const auto current = annotations.find(kDeployedConfigurationAnnotation);
  const std::string text = DeployedConfiguration(extension);
  if (current != annotations.end() && current->second == text) return base::Ok();

  kube::Json value = text;
  if (!WithAnnotation(annotations, kDeployedConfigurationAnnotation, text)) {
    const std::string message =
        "version " + extension.Spec.Version + " is deployed but not recorded: its configuration (" +
        Bytes(text.size()) + ") does not fit in the annotations of its ExtensionResourceOwner (" +
        Bytes(kAnnotationsSizeLimit) +
        " in all); an update applied without the previous-configuration annotation cannot be "
        "cleaned up or rolled back";
    logger.WithField("extension_name", extension.GetName()).Warn(message);
    if (warn) warn(kReasonRecordTooLarge, message);
    // A record of an earlier version would be taken for this one.
    if (current == annotations.end()) return base::Ok();
    value = nullptr;
  }
  api::ExtensionResourceOwner patched = owner;
  const kube::Json patch = {
      {"metadata", {{"annotations", {{kDeployedConfigurationAnnotation, std::move(value)}}}}}};
  if (auto r = k8sClient.CachingClient().Patch(patched, kube::PatchData::Merge(patch.dump())); !r) {
    // No owner to keep it on: one created in a dry run (the preview), or
    // deleted meanwhile, with what it owned.
    if (kube::IsNotFound(r.error())) return base::Ok();
    return base::Fail(
        base::Wrap(r.error(), "record deployed configuration of extension " + extension.GetName()));
  }
  return base::Ok();
}

}  // namespace operations
