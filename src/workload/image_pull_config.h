// The image pull configuration: whether the run holds registry credentials
// (and a CA certificate) from the image pull secret. Only a run with
// credentials binds that secret to the service accounts it deploys; a
// missing secret is normal and only means that the run is not
// authenticated.
#ifndef QUILLON_WORKLOAD_IMAGE_PULL_CONFIG_H_
#define QUILLON_WORKLOAD_IMAGE_PULL_CONFIG_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "kube/client.h"
#include "workload/config.h"

namespace workload {

class ImagePullConfig {
 public:
  // The record the flags filled (shared, not copied): which secret was read.
  std::shared_ptr<::workload::ImagePullSecretConfig> ImagePullSecretConfig;

  bool IsAuthenticated() const { return isAuthenticated; }
  const std::string& GetDockerConfigJSON() const { return dockerConfigJSON; }
  bool HasCaCert() const { return hasCaCert; }
  const std::string& GetCaCert() const { return caCertData; }

 private:
  friend base::Result<std::shared_ptr<ImagePullConfig>> GetImagePullConfig(
      kube::ObjectClient& client, std::shared_ptr<::workload::ImagePullSecretConfig> secretConfig);

  bool isAuthenticated = false;
  std::string dockerConfigJSON;
  bool hasCaCert = false;
  std::string caCertData;
};

// False for an absent configuration.
bool IsAuthenticated(const ImagePullConfig* config);

// Reads the secret the record names. A secret that does not exist gives a
// configuration without credentials; any other failure of the read is
// returned as the client reported it. Secret values are kept in memory only
// and never logged.
base::Result<std::shared_ptr<ImagePullConfig>> GetImagePullConfig(
    kube::ObjectClient& client, std::shared_ptr<::workload::ImagePullSecretConfig> secretConfig);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_IMAGE_PULL_CONFIG_H_
