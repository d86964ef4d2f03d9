// The job garbage collector: every run of the program is the pod of a Job
// that the cron job "quillon-workload" controls, and those Jobs (with their
// Pods) stay behind when they end. Clean deletes every Job the cron job
// controls that has finished (a Complete or Failed condition that is True)
// and that it no longer lists as active, Pods first. Age does not matter.
//
// Two kinds of Job are never deleted, because deleting them kills a run
// that is still working: a Job that has not finished, and the Job of this
// run's own pod. Neither shows in the cron job's active list when the run
// was started by hand (kubectl create job --from=cronjob/quillon-workload
// NAME makes a Job the cron job controls but never lists as active, on every
// Kubernetes version), and two runs can overlap when one was started that
// way. Such Jobs are collected by the first run after they finished.
//
// The own pod is named by kPodNameEnv (the downward API's metadata.name);
// its Job is the pod's controller. Without the variable (a run outside a
// pod) there is no own Job, and the rule on finished Jobs alone applies.
//
// Thread safety: one caller at a time; the collector keeps no state between
// calls.
#ifndef QUILLON_WORKLOAD_JOBGC_H_
#define QUILLON_WORKLOAD_JOBGC_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/client.h"
#include "kube/builtin_types.h"

namespace workload {

// The name of the cron job whose Jobs the run collects.
inline constexpr char kCronJobName[] = "quillon-workload";

// The environment variable naming the run's own pod (set from the downward
// API in deploy/cronjob.yaml).
inline constexpr char kPodNameEnv[] = "POD_NAME";

class Cleaner {
 public:
  virtual ~Cleaner() = default;
  [[nodiscard]] virtual base::Result<void> Clean() = 0;
};

class jobGarbageCollector : public Cleaner {
 public:
  // `k8sClient` must outlive the collector.
  jobGarbageCollector(std::string jobName, client::K8SClient& k8sClient)
      : jobName(std::move(jobName)), k8sClient(k8sClient) {}

  base::Result<void> Clean() override;

  // The cron job in `ns`, read as batch/v1 and, when the cluster does not
  // serve that version (the mapper's own no-match error, not one wrapped
  // in context), as batch/v1beta1; with its active Job references.
  struct CronJobInstance {
    kube::CronJob cronJob;
    std::vector<kube::ObjectReference> active;
  };
  base::Result<CronJobInstance> getCronJobInstance(const std::string& ns);
  // Deletes the Pods the Job controls, one by one, then the Job.
  base::Result<void> deleteJobCascade(kube::Job& job, const std::string& ns);
  // The uid of the Job that controls the pod kPodNameEnv names in `ns`
  // (read from the server); empty when the variable is unset or empty, or
  // when the pod has no Job as controller. A pod that cannot be read fails
  // with "get own pod NAME in namespace NS".
  base::Result<std::string> ownJobUID(const std::string& ns);

 private:
  std::string jobName;
  client::K8SClient& k8sClient;
};

// Whether some active reference names the Job's uid (only the uid counts).
bool isActiveJob(const std::vector<kube::ObjectReference>& active, const kube::Job& job);

// Whether the Job has ended: a condition of type Complete or Failed whose
// status is "True". A Job the Job controller has not judged yet, or one
// whose pods still run, has neither.
bool isFinishedJob(const kube::Job& job);

std::unique_ptr<Cleaner> NewJobGarbageCollector(std::string jobName, client::K8SClient& k8sClient);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_JOBGC_H_
