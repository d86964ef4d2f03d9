/*
 * Edits a copy of the pull secret list and stores it back only at the end, so an error return
 * leaves the object unchanged.
 */
#include "operations/service_account.h"

namespace operations {

base::Result<void> BindCORVAImagePullSecretToSA(kube::Unstructured* saObj,
                                                std::string_view secretName) {
  if (saObj == nullptr) return base::Fail("received nil object");
  kube::Json& root = saObj->Object();
  kube::Json secrets = kube::Json::array();
  if (auto it = root.find("imagePullSecrets"); it != root.end()) {
    if (!it->is_array()) return base::Fail("failed to get image pull secret list");
    secrets = *it;
  }
  bool listed = false;
  // The scan stops at the first match; an object entry without a string name is kept and never
  // matches.
  for (const kube::Json& entry : secrets) {
    if (!entry.is_object()) return base::Fail("failed to get image pull secret value");
    auto name = entry.find("name");
    if (name != entry.end() && name->is_string() &&
        name->get_ref<const std::string&>() == secretName) {
      listed = true;
      break;
    }
  }
  // With no list yet, this makes the first entry.
  if (!listed) secrets.push_back({{"name", std::string(secretName)}});
  root["imagePullSecrets"] = std::move(secrets);
  return base::Ok();
}

}  // namespace operations
