// The record of what the program deployed, and its use in place of an
// installer's configuration annotations (operations/deployed_record.h).
#include "operations/deployed_record.h"

#include "api/register.h"
#include "base/base64.h"
#include "json/json.h"
#include "kube/builtin_types.h"
#include "kube/errors.h"
#include "kube/rest_mapper.h"
#include "operations/boundary.h"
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

bool InstallerWroteAnnotations(const api::Extension& extension) {
  if (!AnnotationsDescribeSpec(extension)) return false;
  const auto annotations = extension.GetAnnotations();
  const auto last = annotations.find(kLastAppliedConfigurationAnnotation);
  return last == annotations.end() || last->second != DeployedConfiguration(extension);
}

std::string RecordSecretName(std::string_view extnName) {
  constexpr size_t kNameLimit = 253;
  std::string name = std::string(kRecordSecretPrefix) + std::string(extnName);
  if (name.size() <= kNameLimit) return name;
  // Too long for a name: the owner record's hash of it, which is unique in
  // the namespace in the same way.
  auto hashed = ExtensionResourceOwnerName("", extnName);
  return std::string(kRecordSecretPrefix) + hashed->substr(1);
}

base::Result<StoredRecord> k8sutil::readRecord(const api::Extension& extension,
                                               const api::ExtensionResourceOwner* owner) {
  if (record) return *record;
  StoredRecord stored;
  kube::Secret secret;
  const std::string name = RecordSecretName(extension.GetName());
  if (auto got = k8sClient.CachingClient().Get({extension.GetNamespace(), name}, secret); got) {
    stored.secret = true;
    // Only a Secret of the record's own type, written under this
    // extension's owner record, is taken for the record.
    stored.valid = secret.type == RecordSecretType() &&
                   ClaimOf(secret, owner != nullptr ? owner->GetUID() : "") == Claim::kOurs;
    if (stored.valid) {
      if (auto it = secret.data.find(std::string(kRecordDataKey)); it != secret.data.end()) {
        stored.text = it->second;
      }
    }
  } else if (!kube::IsNotFound(got.error())) {
    return base::Fail(got.error());
  }
  if (owner != nullptr) {
    const auto annotations = owner->GetAnnotations();
    if (auto legacy = annotations.find(kDeployedConfigurationAnnotation);
        legacy != annotations.end()) {
      stored.legacy = true;
      if (!stored.text) stored.text = legacy->second;
    }
  }
  record = stored;
  return stored;
}

