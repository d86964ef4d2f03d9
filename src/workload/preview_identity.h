// Who the preview acts as, and which image pull secret it reads: as the
// workload's own pods would. A preview run with an administrator's rights
// would show writes that the workload's ServiceAccount is refused, and one
// that reads the default pull secret would miss what a CronJob configured
// with --imagepull-secret-name binds. So by default the preview reads the
// CronJob that runs the workload and takes, from its pod template, the
// ServiceAccount (to impersonate) and the pull-secret flags of the
// workload's container (with the defaults a pod would get).
//
// What the pod template cannot tell is refused rather than guessed: a flag
// value built from an environment variable that is not a literal value or
// the pod's own namespace (a Secret, a ConfigMap, envFrom).
#ifndef QUILLON_WORKLOAD_PREVIEW_IDENTITY_H_
#define QUILLON_WORKLOAD_PREVIEW_IDENTITY_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "kube/config.h"
#include "kube/object.h"
#include "log/logger.h"
#include "workload/config.h"

namespace workload {

struct WorkloadIdentity {
  // The pods' ServiceAccount ("default" when the template names none).
  std::string namespace_;
  std::string service_account;
  // The secret the pods' runs read (flags of the workload's container, else
  // the defaults: "corva-imagepull-secret" in the pod's POD_NAMESPACE, else
  // kDefaultSystemNamespace).
  ImagePullSecretConfig pull_secret;

  // The user name the API server gives the ServiceAccount:
  // "system:serviceaccount:<namespace>:<name>".
  std::string User() const;
};

// The identity from a CronJob as the API serves it (batch/v1 or
// batch/v1beta1: the same fields). The workload's container is the one
// named like the CronJob (kCronJobName), else the first; its flags are its
// command after the program, then its args, up to a "--"; "$(NAME)" in them
// is expanded from the container's env as the kubelet does.
base::Result<WorkloadIdentity> WorkloadIdentityOf(const kube::Json& cronjob);

// Reads the CronJob kCronJobName of `namespace_` (batch/v1, else
// batch/v1beta1 on servers before 1.21) with `config`'s own rights, and
// returns its identity.
base::Result<WorkloadIdentity> ReadWorkloadIdentity(const kube::RestConfig& config,
                                                    const logging::Logger& log,
                                                    std::string_view namespace_);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_PREVIEW_IDENTITY_H_
