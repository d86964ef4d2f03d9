// The job garbage collector against the local control plane, and its
// batch/v1 path through a proxy that serves the control plane's
// batch/v1beta1 cron jobs as batch/v1 (a 1.21+ cluster).
#include "workload/jobgc.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "cluster_fixture.h"
#include "kube/errors.h"
#include "kube/http_transport.h"
#include "testing/cluster_objects.h"
#include "testing/http_stub.h"

namespace workload {
namespace {

using nlohmann::json;
using testing_support::CreateCronJob;
using testing_support::CreateJob;
using testing_support::CreatePod;
using testing_support::Exists;
using testing_support::SetActiveJobs;

class JobGarbageCollectorTest : public workload_testing::ReconcileClusterTest {
 protected:
  // No own pod unless a test names one (tests may run inside a pod).
  void SetUp() override {
    ReconcileClusterTest::SetUp();
    env_.Set(kPodNameEnv, std::nullopt);
  }

  std::string JobPath(const std::string& name) {
    return "/apis/batch/v1/namespaces/" + ns() + "/jobs/" + name;
  }
  std::string PodPath(const std::string& name) {
    return "/api/v1/namespaces/" + ns() + "/pods/" + name;
  }

  // The cron job with two finished Jobs (two pods, none), one running
  // active Job and one finished Job it owns without being its controller.
  void Populate() {
    cronjob_ = CreateCronJob(ns(), kCronJobName);
    const json old1 = CreateJob(ns(), "old-1", cronjob_, true, true);
    const json old2 = CreateJob(ns(), "old-2", cronjob_, true, true);
    const json active = CreateJob(ns(), "active", cronjob_, true, false);
    CreateJob(ns(), "not-controlled", cronjob_, false, true);
    CreatePod(ns(), "old-1-a", old1);
    CreatePod(ns(), "old-1-b", old1);
    SetActiveJobs(ns(), cronjob_, {{active["metadata"]["uid"], "active"}});
  }

  json cronjob_;
};

TEST_F(JobGarbageCollectorTest, DeletesInactiveJobsWithTheirPodsAndKeepsTheActiveOne) {
  Populate();
  auto cleaned = NewJobGarbageCollector(kCronJobName, *k8s_)->Clean();
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().Message();
  // Deletion with the server's default propagation leaves dependents to the
  // garbage collector; the collector deletes the pods itself.
  EXPECT_FALSE(Exists(PodPath("old-1-a")));
  EXPECT_FALSE(Exists(PodPath("old-1-b")));
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return !Exists(JobPath("old-1")) && !Exists(JobPath("old-2")); }));
  EXPECT_TRUE(Exists(JobPath("active")));
  EXPECT_TRUE(Exists(JobPath("not-controlled")));

  // Nothing left to collect: a second pass succeeds and deletes nothing.
  ASSERT_TRUE(NewJobGarbageCollector(kCronJobName, *k8s_)->Clean().has_value());
  EXPECT_TRUE(Exists(JobPath("active")));
}

// How a Job of the table stands when the run starts.
struct JobCase {
  const char* name;
  bool controlled;        // the cron job is its controller (else a mere owner)
  const char* condition;  // "Complete", "Failed" or none
  const char* status;     // of that condition
  bool active;            // listed in the cron job's active Jobs
  bool own;               // the Job of the run's own pod
  bool kept;
};

const JobCase kJobCases[] = {
    {"earlier-complete", true, "Complete", "True", false, false, false},
    {"earlier-failed", true, "Failed", "True", false, false, false},
    // Not finished: a run that still works, whether the cron job lists it
    // as active or not (a run started by hand never is).
    {"running", true, nullptr, nullptr, false, false, true},
    {"running-active", true, nullptr, nullptr, true, false, true},
    {"complete-false", true, "Complete", "False", false, false, true},
    // Finished but listed as active (the cron job controller has not seen
    // the end yet).
    {"complete-active", true, "Complete", "True", true, false, true},
    // The run's own Job, already marked failed (its deadline passed while
    // the pod still ends): the run never deletes its own pod.
    {"own", true, "Failed", "True", false, true, true},
    {"not-controlled", false, "Complete", "True", false, false, true},
};

class JobTableTest : public JobGarbageCollectorTest {
 protected:
  // A Job owned by the cron job (its controller unless `controlled` is
  // false) whose pod the Job controller has made and counts as active, as
  // for a run that has started; returns the pod's name. (A pod of our own
  // would be released by the Job controller, its labels not matching.)
  std::string StartRun(const std::string& name, bool controlled) {
    const json body = {
        {"apiVersion", "batch/v1"},
        {"kind", "Job"},
        {"metadata",
         {{"name", name},
          {"ownerReferences", json::array({{{"apiVersion", cronjob_["apiVersion"]},
                                            {"kind", "CronJob"},
                                            {"name", kCronJobName},
                                            {"uid", cronjob_["metadata"]["uid"]},
                                            {"controller", controlled}}})}}},
        {"spec",
         {{"template",
           {{"spec",
             {{"restartPolicy", "Never"},
              {"containers", json::array({{{"name", "c"}, {"image", "busybox"}}})}}}}}}}};
    const auto made = testing_support::RawRequest(
        "POST", "/apis/batch/v1/namespaces/" + ns() + "/jobs", body.dump());
    EXPECT_EQ(made.status, 201) << made.body;
    std::string pod;
    EXPECT_TRUE(testing_support::Eventually([&] {
      const json j =
          json::parse(testing_support::RawRequest("GET", JobPath(name)).body, nullptr, false);
      if (!j.is_object() || j["status"].value("active", 0) != 1) return false;
      const json pods = json::parse(
          testing_support::RawRequest(
              "GET", "/api/v1/namespaces/" + ns() + "/pods?labelSelector=job-name%3D" + name)
              .body,
          nullptr, false);
      if (!pods.is_object() || pods.value("items", json::array()).empty()) return false;
      pod = pods["items"][0]["metadata"]["name"];
      return true;
    })) << "the Job controller started no pod for "
        << name;
    return pod;
  }

