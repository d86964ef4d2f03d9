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

TEST(RunBudgetTest, WhichExtensionsEachStageStillStarts) {
  // Time spent of a 40 s budget -> (extension stage: settled, urgent),
  // (status stage: settled, urgent).
  struct Case {
    base::Duration spent;
    bool deploy_settled, deploy_urgent, status_settled, status_urgent;
  } cases[] = {
      {seconds(0), true, true, true, true},      {milliseconds(19999), true, true, true, true},
      {seconds(20), false, true, true, true},    {milliseconds(29999), false, true, true, true},
      {seconds(30), false, false, true, true},   {milliseconds(35999), false, false, true, true},
      {seconds(36), false, false, false, true},  {milliseconds(39999), false, false, false, true},
      {seconds(40), false, false, false, false}, {seconds(600), false, false, false, false},
  };
  for (const Case& c : cases) {
    base::FakeClock clock;
    const RunBudget budget(clock, clock.Now(), seconds(40));
    clock.Advance(c.spent);
    const auto ms = std::chrono::duration_cast<milliseconds>(c.spent).count();
    EXPECT_EQ(budget.Admits(kExtensionStageShares, false), c.deploy_settled) << ms;
    EXPECT_EQ(budget.Admits(kExtensionStageShares, true), c.deploy_urgent) << ms;
    EXPECT_EQ(budget.Admits(kStatusStageShares, false), c.status_settled) << ms;
    EXPECT_EQ(budget.Admits(kStatusStageShares, true), c.status_urgent) << ms;
  }
  // No budget: everything, always; and no admission to ask.
  const RunBudget none;
  EXPECT_TRUE(none.Admits(kStatusStageShares, false));
  EXPECT_FALSE(StageAdmission(&none, kExtensionStageShares, NeedsDeploy));
  EXPECT_FALSE(StageAdmission(nullptr, kExtensionStageShares, NeedsDeploy));
}

TEST(RunBudgetTest, WhatIsUrgentForEachStage) {
  api::Extension e = workload_testing::MakeExtension("ns", "a", "");
  e.MutableMetadataJson()["generation"] = 3;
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
  e.Spec.Version = "2.0.0";
  EXPECT_TRUE(StatusOnItsWay(e));
  e.Status.ObservedGeneration = 2;
  EXPECT_TRUE(NeedsDeploy(e));
  e.Status.ObservedGeneration = 0;  // never deployed
  EXPECT_TRUE(NeedsDeploy(e));
}

TEST(RunBudgetTest, TheWarningNamesTheLeftExtensions) {
  testing_support::CapturedLog log;
  base::FakeClock clock;
  const RunBudget budget(clock, clock.Now(), seconds(40));
  clock.Advance(milliseconds(31250));
  LogLeft(log.logger(), "extension stage", budget, {});
  EXPECT_EQ(log.Entries().size(), 0u) << "a warning with nothing left";
  std::vector<std::string> left;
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
