// Cluster objects that the reconciler and whole-run tests set up through the
// raw API (past the code under test): the system's resource definitions,
// the cron job with its Jobs and Pods, and Deployments brought to a given
// state of health.
//
// The local control plane may or may not run the Job, cron job and
// Deployment controllers. Objects are therefore shaped so that whatever a
// running controller writes agrees with what the helpers write themselves:
// Jobs run no pods (parallelism 0) and finished ones are marked complete;
// the cron job is suspended; a healthy Deployment has no replicas, an
// unhealthy one a replica that no node runs and a one-second progress
// deadline.
#ifndef QUILLON_TESTING_CLUSTER_OBJECTS_H_
#define QUILLON_TESTING_CLUSTER_OBJECTS_H_

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testing_support {

// The resource definitions of deploy/crds, their group and names under the
// build's system domain.
std::vector<nlohmann::json> SystemCRDs();
// Installs them (once per process).
void InstallSystemCRDs();

// The cron job's served version on this server: "batch/v1" or
// "batch/v1beta1".
std::string CronJobApiVersion();

// A suspended cron job; returns it as created (with its uid).
nlohmann::json CreateCronJob(const std::string& ns, const std::string& name);
// Sets the cron job's list of active Jobs (uids and names).
void SetActiveJobs(const std::string& ns, const nlohmann::json& cronjob,
                   const std::map<std::string, std::string>& uid_to_name);
// A Job whose controller (or, with controller false, mere owner) is `owner`;
// finished ones are marked complete. Returns it as created.
nlohmann::json CreateJob(const std::string& ns, const std::string& name,
                         const nlohmann::json& owner, bool controller, bool finished);
// A Pod controlled by `owner`.
nlohmann::json CreatePod(const std::string& ns, const std::string& name,
                         const nlohmann::json& owner);
bool Exists(const std::string& path);

enum class Health { kHealthy, kUnhealthy, kPending };
// The Deployment body of that health (name, namespace, version stamp).
nlohmann::json DeploymentBody(const std::string& ns, const std::string& name, Health health,
                              const std::string& version);
// Brings an existing Deployment (made from DeploymentBody, or changed to
// its shape) to that health: a running Deployment controller gets there by
// itself and is waited for until the state holds; without one, the status
// is written here. Returns false when the state was never reached.
bool SettleDeployment(const std::string& ns, const std::string& name, Health health);

// The resource version of every object of `ns` that a pass (or its
// preview) can write, by "<list path>/<name>": ConfigMaps, Secrets,
// ServiceAccounts, Deployments, CronJobs, the Events on Extensions, the
// system's records (the namespace's ExtensionResourceOwners included) and
// the Namespace itself. Left out is what controllers write on their own
// time: the default and quillon-workload ServiceAccounts and their token
// Secrets, and the Events about other kinds.
std::map<std::string, std::string> ResourceVersions(const std::string& ns);

}  // namespace testing_support

#endif  // QUILLON_TESTING_CLUSTER_OBJECTS_H_