  // Marks the Job with one condition, as the Job controller would (it
  // leaves a finished Job alone from then on).
  void Mark(const std::string& job, const std::string& type, const std::string& status) {
    const std::string now = "2024-01-01T00:00:00Z";
    const json patch = {{"status",
                         {{"conditions", json::array({{{"type", type},
                                                       {"status", status},
                                                       {"lastProbeTime", now},
                                                       {"lastTransitionTime", now}}})}}}};
    const auto r = testing_support::RawRequest("PATCH", JobPath(job) + "/status", patch.dump(),
                                               "application/merge-patch+json");
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

// Each Job with a Pod of its own; after one pass exactly the finished Jobs
// of other runs that the cron job controls and no longer lists are gone,
// with their Pods.
TEST_F(JobTableTest, OnlyFinishedJobsOfOtherRunsAreDeleted) {
  cronjob_ = CreateCronJob(ns(), kCronJobName);
  std::map<std::string, std::string> active, pods;
  for (const JobCase& c : kJobCases) {
    pods[c.name] = StartRun(c.name, c.controlled);
    ASSERT_FALSE(pods[c.name].empty());
    if (c.condition != nullptr) {
      ASSERT_NO_FATAL_FAILURE(Mark(c.name, c.condition, c.status));
    }
    if (c.active) {
      active[json::parse(
          testing_support::RawRequest("GET", JobPath(c.name)).body)["metadata"]["uid"]] = c.name;
    }
    if (c.own) env_.Set(kPodNameEnv, pods[c.name]);
  }
  SetActiveJobs(ns(), cronjob_, active);

  auto cleaned = NewJobGarbageCollector(kCronJobName, *k8s_)->Clean();
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().Message();
  for (const JobCase& c : kJobCases) {
    if (c.kept) {
      EXPECT_TRUE(Exists(JobPath(c.name))) << c.name;
      EXPECT_TRUE(Exists(PodPath(pods[c.name]))) << c.name;
    } else {
      EXPECT_FALSE(Exists(PodPath(pods[c.name]))) << c.name;
      EXPECT_TRUE(testing_support::Eventually([&] { return !Exists(JobPath(c.name)); })) << c.name;
    }
  }
}

// A run started by hand (kubectl create job --from=cronjob/...): the cron
// job controls its Job but never lists it as active. Another run leaves it
// while it runs and collects it once it has finished.
TEST_F(JobTableTest, ARunStartedByHandIsCollectedOnlyOnceFinished) {
  cronjob_ = CreateCronJob(ns(), kCronJobName);
  const std::string pod = StartRun("now", true);
  ASSERT_FALSE(pod.empty());
  ASSERT_TRUE(NewJobGarbageCollector(kCronJobName, *k8s_)->Clean().has_value());
  EXPECT_TRUE(Exists(JobPath("now")));
  EXPECT_TRUE(Exists(PodPath(pod)));

  ASSERT_NO_FATAL_FAILURE(Mark("now", "Complete", "True"));
  // The next run is another process, with a client of its own.
  client::K8SClientOptions options;
  options.clock = &clock_;
  auto next_run = client::NewK8SClient(&config_, log_.logger(), options);
  ASSERT_TRUE(next_run.has_value()) << next_run.error().Message();
  ASSERT_TRUE(NewJobGarbageCollector(kCronJobName, **next_run)->Clean().has_value());
  EXPECT_FALSE(Exists(PodPath(pod)));
  EXPECT_TRUE(testing_support::Eventually([&] { return !Exists(JobPath("now")); }));
}

// The own pod cannot be read: nothing is deleted, the stage fails naming
// the pod.
TEST_F(JobTableTest, AnUnreadableOwnPodStopsTheCollection) {
  Populate();
  env_.Set(kPodNameEnv, "gone");
  auto cleaned = NewJobGarbageCollector(kCronJobName, *k8s_)->Clean();
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_TRUE(cleaned.error().Message().starts_with("get own pod gone in namespace " + ns() + ": "))
      << cleaned.error().Message();
  EXPECT_TRUE(kube::IsNotFound(cleaned.error()));
  EXPECT_TRUE(Exists(JobPath("old-1")));
  EXPECT_TRUE(Exists(PodPath("old-1-a")));
}

TEST_F(JobGarbageCollectorTest, MissingCronJobOrNamespace) {
  auto missing = NewJobGarbageCollector(kCronJobName, *k8s_)->Clean();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("get quillon-workload cronjob in namespace " +
                                                    ns() + ": "))
      << missing.error().Message();
  EXPECT_TRUE(kube::IsNotFound(missing.error())) << missing.error().Message();

  env_.Set("POD_NAMESPACE", std::nullopt);
  auto no_ns = NewJobGarbageCollector(kCronJobName, *k8s_)->Clean();
  ASSERT_FALSE(no_ns.has_value());
  EXPECT_TRUE(no_ns.error().Message().starts_with("get pods namespace: "))
      << no_ns.error().Message();
}

TEST_F(JobGarbageCollectorTest, NoJobsIsNothingToDo) {
  CreateCronJob(ns(), kCronJobName);
  EXPECT_TRUE(NewJobGarbageCollector(kCronJobName, *k8s_)->Clean().has_value());
}

// Serves the control plane's batch/v1beta1 cron jobs as batch/v1, as a
// cluster of 1.21 or later does, and counts the requests of each version.
class BatchV1Proxy {
 public:
  explicit BatchV1Proxy(const kube::RestConfig& upstream)
      : proxy_(
            upstream,
            [this](const httplib::Request& req, kube::Request& r, httplib::Response&) {
              const std::string v1 = "/apis/batch/v1/";
              if (req.target.find("/cronjobs") == std::string::npos) return false;
              if (req.target.starts_with(v1)) {
                ++v1_cronjob_requests_;
                r.path = "/apis/batch/v1beta1/" + req.target.substr(v1.size());
              } else {
                ++v1beta1_cronjob_requests_;
              }
              return false;
            },
            [](const httplib::Request& req, kube::Response& answer) {
              if (req.target == "/apis/batch/v1") {
                // Discovery: batch/v1 serves cron jobs too.
                json list = json::parse(answer.body);
                list["resources"].push_back({{"name", "cronjobs"},
                                             {"singularName", ""},
                                             {"namespaced", true},
                                             {"kind", "CronJob"},
                                             {"verbs", {"get", "list", "delete"}}});
                answer.body = list.dump();
              } else if (req.target.starts_with("/apis/batch/v1/") &&
                         req.target.find("/cronjobs") != std::string::npos) {
                json obj = json::parse(answer.body, nullptr, false);
                if (obj.is_object() && obj.value("kind", "") == "CronJob") {
                  obj["apiVersion"] = "batch/v1";
                  answer.body = obj.dump();
                }
              }
            }) {}
  kube::RestConfig Config() const { return proxy_.Config(); }
  int v1() const { return v1_cronjob_requests_; }
  int v1beta1() const { return v1beta1_cronjob_requests_; }

