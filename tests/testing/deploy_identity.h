// The workload's identity from deploy/, installed into a test's namespace:
// the ServiceAccount, Role and RoleBinding of deploy/rbac.yaml as they stand
// (namespace rewritten), its ClusterRole and ClusterRoleBinding under names
// suffixed with the namespace (so tests do not share them), and the CronJob
// of deploy/cronjob.yaml in the version the server serves, suspended. It
// returns once the server's authorizer grants the ServiceAccount a rule of
// each role (RBAC is cached and takes effect a moment after the write).
//
// For tests that act as the workload's pods do (tests/deploy/rbac_test.cc
// has its own variant, with rules taken away one by one).
#ifndef QUILLON_TESTING_DEPLOY_IDENTITY_H_
#define QUILLON_TESTING_DEPLOY_IDENTITY_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testing_support {

// The objects of one file of deploy/.
std::vector<nlohmann::json> DeployDocs(const std::string& file);

// Installs as above; returns the CronJob as created. Fails the test when a
// write is refused or the grants never take effect.
nlohmann::json InstallDeployIdentity(const std::string& ns);

// Deletes the cluster-scoped ClusterRole and ClusterRoleBinding (the rest
// goes with the namespace).
void RemoveDeployIdentity(const std::string& ns);

// Writes to `path` a kubeconfig holding a token of the ServiceAccount (from
// the TokenRequest API, as the pod's projected token would be); returns the
// path.
std::string WriteDeployKubeconfig(const std::string& ns, const std::string& path);

// "system:serviceaccount:<ns>:quillon-workload".
std::string DeployServiceAccountUser(const std::string& ns);

}  // namespace testing_support

#endif  // QUILLON_TESTING_DEPLOY_IDENTITY_H_
