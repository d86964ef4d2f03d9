// The built quillon-workload program, run as a process: exit statuses and
// the exact texts on standard output and standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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
    std::vector<std::string> argv_s = {QUILLON_WORKLOAD_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {"HOME=" + dir_.string(), "TZ=UTC",
                                      "KUBECONFIG=" + (dir_ / "no-kubeconfig").string()};
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out_path = (dir_ / "stdout").string();
    const std::string err_path = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    if (rc != 0) {
      ADD_FAILURE() << "spawn failed: " << rc;
      return outcome;
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    outcome.out = ReadFile(out_path);
    outcome.err = ReadFile(err_path);
    return outcome;
  }

  fs::path dir_;
};

const char kUsage[] =
    "Usage of app-flags:\n"
    "      --access-secret-namespace string      Namespace where Access Token Secret would be "
    "created.\n"
    "      --cluster-type string                 The type of cluster (workload) (default "
    "\"workload\")\n"
    "      --connect-timeout duration            Connection timeout. (default 10s)\n"
    "      --corva-access-secret string          Name of the secret containing access-token that "
    "needs to be created by Gunwale. (default \"corva-access-secret\")\n"
    "      --corva-ca string                     Path to the CORVA CA bundle used to verify the "
    "server TLS connection.\n"
    "      --feature-flag-configmap string       The name of corva feature flags configmap. "
    "(default \"corva-feature-flags\")\n"
    "      --feature-flag-namespace string       The namespace for corva feature flags configmap. "
    "(default \"altara-system-kestrel\")\n"
    "      --imagepull-secret-name string        Name of the imagepull secret (default "
    "\"corva-imagepull-secret\")\n"
    "      --imagepull-secret-namespace string   Namespace in which imagepull secret resides "
    "(default \"altara-system-kestrel\")\n"
    "      --log-format format                   Log format (\"json\", \"text\", or \"auto\"). "
    "(default auto)\n"
    "      --log-level level                     Log level (\"debug\", \"info\", \"warn\", or "
    "\"error\"). (default info)\n"
    "      --metrics-bind-port string            Specify which port to bind to for serving "
    "prometheus metrics. (default \":8080\")\n"
    "      --poll-interval duration              Poll interval to CORVA. (default 5s)\n"
    "      --poll-jitter float                   Jitter for poll to CORVA. (default 1.1)\n"
    "      --proxy-secret-name string            Name of secret in which proxy configuration "
    "resides (default \"corva-proxy-secret\")\n"
    "      --proxy-secret-namespace string       Namespace in which proxy configuration secret "
    "resides (default \"altara-system-kestrel\")\n"
    "      --server string                       The endpoint of the service. (default "
    "\"127.0.0.1:7710\")\n"
    "      --server-name string                  The expected x509 name of the service (default: "
    "same as the --server).\n"
    "      --unsafe-log-payloads                 Log full request/response payloads (unsafe, may "
    "contain secrets).\n";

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
      auto entry = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(entry.is_discarded()) << line;
      ASSERT_TRUE(entry.contains("time") && entry.contains("msg")) << line;
      if (entry["level"] == "error") saw_error = true;
    }
    EXPECT_TRUE(saw_error) << o.out;
  }
}

}  // namespace
