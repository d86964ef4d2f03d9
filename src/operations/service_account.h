// The image pull secret on ServiceAccounts an extension deploys.
#ifndef QUILLON_OPERATIONS_SERVICE_ACCOUNT_H_
#define QUILLON_OPERATIONS_SERVICE_ACCOUNT_H_

#include <string_view>

#include "base/error.h"
#include "kube/object.h"

namespace operations {

// Lists `secretName` in the object's "imagePullSecrets" unless it is there
// already. In memory only.
[[nodiscard]] base::Result<void> BindCORVAImagePullSecretToSA(kube::Unstructured* saObj,
                                                              std::string_view secretName);

}  // namespace operations

#endif  // QUILLON_OPERATIONS_SERVICE_ACCOUNT_H_
