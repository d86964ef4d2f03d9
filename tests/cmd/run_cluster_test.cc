// The built quillon-workload program against the local control plane: the
// set-up steps of a run (registration, connection configuration, client
// facade, image pull secret) and the error entry of each failing one.
// The stages themselves are in run_stages_test.cc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "process.h"
#include "testing/cluster_objects.h"
#include "testing/controlplane.h"
#include "testing/log_lines.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LogEntries;
using testing_support::ErrorMessages;
using cmd_testing::Outcome;
using testing_support::RawRequest;

// Runs the built program as a child process against a live control plane and judges it by its exit
// status and its JSON log on standard output. The fixture gives each test a scratch directory,
// which serves as the child's HOME and holds the kubeconfigs written for it. A test first puts the
// cluster objects and credentials in place, then starts the program, then reads the log entries.
// One test takes set-up through to success, the other breaks it at three successive points.
class RunClusterTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    dir_ = fs::temp_directory_path() / ("quillon-run-" + std::to_string(getpid()) + "-" + ns());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The directory name was built from ns(), and the base fixture is torn down last, in reverse
    // of SetUp.
    fs::remove_all(dir_);
    ControlPlaneTest::TearDown();
  }

  // A kubeconfig for the control plane with the given user entry.
  std::string Kubeconfig(const std::string& name, const std::string& user_yaml) {
    // user_yaml is pasted in verbatim, so it must be indented by four spaces, to nest under
    // "user:", and end with a newline, or "contexts:" would join its last line.
    const fs::path path = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a child process reads it.
    std::ofstream(path) << "apiVersion: v1\nkind: Config\nclusters:\n- name: local\n  cluster:\n"
                        << "    server: " << cp().server << "\n"
                        << "    certificate-authority: " << cp().ca_file << "\n"
                        << "users:\n- name: u\n  user:\n"
                        << user_yaml
                        << "contexts:\n- name: c\n  context: {cluster: local, user: u}\n"
                        << "current-context: c\n";
    return path.string();
  }

  Outcome RunProgram(const std::string& kubeconfig, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {QUILLON_WORKLOAD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return cmd_testing::RunProcess(
        argv,
        {"HOME=" + dir_.string(), "TZ=UTC0", "KUBECONFIG=" + kubeconfig, "POD_NAMESPACE=" + ns()},
        dir_);
  }

  void CreatePullSecret() {
    const auto r = RawRequest(
        "POST", "/api/v1/namespaces/" + ns() + "/secrets",
        R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"corva-imagepull-secret"},)"
        R"("data":{".dockerconfigjson":"e30="}})");
    ASSERT_EQ(r.status, 201) << r.body;
  }

  fs::path dir_;
};

TEST_F(RunClusterTest, SetUpReachesTheStagesWithOrWithoutAPullSecret) {
  testing_support::InstallSystemCRDs();
  testing_support::CreateCronJob(ns(), "quillon-workload");
  const std::string kubeconfig = Kubeconfig("admin", "    token: " + cp().token + "\n");
  // The order matters: the secret, once created, stays in the namespace, so the run without it has
  // to come first.
  for (bool with_secret : {false, true}) {
    if (with_secret) CreatePullSecret();
    const Outcome o = RunProgram(kubeconfig, {"--log-level=debug"});
    // Nothing to clean, deploy or advance: every stage succeeds.
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(ErrorMessages(o.out).empty()) << o.out;
  }
}

TEST_F(RunClusterTest, EachFailingSetUpStepEndsTheRunWithItsMessage) {
  // A user whom the server does not know, and a user it knows that may not
  // read secrets (a certificate of our CA outside every group).
  const std::string bad_token = "not-a-valid-token-0123456789";
  const fs::path key = dir_ / "nobody.key", csr = dir_ / "nobody.csr", crt = dir_ / "nobody.crt";
  const std::string mint =
      "openssl req -newkey rsa:2048 -nodes -subj /CN=nobody -keyout " + key.string() + " -out " +
      csr.string() + " 2>/dev/null && " + "openssl x509 -req -in " + csr.string() + " -CA " +
      cp().dir + "/pki/ca.crt -CAkey " + cp().dir + "/pki/ca.key -CAcreateserial -days 1 " +
      "-out " + crt.string() + " 2>/dev/null";
  // The two openssl commands are joined by &&, so a failure of either gives a nonzero status here.
  ASSERT_EQ(std::system(mint.c_str()), 0);

  struct Case {
    std::string kubeconfig;
    std::string message;
    // A substring of the entry's "error" member; for the first case it is the absent file's own
    // name.
    std::string cause;
  } cases[] = {
      {(dir_ / "missing").string(), "unable to set up client config", "missing"},
      {Kubeconfig("bad-token", "    token: " + bad_token + "\n"),
       "unable to create kubernetes client", "Unauthorized"},
      {Kubeconfig("nobody", "    client-certificate: " + crt.string() +
                                "\n    client-key: " + key.string() + "\n"),
       "failed to get image pull config", "forbidden"},
  };
  for (const Case& c : cases) {
    const Outcome o = RunProgram(c.kubeconfig);
    EXPECT_EQ(o.status, 1) << o.out;
    const auto entries = LogEntries(o.out);
    // back() on an empty list is undefined, so the test stops here if nothing was logged.
    ASSERT_FALSE(entries.empty());
    const auto& last = entries.back();
    EXPECT_EQ(last["level"], "error") << last;
    EXPECT_EQ(last["msg"], c.message) << last;
    // An entry without "error" yields an empty string, in which the cause is not found, so the
    // check fails.
    EXPECT_NE(last.value("error", "").find(c.cause), std::string::npos) << last;
    EXPECT_EQ(o.out.find(bad_token), std::string::npos) << "token leaked into the log";
  }
}

}  // namespace
