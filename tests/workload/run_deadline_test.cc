// A run with a time budget against the local control plane: the two
// reconciling stages as the run entry runs them, the real update operator,
// and a fake clock that jumps by the time each extension's pass is made to
// take, so that no test waits.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "cluster_fixture.h"
#include "testing/cluster_objects.h"
#include "workload/extension_handler.h"
#include "workload/extension_status_handler.h"
#include "workload/run_budget.h"

namespace workload {
namespace {

using std::chrono::seconds;
using workload_testing::MakeExtension;

// The real operator, after whose pass the clock has moved on by the time
// that extension's pass is said to take.
class TimedOperator : public operations::UpdateOperator {
 public:
  TimedOperator(std::unique_ptr<operations::UpdateOperator> inner, base::FakeClock& clock,
                base::Duration took)
      : inner_(std::move(inner)), clock_(clock), took_(took) {}
  base::Result<void> Process() override {
    auto done = inner_->Process();
    clock_.Advance(took_);
    return done;
  }
  base::Result<void> Rollback() override { return inner_->Rollback(); }

 private:
  std::unique_ptr<operations::UpdateOperator> inner_;
  base::FakeClock& clock_;
  base::Duration took_;
};

class RunDeadlineTest : public workload_testing::ReconcileClusterTest {
 protected:
  static constexpr base::Duration kBudget = seconds(40);

  // One extension "<name>" with one ConfigMap "<name>-cm".
  void CreateExtension(const std::string& name) {
    Create(MakeExtension(ns(), name,
                         "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: " + name + "-cm}\n"));
  }

  // One run's extension and status stages, with a budget of kBudget from
  // the clock's time now; each extension's pass takes `took[name]` (none
  // when not named). Returns the extensions the extension stage handed to
  // the operator, in order; both stages must succeed.
  std::vector<std::string> RunStages(const std::map<std::string, base::Duration>& took) {
    const RunBudget budget(clock_, clock_.Now(), kBudget);
    DeployOutcomes deployed;
    ReconcileProvider provider = Provider();
    provider.Clock = &clock_;
    provider.Deployed = &deployed;
    provider.Budget = &budget;
    std::vector<std::string> order;
    auto timed = [&](api::Extension& e, client::K8SClient& k8s, kube::Scheme& scheme,
                     const logging::Logger& log, const std::vector<operations::OperatorOpt>& opts) {
      order.push_back(e.GetName());
      const auto it = took.find(e.GetName());
      return std::make_unique<TimedOperator>(
          operations::NewUpdateOperator(e, k8s, scheme, log, opts), clock_,
          it != took.end() ? it->second : base::Duration::zero());
    };
    auto handler = NewExtensionHandler(provider, timed);
    EXPECT_TRUE(handler.has_value());
    if (!handler) return order;
    auto extensions = (*handler)->Reconcile();
    EXPECT_TRUE(extensions.has_value()) << extensions.error().Message();
    extensionStatusHandler status(provider);
    auto statuses = status.Reconcile();
    EXPECT_TRUE(statuses.has_value()) << statuses.error().Message();
    return order;
  }

  bool ConfigMapExists(const std::string& name) {
    return testing_support::Exists("/api/v1/namespaces/" + ns() + "/configmaps/" + name);
  }

