// The run's time budget: its setting, which extensions each stage still
// starts at each point of the budget, and the warning about those left.
#include "workload/run_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "reconcile_support.h"

namespace workload {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A setting has three outcomes: an error, accepted without a budget (unset or empty), or accepted
// with a duration. Zero and negative durations are errors, not another way to ask for no budget.
TEST(RunDeadlineSettingTest, DurationsAsGoWritesThem) {
  struct Case {
    const char* value;
    std::optional<base::Duration> budget;  // when accepted
    bool ok;
  } cases[] = {
      {nullptr, std::nullopt, true},
      {"", std::nullopt, true},
      {"40s", seconds(40), true},
      {"1m30s", seconds(90), true},
      {"2500ms", milliseconds(2500), true},
      {"40", std::nullopt, false},  // no unit
      {"forty seconds", std::nullopt, false},
      {"0s", std::nullopt, false},
      {"-5s", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::string shown = c.value != nullptr ? c.value : "(unset)";
    auto got = RunDeadlineSetting(c.value);
    ASSERT_EQ(got.has_value(), c.ok) << shown;
    if (c.ok) {
      EXPECT_EQ(*got, c.budget) << shown;
    }
  }
}

// Which extensions a stage that ends at three quarters of a 40 s budget
// starts: each takes the time given once started; urgent ones keep their
// place until the end, any other is started only when it and the urgent
// ones after it fit at the pace so far.
TEST(RunBudgetTest, AStageLeavesOnlyWhatDoesNotFit) {
  // Three quarters of 40 s put the stage's end at 30 s. At 10 s each, the third is asked about at
  // 20 s and 20 + 10 just reaches 30, so it starts; at 30 s the fourth is refused. If the fourth
  // is urgent, the third needs room for two, 20 + 2 * 10 = 40, and is refused, while the urgent
  // one starts at 20 s.
  struct Case {
    const char* name;
    base::Duration spent_before;  // of the budget, before the stage starts
    std::vector<bool> urgent;
    std::vector<base::Duration> took;
    std::vector<bool> started;
  } cases[] = {
      {"all fit",
       seconds(0),
       {false, false, false, false},
       {seconds(5), seconds(5), seconds(5), seconds(5)},
       {true, true, true, true}},
      {"all fit up to the end itself",
       seconds(0),
       {false, false, false, false},
       {seconds(10), seconds(10), seconds(10), seconds(10)},
       {true, true, true, false}},
      {"a fitting namespace keeps its tail past half the budget",
       seconds(16),
       {false, false, false},
       {seconds(4), seconds(4), seconds(4)},
       {true, true, true}},
      {"urgent ones after keep their place",
       seconds(0),
       {false, false, false, true},
       {seconds(10), seconds(10), seconds(10), seconds(10)},
       {true, true, false, true}},
      {"a slow first one leaves the rest",
       seconds(0),
       {false, false, false},
       {seconds(20), seconds(1), seconds(1)},
       {true, false, false}},
      {"the first is started whatever the pace",
       seconds(29),
       {false, false},
       {seconds(0), seconds(0)},
       {true, true}},
      {"past the end, none; urgent neither",
       seconds(30),
       {true, false},
       {seconds(0), seconds(0)},
       {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    const RunBudget budget(clock, clock.Now(), seconds(40));
    clock.Advance(c.spent_before);
    // The pacer is made after spent_before has passed, so that time counts against the stage's end
    // but not into the pace. In the case that begins at 16 s, the second is asked about at 20 s
    // with a pace of 4 s and fits; a pace of 20 s would have refused it.
    StagePacer pacer(budget, kExtensionStageEnd, c.urgent);
    std::vector<bool> started;
    for (size_t i = 0; i < c.urgent.size(); ++i) {
      started.push_back(pacer.Admit());
      // Only a started extension costs time. After a first one of 20 s, both others are asked
      // about at 20 s and refused, since 20 + 20 passes 30, although each would take 1 s: the pace
      // comes from what has run, not from what is to come.
      if (started.back()) clock.Advance(c.took[i]);
    }
    EXPECT_EQ(started, c.started);
  }
  // No budget: no admission to ask.
  const RunBudget none;
  const api::ExtensionList list;
  const auto all = [](const api::Extension&) { return true; };
  // A budget without a limit and a null budget mean the same to the caller: both give an empty
  // admission.
  EXPECT_FALSE(StageAdmission(&none, kExtensionStageEnd, list, all, NeedsDeploy));
  EXPECT_FALSE(StageAdmission(nullptr, kExtensionStageEnd, list, all, NeedsDeploy));
}

TEST(RunBudgetTest, WhatIsUrgentForEachStage) {
  api::Extension e = workload_testing::MakeExtension("ns", "a", "");
  e.MutableMetadataJson()["generation"] = 3;
  // With the observed generation equal to the generation and no deploy failure, nothing is to be
  // deployed; processed at the spec's own version, no status is under way. The steps below break
  // these conditions in turn.
  e.Status.ObservedGeneration = 3;
  e.Status.State = api::EXTN_STATE_PROCESSED;
  e.Status.Version = e.Spec.Version;
  EXPECT_FALSE(NeedsDeploy(e));
  EXPECT_FALSE(StatusOnItsWay(e));
  for (api::ExtensionState settled :
       {api::EXTN_STATE_ROLLED_BACK, api::EXTN_STATE_FAILED, api::EXTN_STATE_PENDING}) {
    e.Status.State = settled;
    EXPECT_FALSE(StatusOnItsWay(e)) << settled;
  }
  for (api::ExtensionState moving : {api::EXTN_STATE_UNSPECIFIED, api::EXTN_STATE_ROLLING_BACK,
                                     api::EXTN_STATE_PROCESSING, api::EXTN_STATE_OUT_OF_SYNC}) {
    e.Status.State = moving;
    EXPECT_TRUE(StatusOnItsWay(e)) << moving;
  }
  e.Status.State = api::EXTN_STATE_PROCESSED;
  // The state is settled again, so the differing version alone puts the status on its way.
  e.Spec.Version = "2.0.0";
  EXPECT_TRUE(StatusOnItsWay(e));
  e.Status.ObservedGeneration = 2;
  EXPECT_TRUE(NeedsDeploy(e));
  e.Status.ObservedGeneration = 0;  // never deployed
  EXPECT_TRUE(NeedsDeploy(e));
  // A failed deploy is urgent until a deploy succeeds.
  e.Status.ObservedGeneration = 3;
  // The observed generation is current again, so the recorded failure alone makes the deploy
  // urgent.
  e.Status.DeployFailure = api::DeployFailure{3, "boom", false};
  EXPECT_TRUE(NeedsDeploy(e));
}

TEST(RunBudgetTest, TheCronJobEventNamesEachStagesLeftWithoutTimes) {
  LeftExtensions left;
  EXPECT_TRUE(left.empty());
  left.extensionStage = {"b", "c"};
  EXPECT_EQ(LeftMessage(left), "run deadline near; left for the next run: extension stage: b, c");
  left.statusStage = {"a"};
  EXPECT_EQ(LeftMessage(left),
            "run deadline near; left for the next run: extension stage: b, c; status stage: a");
  // A stage that left nothing drops out together with its label and separator.
  left.extensionStage.clear();
  EXPECT_EQ(LeftMessage(left), "run deadline near; left for the next run: status stage: a");
}

TEST(RunBudgetTest, TheWarningNamesTheLeftExtensions) {
  testing_support::CapturedLog log;
  base::FakeClock clock;
  const RunBudget budget(clock, clock.Now(), seconds(40));
  clock.Advance(milliseconds(31250));
  LogLeft(log.logger(), "extension stage", budget, {});
  EXPECT_EQ(log.Entries().size(), 0u) << "a warning with nothing left";
  std::vector<std::string> left;
  // Two more than the warning names: with kLeftNamed at 50, 52 are left, e0 to e49 are named and
  // the last two only counted. The expected texts below hold these numbers as literals and must
  // follow a change of the constant.
  for (size_t i = 0; i < kLeftNamed + 2; ++i) left.push_back("e" + std::to_string(i));
  LogLeft(log.logger(), "status stage", budget, left);
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u) << log.Text();
  EXPECT_EQ(entries[0]["level"], "warning");
  const std::string msg = entries[0]["msg"];
  EXPECT_EQ(msg.rfind("run deadline near: the status stage left 52 extensions for the next run "
                      "(31.25s of the 40s budget spent): e0, e1, ",
                      0),
            0u)
      << msg;
  EXPECT_TRUE(msg.ends_with(", e49 and 2 more")) << msg;
}

}  // namespace
}  // namespace workload
