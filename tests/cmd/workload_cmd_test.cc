// The built quillon-workload program, run as a process: exit statuses and
// the exact texts on standard output and standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../workload/usage_listing.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;

using cmd_testing::Outcome;

class WorkloadCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quillon-cmd-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program with a small, fixed environment: no cluster in reach
  // (no service-account variables, a home without kubeconfig).
  Outcome RunProgram(const std::vector<std::string>& args,
                     std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv = {QUILLON_WORKLOAD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"HOME=" + dir_.string(), "TZ=UTC0",
                                    "KUBECONFIG=" + (dir_ / "no-kubeconfig").string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    Outcome outcome = cmd_testing::RunProcess(std::move(argv), std::move(env), dir_);
    EXPECT_NE(outcome.status, -1) << "spawn failed";
    return outcome;
  }

  fs::path dir_;
};

using workload_testing::kUsage;

TEST_F(WorkloadCmdTest, BadCommandLinesExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--server"}, "flag needs an argument: --server"},
      {{"--poll-interval", "90"},
       "invalid argument \"90\" for \"--poll-interval\" flag: time: missing unit in duration "
       "\"90\""},
      {{"--log-format=xml"},
       "invalid argument \"xml\" for \"--log-format\" flag: must be \"json\" or \"text\""},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--\xff\xfe"}, "unknown flag: --\xff\xfe"},
  };
  for (const Case& c : cases) {
    const Outcome o = RunProgram(c.args);
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_EQ(o.err, c.message + "\n" + kUsage);
    EXPECT_EQ(o.out, c.message + "\n");
  }
}

TEST_F(WorkloadCmdTest, HelpExitsTwo) {
  for (const char* arg : {"--help", "-h"}) {
    const Outcome o = RunProgram({arg});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, kUsage);
    EXPECT_EQ(o.out, "pflag: help requested\n");
  }
}

TEST_F(WorkloadCmdTest, EnvironmentChangesTheListedDefaults) {
  const Outcome o = RunProgram({"--help"}, {"POD_NAMESPACE=team-a"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("--imagepull-secret-namespace string   Namespace in which imagepull "
                       "secret resides (default \"team-a\")"),
            std::string::npos);
  EXPECT_EQ(o.err.find("altara-system-kestrel"), std::string::npos);
}

// Without a cluster the run cannot get past its set-up: an error entry on
// standard output, exit status 1, never 0.
TEST_F(WorkloadCmdTest, RunWithoutClusterExitsOne) {
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
  };
  const Case cases[] = {
      {{}, ""},
      {{"--log-format=text", "--log-level=debug", "positional", "--", "--nope"}, ""},
      {{"--cluster-id=rid-1"},
       "Flag --cluster-id has been deprecated, cluster id / rid is not consumed anymore, "
       "please make use of uid of the cluster\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = RunProgram(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.stderr_text);
    // The run logger ignores the command line: JSON lines (stdout is a file).
    std::istringstream lines(o.out);
    bool saw_error = false;
    for (std::string line; std::getline(lines, line);) {
      // The TLS module's debug entry follows the parsed settings, as the
      // handlers' entries do (workload/fips.h).
      if (line.starts_with("time=") && line.find(" msg=\"TLS ") != std::string::npos) continue;
      auto entry = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(entry.is_discarded()) << line;
      ASSERT_TRUE(entry.contains("time") && entry.contains("msg")) << line;
      if (entry["level"] == "error") saw_error = true;
    }
    EXPECT_TRUE(saw_error) << o.out;
  }
}

}  // namespace