  // The messages of the warnings that a stage left extensions, in order,
  // logged since the last call.
  std::vector<std::string> LeftWarnings() {
    std::vector<std::string> all;
    for (const auto& e : log_.Entries()) {
      const std::string msg = e.value("msg", "");
      if (msg.starts_with("run deadline near: ")) {
        EXPECT_EQ(e.value("level", ""), "warning") << msg;
        all.push_back(msg);
      }
    }
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return out;
  }
  size_t seen_ = 0;
};

// A namespace too large for its budget: the extension stage stops before
// the deadline and the status stage still advances every extension; the
// next run deploys the extension left at the end of the list before it
// re-applies the unchanged ones that come first.
TEST_F(RunDeadlineTest, StatusesAdvanceAndTheEndOfTheListIsNotStarved) {
  for (const char* name : {"a", "b", "c", "d"}) CreateExtension(name);

  // Run 1: a (0 s), b (15 s) and c (25 s: past half the budget, but not
  // deployed yet) are deployed; at 31 s, past three quarters, d is left.
  EXPECT_EQ(RunStages({{"a", seconds(15)}, {"b", seconds(10)}, {"c", seconds(6)}}),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(ConfigMapExists("c-cm"));
  EXPECT_FALSE(ConfigMapExists("d-cm"));
  EXPECT_EQ(LeftWarnings(), (std::vector<std::string>{
                                "run deadline near: the extension stage left 1 extension for the "
                                "next run (31s of the 40s budget spent): d"}))
      << log_.Text();
  // Every deployed status moved; d's waits for its deploy (stepped into
  // processing, the next run would judge workloads that do not exist yet),
  // and its conditions say so.
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(Read(name).Status.State, api::EXTN_STATE_PROCESSING) << name;
  }
  EXPECT_EQ(Read("c").Status.ObservedGeneration, Read("c").GetGeneration());
  const api::Extension d = Read("d");
  EXPECT_EQ(d.Status.State, api::EXTN_STATE_UNSPECIFIED);
  EXPECT_EQ(d.Status.ObservedGeneration, 0);
  const api::StandardCondition* ready = api::FindCondition(d.Status.Conditions, "Ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->Reason, "NotDeployed");

  // Run 2: a took 15 s; at that pace b, then c, with d after them would
  // not fit before three quarters of the budget: both wait, deployed
  // already, and d, never deployed, is not starved.
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_EQ(RunStages({{"a", seconds(15)}, {"b", seconds(10)}}),
            (std::vector<std::string>{"a", "d"}));
  EXPECT_TRUE(ConfigMapExists("d-cm"));
  EXPECT_EQ(LeftWarnings(), (std::vector<std::string>{
                                "run deadline near: the extension stage left 2 extensions for the "
                                "next run (15s of the 40s budget spent): b, c"}))
      << log_.Text();
  EXPECT_EQ(Read("d").Status.ObservedGeneration, Read("d").GetGeneration());
}

// Past three quarters of the budget the extension stage leaves even the
// changed extension; the status stage, whose steps fit, steps every
// deployed one until the whole budget is spent, and then none.
TEST_F(RunDeadlineTest, StatusStageKeepsTheExtensionsOnTheirWay) {
  for (const char* name : {"a", "b", "c"}) CreateExtension(name);
  ASSERT_EQ(RunStages({}), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(LeftWarnings(), std::vector<std::string>{}) << "a run that fits left extensions";
  // a and c settled (processed at their version, health judged), b's
  // version changes: its status is on its way.
  for (const char* name : {"a", "c"}) {
    api::Extension e = Read(name);
    e.Status.State = api::EXTN_STATE_PROCESSED;
    e.Status.Health = api::EXTN_HEALTH_UNHEALTHY;
    e.Status.Version = e.Spec.Version;
    ASSERT_TRUE(k8s_->CachingClient().Status()->Update(e).has_value());
  }
  api::Extension b = Read("b");
  b.Status.State = api::EXTN_STATE_PROCESSED;
  b.Status.Version = b.Spec.Version;
  ASSERT_TRUE(k8s_->CachingClient().Status()->Update(b).has_value());
  b = Read("b");
  b.Spec.Version = "2.0.0";
  ASSERT_TRUE(k8s_->CachingClient().Update(b).has_value());

  // a takes 37 s: the extension stage leaves b and c (three quarters are
  // spent); the status stage's steps take no time, so all fit.
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_EQ(RunStages({{"a", seconds(37)}}), (std::vector<std::string>{"a"}));
  EXPECT_EQ(LeftWarnings(),
            (std::vector<std::string>{"run deadline near: the extension stage left 2 extensions "
                                      "for the next run (37s of the 40s budget spent): b, c"}))
      << log_.Text();
  // b's new version is not deployed: its state waits at the version
  // deployed (stepped into processing, it would be judged, and maybe rolled
  // back, on the objects of 1.0.0), and its conditions say so.
  b = Read("b");
  EXPECT_EQ(b.Status.State, api::EXTN_STATE_PROCESSED);
  EXPECT_EQ(b.Status.Version, "1.0.0");
  EXPECT_EQ(api::FindCondition(b.Status.Conditions, "Ready")->Reason, "NotDeployed");
  // a and c (ConfigMaps only, wholly deployed) were judged again: healthy.
  EXPECT_EQ(Read("a").Status.Health, api::EXTN_HEALTH_HEALTHY);
  EXPECT_EQ(Read("c").Status.Health, api::EXTN_HEALTH_HEALTHY);

  // The whole budget spent: the status stage steps none, b neither.
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_EQ(RunStages({{"a", seconds(41)}}), (std::vector<std::string>{"a"}));
  EXPECT_EQ(LeftWarnings(),
            (std::vector<std::string>{"run deadline near: the extension stage left 2 extensions "
                                      "for the next run (41s of the 40s budget spent): b, c",
                                      "run deadline near: the status stage left 3 extensions for "
                                      "the next run (41s of the 40s budget spent): a, b, c"}))
      << log_.Text();
}

}  // namespace
}  // namespace workload
