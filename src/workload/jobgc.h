// The job garbage collector: every run of the program is the pod of a Job
// that the cron job "quillon-workload" starts, and those Jobs (with their
// Pods) stay behind when they end. Clean deletes every Job the cron job
// controls and no longer lists as active, Pods first; the run's own Job is
// active and survives. Completion state and age do not matter.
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

 private:
  std::string jobName;
  client::K8SClient& k8sClient;
};

// Whether some active reference names the Job's uid (only the uid counts).
bool isActiveJob(const std::vector<kube::ObjectReference>& active, const kube::Job& job);

std::unique_ptr<Cleaner> NewJobGarbageCollector(std::string jobName, client::K8SClient& k8sClient);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_JOBGC_H_
