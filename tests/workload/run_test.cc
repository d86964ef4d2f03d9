/*
 * Runs the whole entry point in this process with captured output streams and no cluster to
 * connect to, so that each run ends at its command line (status 2) or at its client configuration
 * (status 1). What is checked is the exit status and what was written to which stream before that
 * point. Two further checks need no run: the budget in the shipped CronJob and the redirect of the
 * client library's log lines. The terminal check and the library's log output are shared by the
 * whole process, so a test that changes them must leave them as they were.
 */
#include "workload/run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kube/log.h"
#include "log/logconfig.h"
#include "testing/scoped_env.h"
#include "workload/run_budget.h"
#include "yaml/yaml.h"

namespace workload {
namespace {

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("POD_NAMESPACE", std::nullopt);
    // No cluster in reach: the run stops at its connection configuration.
    env_.Set("KUBECONFIG", "/nonexistent/kubeconfig");
    // Without this, tests that are themselves run in a pod could pick up the in-cluster
    // configuration.
    env_.Set("KUBERNETES_SERVICE_HOST", std::nullopt);
    env_.Set("HOME", "/nonexistent");
    // A value inherited from the caller's environment could add a warning to the output, and the
    // tests below count or parse the entries exactly.
    env_.Set("QUILLON_RUN_DEADLINE", std::nullopt);
    logging::isTerminal = [] { return false; };
  }
  void TearDown() override { logging::isTerminal = saved_terminal_; }

  int Run(std::vector<std::string> args) {
    return workload::Run(args, RunOptions{.out = &out_, .err = &err_});
  }

  testing_support::ScopedEnv env_;
  // Initialised when the fixture is constructed, thus before SetUp replaces the hook, so it holds
  // the original for TearDown.
  std::function<bool()> saved_terminal_ = logging::isTerminal;
  std::ostringstream out_, err_;
};

TEST_F(RunTest, UnparsableCommandLineEndsWithTwoBeforeAnyWork) {
  EXPECT_EQ(Run({"--nope"}), 2);
  EXPECT_EQ(out_.str(), "unknown flag: --nope\n");
  EXPECT_EQ(err_.str().rfind("unknown flag: --nope\nUsage of app-flags:\n", 0), 0u);
}

TEST_F(RunTest, HelpEndsWithTwo) {
  EXPECT_EQ(Run({"--help"}), 2);
  // Help ends like a parse error, with its message on the output stream, but the error stream gets
  // the usage alone, without the message in front.
  EXPECT_EQ(out_.str(), "pflag: help requested\n");
  EXPECT_EQ(err_.str().rfind("Usage of app-flags:\n", 0), 0u);
}

TEST_F(RunTest, RunLoggerKeepsDefaultsWhateverTheCommandLine) {
  // The run's own messages stay JSON at info level although text/error
  // was asked for: only the handlers' logger follows the command line.
  EXPECT_EQ(Run({"--log-format=text", "--log-level=error"}), 1);
  // The whole output is parsed as one document, so text format or a second entry would fail here.
  // With exceptions turned off, bad input gives a value that is no object instead of a throw.
  const auto entry = nlohmann::json::parse(out_.str(), nullptr, false);
  ASSERT_TRUE(entry.is_object()) << out_.str();
  EXPECT_EQ(entry["level"], "error");
  EXPECT_EQ(entry["msg"], "unable to set up client config");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(RunTest, ARunDeadlineThatIsNoDurationIsReportedAndIgnored) {
  env_.Set("QUILLON_RUN_DEADLINE", "50");
  EXPECT_EQ(Run({}), 1);  // no cluster in reach, as without the setting
  std::vector<nlohmann::json> entries;
  std::istringstream lines(out_.str());
  for (std::string line; std::getline(lines, line);) {
    entries.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  // The warning comes first and the run goes on to the same failure as without the setting.
  ASSERT_EQ(entries.size(), 2u) << out_.str();
  EXPECT_EQ(entries[0]["level"], "warning");
  EXPECT_EQ(entries[0]["msg"], "ignoring QUILLON_RUN_DEADLINE: the run has no time budget");
  EXPECT_EQ(entries[0]["error"], "time: missing unit in duration \"50\"");
  EXPECT_EQ(entries[1]["msg"], "unable to set up client config");
}

// The shipped CronJob's budget ends at least 10 s before its Job's deadline,
// which counts from before the pod is scheduled and its container started.
TEST(RunDeadline, ShippedCronJobBudgetEndsBeforeItsJobDeadline) {
  std::ifstream in(std::string(QUILLON_SOURCE_DIR) + "/deploy/cronjob.yaml");
  std::stringstream text;
  text << in.rdbuf();
  auto cron = yaml::ToJson(text.str());
  ASSERT_TRUE(cron.has_value());
  const auto& job = (*cron)["spec"]["jobTemplate"]["spec"];
  // A missing deadline reads as 0 and fails the next check, instead of passing as a Job without a
  // limit.
  const int64_t active_deadline = job.value("activeDeadlineSeconds", int64_t{0});
  ASSERT_GT(active_deadline, 0);
  std::optional<std::string> value;
  for (const auto& env : job["template"]["spec"]["containers"][0].value("env", nlohmann::json())) {
    if (env.value("name", "") == kRunDeadlineEnv) value = env.value("value", "");
  }
  ASSERT_TRUE(value.has_value()) << "no " << kRunDeadlineEnv << " in deploy/cronjob.yaml";
  auto budget = RunDeadlineSetting(value->c_str());
  // Two layers: the value must parse, and it must give a budget, since an empty one is accepted as
  // none. For a Job deadline of 60 s the budget could be at most 50 s.
  ASSERT_TRUE(budget.has_value() && budget->has_value()) << *value;
  EXPECT_LE(**budget, std::chrono::seconds(active_deadline - 10)) << *value;
}

TEST_F(RunTest, ClientLibraryLinesBecomeInfoEntries) {
  std::ostringstream log_out;
  logging::Config config;
  auto set = config.Flags();
  {
    // The redirect lasts for this block only; the line logged after it must no longer reach
    // log_out.
    KubeLogRedirect redirect(config.Logger(log_out));
    kube::LogLine("first\nsecond");
  }
  std::istringstream lines(log_out.str());
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 2u) << log_out.str();
  // The compared prefix stops at the time, whose value differs from run to run.
  EXPECT_EQ(got[0].rfind(R"({"component":"kubeclient","level":"info","msg":"first","time":)", 0),
            0u);
  EXPECT_EQ(got[1].rfind(R"({"component":"kubeclient","level":"info","msg":"second","time":)", 0),
            0u);

  // Once the redirect is gone the library writes to standard error again.
  testing::internal::CaptureStderr();
  kube::LogLine("after");
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log_out.str().find("after"), std::string::npos);
  EXPECT_NE(stderr_text.find("after"), std::string::npos);
}

// The run must undo its redirect on an early, failed end too; otherwise later library lines would
// still go to the stream of a run that is over.
TEST_F(RunTest, RunRestoresTheClientLibraryOutput) {
  EXPECT_EQ(Run({}), 1);
  const std::string before = out_.str();
  testing::internal::CaptureStderr();
  kube::LogLine("after the run");
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out_.str(), before);
  EXPECT_NE(stderr_text.find("after the run"), std::string::npos);
}

}  // namespace
}  // namespace workload
