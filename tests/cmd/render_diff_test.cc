// quillon-render --diff, the built program against the local control plane,
// as an operator or a CI job runs it: the exit statuses (0 nothing would
// change, 1 something would, 2 the preview failed, 3 the pass would fail),
// the text form (verdict per object, the diff with the old and new value of
// a changed field, a Secret masked) and the JSON form, acting as the
// CronJob's ServiceAccount by default (a Service that deploy/rbac.yaml does
// not grant is foreseen as refused; the pull secret the CronJob's flags
// name is the one read), and no object stored by any preview. (What the
// preview finds for each kind of change is tested in
// tests/workload/preview_test.cc.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/system.h"
#include "process.h"
#include "testing/cluster_objects.h"
#include "testing/controlplane.h"
#include "testing/deploy_identity.h"
#include "testing/system_keys.h"

namespace {

using testing_support::kGroupVersion;

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::RawRequest;

std::string ConfigMap(const std::string& name, const std::string& value) {
  return "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: " + name + "}\ndata: {v: \"" + value +
         "\"}\n";
}

class RenderDiffTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    testing_support::InstallSystemCRDs();
    dir_ = fs::temp_directory_path() / ("quillon-diff-" + std::to_string(getpid()) + "-" + ns());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    testing_support::RemoveDeployIdentity(ns());
    fs::remove_all(dir_);
    ControlPlaneTest::TearDown();
  }
  std::vector<std::string> Env() const {
    return {"HOME=" + dir_.string(), "TZ=UTC0", "KUBECONFIG=" + cp().kubeconfig};
  }
  // A preview, which must store nothing.
  cmd_testing::Outcome Diff(std::vector<std::string> args) {
    const auto before = testing_support::ResourceVersions(ns());
    args.insert(args.begin(), QUILLON_RENDER_BIN);
    cmd_testing::Outcome o = cmd_testing::RunProcess(args, Env(), dir_);
    EXPECT_EQ(testing_support::ResourceVersions(ns()), before) << "stored by " << args[1];
    return o;
  }
  // One real pass, as an administrator.
  void Pass() {
    std::vector<std::string> env = Env();
    env.push_back("POD_NAMESPACE=" + ns());
    const cmd_testing::Outcome o = cmd_testing::RunProcess({QUILLON_WORKLOAD_BIN}, env, dir_);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
  }
  void PutExtension(const std::string& version, const std::string& objects) {
    const std::string path = "/apis/" + kGroupVersion + "/namespaces/" + ns() + "/extensions";
    const json spec = {
        {"name", "hello"},
        {"version", version},
        {"objects", objects},
        {"deploymentStrategy", {{"type", "rolling"}, {"extensionLifecycleOwner", "quillon"}}}};
    if (RawRequest("GET", path + "/hello").status == 404) {
      const json extension = {{"apiVersion", kGroupVersion},
                              {"kind", "Extension"},
                              {"metadata", {{"name", "hello"}}},
                              {"spec", spec}};
      const auto created = RawRequest("POST", path, extension.dump());
      ASSERT_EQ(created.status, 201) << created.body;
      return;
    }
    const auto patched = RawRequest("PATCH", path + "/hello", json({{"spec", spec}}).dump(),
                                    "application/merge-patch+json");
    ASSERT_EQ(patched.status, 200) << patched.body;
  }
  fs::path dir_;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(RenderDiffTest, ExitStatusesAndDiffsAsTheWorkload) {
  testing_support::InstallDeployIdentity(ns());
  const std::string as_account = "quillon-render: previewing as system:serviceaccount:" + ns() +
                                 ":quillon-workload, the ServiceAccount of cronjob "
                                 "quillon-workload\n";
  const std::string object = "v1.ConfigMap." + ns() + ".a";

  // A new extension: its object would be created.
  PutExtension("1.0.0", ConfigMap("a", "1"));
  cmd_testing::Outcome o = Diff({"--diff", "--namespace", ns()});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.err, as_account);
  EXPECT_TRUE(o.out.starts_with("hello: ConfigMap " + ns() + "/a: create\n--- live/" + object +
                                "\n+++ merged/" + object + "\n@@ -0,0 +1,"))
      << o.out;

  // Right after a pass: nothing would change.
  Pass();
  o = Diff({"--diff", "--namespace=" + ns(), "--extension", "hello"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "hello: ConfigMap " + ns() + "/a: unchanged\n");

  // A changed value: the old and the new one, in both forms.
  PutExtension("1.1.0", ConfigMap("a", "2"));
  o = Diff({"--diff", "--namespace", ns()});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_TRUE(o.out.starts_with("hello: ConfigMap " + ns() + "/a: patch\n--- live/" + object))
      << o.out;
  EXPECT_TRUE(Has(o.out, "\n-  v: \"1\"\n+  v: \"2\"\n")) << o.out;
  o = Diff({"--diff", "--namespace", ns(), "--output=json"});
  EXPECT_EQ(o.status, 1) << o.err;
  const json line = json::parse(o.out, nullptr, false);
  ASSERT_TRUE(line.is_object()) << o.out;  // one line
  EXPECT_EQ(line["action"], "patch");
  EXPECT_EQ(line["changes"], true);
  EXPECT_EQ(line["patch"]["data"], (json{{"v", "2"}}));
  EXPECT_TRUE(Has(line.value("diff", ""), "\n-  v: \"1\"\n+  v: \"2\"\n")) << o.out;

  // A Service, which the workload's ServiceAccount may not write: as the
  // workload, the pass would fail there (before the Secret after it); as the
  // caller, it would create both, the Secret's value masked.
  PutExtension("1.2.0", ConfigMap("a", "2") +
                            "---\napiVersion: v1\nkind: Service\n"
                            "metadata: {name: endpoint}\nspec: {ports: [{port: 80}]}\n"
                            "---\napiVersion: v1\nkind: Secret\n"
                            "metadata: {name: credentials}\n"
                            "stringData: {password: hunter2}\n");
  o = Diff({"--diff", "--namespace", ns()});
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_TRUE(o.out.starts_with("hello: ConfigMap " + ns() + "/a: patch\n")) << o.out;
  EXPECT_FALSE(Has(o.out, "credentials")) << o.out;
  EXPECT_TRUE(Has(o.err, "quillon-render: the next pass would fail: ")) << o.err;
  EXPECT_TRUE(Has(o.err, "services \"endpoint\" is forbidden: User \"system:serviceaccount:" +
                             ns() + ":quillon-workload\""))
      << o.err;
  // Neither the refusal nor the log lines on standard error show the
  // Secret's value, as text or as stored (base64).
  for (const char* value : {"hunter2", "aHVudGVyMg"}) {
    EXPECT_FALSE(Has(o.out + o.err, value)) << o.out << o.err;
  }
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{}, std::vector<std::string>{"--output", "json"}}) {
    std::vector<std::string> args = {"--diff", "--namespace", ns(), "--as="};
    args.insert(args.end(), form.begin(), form.end());
    o = Diff(args);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(Has(o.out, "create")) << o.out;
    EXPECT_TRUE(Has(o.out, form.empty() ? "\n+  password: \"***\"\n" : "password: \\\"***\\\"\\n"))
        << o.out;
    EXPECT_FALSE(Has(o.out, "hunter2")) << o.out;
    EXPECT_FALSE(Has(o.out, "aHVudGVyMg")) << o.out;
  }
}