// One read of the extension's owner and its record, and only when the
// annotations leave a question open: with an installer that writes them, or
// once the program has written them for the desired version, this costs no
// request.
base::Result<std::optional<api::ExtensionResourceOwner>> k8sutil::standInForInstaller(
    api::Extension& extension) {
  if (AnnotationsDescribeSpec(extension)) return std::nullopt;

  auto ownerName = ExtensionResourceOwnerName(extension.GetNamespace(), extension.GetName());
  if (!ownerName) return base::Fail(ownerName.error());
  api::ExtensionResourceOwner owner;
  if (listedOwner.known) {
    // Not listed: never deployed, nothing recorded.
    if (!listedOwner.record) return std::nullopt;
    owner = std::move(*listedOwner.record);
    listedOwner = {};
  } else if (auto got = k8sClient.CachingClient().Get({"", *ownerName}, owner); !got) {
    // Never deployed (or on a cluster without the kind): nothing recorded.
    if (kube::IsNotFound(got.error()) || kube::IsExactNoMatch(got.error())) return std::nullopt;
    return base::Fail(base::Wrap(got.error(), "read deployed configuration"));
  }
  // The record holds this very generation: nothing to stand in for, and
  // the Secret is not read.
  if (RecordIsCurrent(extension, owner)) return owner;
  auto stored = readRecord(extension, &owner);
  if (!stored) return base::Fail(base::Wrap(stored.error(), "read deployed configuration"));
  if (!stored->text) return owner;
  const std::string& recorded = *stored->text;
  const std::string deployedVersion = ConfigurationVersion(recorded);
  if (deployedVersion.empty() || deployedVersion == extension.Spec.Version) return owner;

  const logging::Logger log = logger.WithField("extension_name", extension.GetName());
  const std::string lastApplied = DeployedConfiguration(extension);
  auto annotations =
      WithAnnotation(extension.GetAnnotations(), kPreviousConfigurationAnnotation, recorded);
  if (annotations) {
    annotations =
        WithAnnotation(std::move(*annotations), kLastAppliedConfigurationAnnotation, lastApplied);
  }
  if (!annotations) {
    const std::string message =
        "version " + extension.Spec.Version + " was applied without the previous-configuration " +
        "annotation, and the configurations of versions " + deployedVersion + " and " +
        extension.Spec.Version + " (" + Bytes(recorded.size() + lastApplied.size()) +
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
  auto kept = keepRecord(extension, owner);
  if (kept) return base::Ok();
  // No owner to keep it on: one created in a dry run (the preview), or
  // deleted meanwhile, with what it owned.
  if (kube::IsNotFound(kept.error())) return base::Ok();
  const base::Error failed =
      base::Wrap(kept.error(), "record deployed configuration of extension " + extension.GetName());
  // An installer that writes the configuration annotations makes the record
  // unneeded: a refused write (RBAC not re-applied after an upgrade) is
  // worth a warning, not the deploy.
  if (!installerAnnotations || !kube::IsForbidden(kept.error())) return base::Fail(failed);
  const std::string message =
      "version " + extension.Spec.Version +
      " is deployed, but its record could not be kept (the extension's installer writes its "
      "configuration annotations, so no update needs it): " +
      failed.Message();
  logger.WithField("extension_name", extension.GetName())
      .WithError(failed)
      .Warn(std::string(kRecordNotKeptMessage));
  if (warn) warn(kReasonRecordNotKept, message);
  return base::Ok();
}

std::string RecordMark(const api::Extension& extension) {
  const auto annotations = extension.GetAnnotations();
  const auto full = annotations.find(kFullnameAnnotation);
  return extension.GetUID() + "/" + std::to_string(extension.GetGeneration()) + "/" +
         (full == annotations.end() ? std::string() : full->second);
}

bool RecordIsCurrent(const api::Extension& extension, const api::ExtensionResourceOwner& owner) {
  const auto annotations = owner.GetAnnotations();
  if (annotations.contains(kDeployedConfigurationAnnotation)) return false;
  const auto marked = annotations.find(kDeployedRecordMarkAnnotation);
  return marked != annotations.end() && marked->second == RecordMark(extension);
}

base::Result<void> k8sutil::keepRecord(const api::Extension& extension,
                                       const api::ExtensionResourceOwner& owner) {
  // The owner, read by every pass anyway, tells whether the record already
  // holds this generation of the extension: then the Secret is not read.
  if (RecordIsCurrent(extension, owner)) return base::Ok();
  const std::string mark = RecordMark(extension);
  const bool legacy = owner.GetAnnotations().contains(kDeployedConfigurationAnnotation);
  std::optional<std::string> text = DeployedConfiguration(extension);
  const bool fits = WithAnnotation({}, kPreviousConfigurationAnnotation, *text).has_value();
  if (ownerCreated && !record && fits) {
    auto created = createFreshRecord(extension, owner, *text);
    if (!created) return base::Fail(created.error());
    if (*created) return markRecord(owner, mark, legacy, text);
  }
  auto stored = readRecord(extension, &owner);
  if (!stored) return base::Fail(stored.error());
  if (!fits) {
    const std::string message =
        "version " + extension.Spec.Version + " is deployed but not recorded: its configuration (" +
        Bytes(text->size()) + ") does not fit in the annotations of an extension (" +
        Bytes(kAnnotationsSizeLimit) +
        " in all), where an update would need it; an update applied without the "
        "previous-configuration annotation cannot be cleaned up or rolled back";
    logger.WithField("extension_name", extension.GetName()).Warn(message);
    if (warn) warn(kReasonRecordTooLarge, message);
    // A record of an earlier version would be taken for this one.
    text.reset();
  }
  if (stored->secret && !stored->valid) {
    return base::Fail("Secret " + RecordSecretName(extension.GetName()) +
                      " exists, but is not this extension's record (of type " + RecordSecretType() +
                      ", controlled by its owner record)");
  }
  // Written unless the Secret holds it already: a record of earlier releases
  // that equals this one still has to reach the Secret before it leaves the
  // owner.
  const bool write = text ? !stored->secret || legacy || stored->text != text : stored->secret;
  if (write) {
    if (auto r = writeRecordSecret(extension, owner, text, stored->secret); !r) return r;
  }
  return markRecord(owner, mark, legacy, text, stored->secret);
}

base::Result<void> k8sutil::markRecord(const api::ExtensionResourceOwner& owner,
                                       const std::string& mark, bool legacy,
                                       const std::optional<std::string>& text, bool secret) {
  // The mark, and a record of earlier releases moved off the cluster-scoped
  // owner, in one patch.
  kube::Json annotations = {{kDeployedRecordMarkAnnotation, mark}};
  if (legacy) annotations[kDeployedConfigurationAnnotation] = nullptr;
  api::ExtensionResourceOwner patched = owner;
  const kube::Json patch = {{"metadata", {{"annotations", std::move(annotations)}}}};
  if (auto r = k8sClient.CachingClient().Patch(patched, kube::PatchData::Merge(patch.dump())); !r) {
    return r;
  }
  StoredRecord now;
  now.text = text;
  now.secret = secret || text.has_value();
  now.valid = now.secret;
  record = now;
  return base::Ok();
}

base::Result<bool> k8sutil::createFreshRecord(const api::Extension& extension,
                                              const api::ExtensionResourceOwner& owner,
                                              const std::string& text) {
  auto secret = NewRecordSecret(extension, owner, text);
  if (!secret) return base::Fail(secret.error());
  auto created = k8sClient.CachingClient().Create(*secret);
  if (created) return true;
  if (kube::IsAlreadyExists(created.error())) return false;
  return base::Fail(created.error());
}

base::Result<kube::Secret> k8sutil::NewRecordSecret(const api::Extension& extension,
                                                    const api::ExtensionResourceOwner& owner,
                                                    const std::string& text) {
  kube::Secret secret;
  secret.SetName(RecordSecretName(extension.GetName()));
  secret.SetNamespace(extension.GetNamespace());
  secret.SetLabels({{std::string(kExtensionNameLabel), extension.GetName()},
                    {std::string(kExtensionNamespaceLabel), extension.GetNamespace()}});
  secret.type = RecordSecretType();
  secret.data[std::string(kRecordDataKey)] = text;
  if (auto r = UpdateControllerReference(owner, secret, scheme); !r) return base::Fail(r.error());
  return secret;
}

base::Result<void> k8sutil::writeRecordSecret(const api::Extension& extension,
                                              const api::ExtensionResourceOwner& owner,
                                              const std::optional<std::string>& text, bool exists) {
  const std::string name = RecordSecretName(extension.GetName());
  kube::ObjectClient& typed = k8sClient.CachingClient();
  const kube::Json value = text ? kube::Json(base::EncodeBase64(*text)) : kube::Json(nullptr);
  if (!exists) {
    auto secret = NewRecordSecret(extension, owner, *text);
    if (!secret) return base::Fail(secret.error());
    auto created = typed.Create(*secret);
    if (created || !kube::IsAlreadyExists(created.error())) return created;
  }
  kube::Secret patched;
  patched.SetName(name);
  patched.SetNamespace(extension.GetNamespace());
  const kube::Json patch = {{"data", {{std::string(kRecordDataKey), value}}}};
  return typed.Patch(patched, kube::PatchData::Merge(patch.dump()));
}

}  // namespace operations
