/*
 * Reads the image pull secret once and turns its keys into a record of flags and values; a caller
 * learns from the flags, not from an error, that credentials are absent.
 */
#include "workload/image_pull_config.h"

#include "kube/builtin_types.h"
#include "kube/errors.h"

namespace workload {
namespace {

constexpr const char* kDockerConfigJSONKey = ".dockerconfigjson";
constexpr const char* kCaCertKey = "ca-cert";

}  // namespace

bool IsAuthenticated(const ImagePullConfig* config) {
  return config != nullptr && config->IsAuthenticated();
}

base::Result<std::shared_ptr<ImagePullConfig>> GetImagePullConfig(
    kube::ObjectClient& client, std::shared_ptr<::workload::ImagePullSecretConfig> secretConfig) {
  if (secretConfig == nullptr) return base::Fail("no image pull secret configuration given");
  auto config = std::make_shared<ImagePullConfig>();
  config->ImagePullSecretConfig = secretConfig;

  kube::Secret secret;
  if (auto got = client.Get({secretConfig->Namespace, secretConfig->Name}, secret); !got) {
    // Both flags are still false here, so the caller gets a non-null record that answers as not
    // authenticated.
    if (kube::IsNotFound(got.error())) return config;
    return base::Fail(got.error());
  }
  // Judged by the keys alone: neither the secret's type nor the values are
  // examined, and an empty value counts as present.
  if (auto it = secret.data.find(kDockerConfigJSONKey); it != secret.data.end()) {
    config->isAuthenticated = true;
    config->dockerConfigJSON = it->second;
  }
  // Looked up independently of the credentials: a secret with only this key has a CA certificate
  // but is not authenticated.
  if (auto it = secret.data.find(kCaCertKey); it != secret.data.end()) {
    config->hasCaCert = true;
    config->caCertData = it->second;
  }
  return config;
}

}  // namespace workload