 private:
  std::atomic<int> v1_cronjob_requests_{0};
  std::atomic<int> v1beta1_cronjob_requests_{0};
  testing_support::ForwardingProxy proxy_;  // last: it ends before the counters
};

TEST_F(JobGarbageCollectorTest, ReadsTheCronJobAsBatchV1WhereServed) {
  if (testing_support::CronJobApiVersion() == "batch/v1") {
    GTEST_SKIP() << "the server itself serves batch/v1 cron jobs";
  }
  Populate();
  BatchV1Proxy proxy(config_);
  const kube::RestConfig via_proxy = proxy.Config();
  client::K8SClientOptions options;
  options.clock = &clock_;
  auto k8s = client::NewK8SClient(&via_proxy, log_.logger(), options);
  ASSERT_TRUE(k8s.has_value()) << k8s.error().Message();
  const size_t sleeps = clock_.Sleeps().size();
  auto cleaned = NewJobGarbageCollector(kCronJobName, **k8s)->Clean();
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().Message();
  EXPECT_EQ(proxy.v1(), 1);
  EXPECT_EQ(proxy.v1beta1(), 0);
  EXPECT_EQ(clock_.Sleeps().size(), sleeps) << "the mapper reloaded discovery";
  EXPECT_FALSE(Exists(PodPath("old-1-a")));
  EXPECT_TRUE(Exists(JobPath("active")));
}

TEST_F(JobGarbageCollectorTest, FallsBackToBatchV1beta1OnlyAfterTheMapperGaveUp) {
  if (testing_support::CronJobApiVersion() == "batch/v1") {
    GTEST_SKIP() << "the server serves batch/v1 cron jobs";
  }
  CreateCronJob(ns(), kCronJobName);
  const size_t sleeps = clock_.Sleeps().size();
  ASSERT_TRUE(NewJobGarbageCollector(kCronJobName, *k8s_)->Clean().has_value());
  // Three discovery reloads, after pauses of 0.5, 1 and 1.5 seconds.
  ASSERT_EQ(clock_.Sleeps().size(), sleeps + 3);
  base::Duration paused{};
  for (size_t i = sleeps; i < clock_.Sleeps().size(); ++i) paused += clock_.Sleeps()[i];
  EXPECT_EQ(paused, std::chrono::seconds(3));
}

}  // namespace
}  // namespace workload