// The pull secret the CronJob's flags name is the one a pass reads: one
// that deploy/rbac.yaml does not let the ServiceAccount read (in another
// namespace: its Role reads Secrets of its own) makes the pass fail at its
// set-up.
TEST_F(RenderDiffTest, ReadsThePullSecretTheCronJobNames) {
  const json cron = testing_support::InstallDeployIdentity(ns());
  PutExtension("1.0.0", ConfigMap("a", "1"));
  EXPECT_EQ(Diff({"--diff", "--namespace", ns()}).status, 1);
  const json add_flag =
      json::array({{{"op", "add"},
                    {"path", "/spec/jobTemplate/spec/template/spec/containers/0/args/-"},
                    {"value", "--imagepull-secret-namespace=default"}}});
  const auto patched = RawRequest("PATCH",
                                  "/apis/" + cron["apiVersion"].get<std::string>() +
                                      "/namespaces/" + ns() + "/cronjobs/quillon-workload",
                                  add_flag.dump(), "application/json-patch+json");
  ASSERT_EQ(patched.status, 200) << patched.body;
  const cmd_testing::Outcome o = Diff({"--diff", "--namespace", ns()});
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_TRUE(Has(o.err, "the next pass would fail: failed to get image pull config: ")) << o.err;
  EXPECT_TRUE(Has(o.err, "secrets \"corva-imagepull-secret\" is forbidden")) << o.err;
}

TEST_F(RenderDiffTest, ErrorsEndWithTwo) {
  PutExtension("1.0.0", ConfigMap("a", "1"));
  // No CronJob to take the identity from.
  cmd_testing::Outcome o = Diff({"--diff", "--namespace", ns()});
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(Has(o.err,
                  "cannot preview as the workload's ServiceAccount (name an identity with "
                  "--as, or act as yourself with --as=): get quillon-workload cronjob in "
                  "namespace " +
                      ns()))
      << o.err;
  EXPECT_EQ(o.out, "");
  // As oneself: the preview works without one.
  EXPECT_EQ(Diff({"--diff", "--namespace", ns(), "--as="}).status, 1);
  // An extension that is not there.
  o = Diff({"--diff", "--namespace=" + ns(), "--as=", "--extension", "x"});
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(Has(o.err, "extension x is not an extension of namespace " + ns())) << o.err;
}

TEST_F(RenderDiffTest, CommandLineErrors) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--diff", "file.yaml"},
                                             {"--diff", "--image-registry", "r"},
                                             {"--extension", "x"},
                                             {"--as", "x"},
                                             {"--diff", "--as-group", "g"},
                                             {"--diff", "--as=", "--as-group", "g"},
                                             {"--diff", "--output", "yaml"}}) {
    std::vector<std::string> argv = {QUILLON_RENDER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const cmd_testing::Outcome o = cmd_testing::RunProcess(argv, Env(), dir_);
    EXPECT_EQ(o.status, 2) << args[0] << " " << args[1];
    EXPECT_TRUE(Has(o.err,
                    "quillon-render --diff [--namespace NAME] [--extension NAME]\n"
                    "                      [--as USER [--as-group GROUP]...] "
                    "[--output diff|json]\n"))
        << o.err;
  }
}

}  // namespace
