// quillon-render --diff, the built program against the local control plane:
// the command line, one JSON line per object, the exit status, and no object
// stored. (What the preview finds for each kind of change is tested in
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

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::RawRequest;

const std::string kGroupVersion = "clusters." + std::string(base::kSystemDomain) + "/v1alpha1";

class RenderDiffTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    testing_support::InstallSystemCRDs();
    dir_ = fs::temp_directory_path() / ("quillon-diff-" + std::to_string(getpid()) + "-" + ns());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ControlPlaneTest::TearDown();
  }
  cmd_testing::Outcome Diff(std::vector<std::string> args) {
    args.insert(args.begin(), QUILLON_RENDER_BIN);
    return cmd_testing::RunProcess(
        args, {"HOME=" + dir_.string(), "TZ=UTC0", "KUBECONFIG=" + cp().kubeconfig}, dir_);
  }
  fs::path dir_;
};

TEST_F(RenderDiffTest, OneLinePerObjectOfTheNamespaceAndNothingStored) {
  const json extension = {
      {"apiVersion", kGroupVersion},
      {"kind", "Extension"},
      {"metadata", {{"name", "hello"}}},
      {"spec",
       {{"name", "hello"},
        {"version", "1.0.0"},
        {"objects",
         "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a}\n---\n"
         "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: b}\n"},
        {"deploymentStrategy", {{"type", "rolling"}, {"extensionLifecycleOwner", "quillon"}}}}}};
  const auto created = RawRequest(
      "POST", "/apis/" + kGroupVersion + "/namespaces/" + ns() + "/extensions", extension.dump());
  ASSERT_EQ(created.status, 201) << created.body;

  const cmd_testing::Outcome o = Diff({"--diff", "--namespace", ns(), "--extension=hello"});
  EXPECT_EQ(o.status, 0) << o.err;
  std::vector<std::string> lines;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) {
    const json j = json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    lines.push_back(j.value("action", "") + " " + j.value("kind", "") + " " + j.value("name", "") +
                    " " + j.value("extension", ""));
    EXPECT_EQ(j["object"]["metadata"]["labels"]["corva-extension-name"], "hello");
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"create ConfigMap a hello",
                                             "create ServiceAccount b hello"}));
  EXPECT_EQ(RawRequest("GET", "/api/v1/namespaces/" + ns() + "/configmaps/a").status, 404);
  const json stored = json::parse(
      RawRequest("GET", "/apis/" + kGroupVersion + "/namespaces/" + ns() + "/extensions/hello")
          .body);
  EXPECT_EQ(stored["metadata"]["resourceVersion"],
            json::parse(created.body)["metadata"]["resourceVersion"]);

  const cmd_testing::Outcome missing = Diff({"--diff", "--namespace=" + ns(), "--extension", "x"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("extension x is not an extension of namespace " + ns()),
            std::string::npos)
      << missing.err;
}

TEST_F(RenderDiffTest, CommandLineErrors) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--diff", "file.yaml"}, {"--diff", "--image-registry", "r"}, {"--extension", "x"}}) {
    const cmd_testing::Outcome o = Diff(args);
    EXPECT_EQ(o.status, 2) << args[0] << " " << args[1];
    EXPECT_NE(o.err.find("quillon-render --diff [--namespace NAME] [--extension NAME]"),
              std::string::npos)
        << o.err;
  }
}

}  // namespace
