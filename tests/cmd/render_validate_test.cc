// quillon-render checks an Extension file offline against the schema of
// deploy/crds, as the API server will: the table of extensions the server
// refuses (tests/deploy/crd_validation_test.cc sends the same table to a
// real one) must end with status 1 and name the same field; the extensions
// it takes, and every Extension file of the tree, must render.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/process.h"
#include "testing/extension_fixtures.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing_support::ExtensionCase;

class RenderValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("render-validate-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  cmd_testing::Outcome Render(const fs::path& file) {
    return cmd_testing::RunProcess({QUILLON_RENDER_BIN, file.string()}, {"TZ=UTC0"}, dir_);
  }

  cmd_testing::Outcome RenderCase(const ExtensionCase& c) {
    const Json ext = testing_support::CaseExtension(c, "clusters.quillon.dev", "hello");
    const fs::path file = dir_ / "extension.json";
    std::ofstream(file) << ext.dump();
    return Render(file);
  }

  fs::path dir_;
};

class RenderRefusesTest : public RenderValidateTest,
                          public ::testing::WithParamInterface<ExtensionCase> {};

TEST_P(RenderRefusesTest, NamesTheField) {
  const cmd_testing::Outcome o = RenderCase(GetParam());
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "") << "nothing is rendered from an invalid Extension";
  const std::string named = std::string("invalid Extension: ") + GetParam().field + ": ";
  EXPECT_NE(o.err.find(named), std::string::npos) << "no \"" << named << "\" in:\n" << o.err;
}

INSTANTIATE_TEST_SUITE_P(Table, RenderRefusesTest,
                         ::testing::ValuesIn(testing_support::InvalidExtensions()),
                         [](const auto& info) { return std::string(info.param.name); });

class RenderTakesTest : public RenderValidateTest,
                        public ::testing::WithParamInterface<ExtensionCase> {};

TEST_P(RenderTakesTest, PassesTheCheck) {
  const cmd_testing::Outcome o = RenderCase(GetParam());
  EXPECT_EQ(o.err.find("invalid Extension"), std::string::npos) << o.err;
  // What has an objects text renders it; without one there is nothing to
  // render, which quillon-render says (a check of the file, not of the
  // schema).
  const Json ext = testing_support::CaseExtension(GetParam(), "clusters.quillon.dev", "hello");
  if (ext["spec"].contains("objects")) {
    EXPECT_EQ(o.status, 0) << o.err;
  } else {
    EXPECT_EQ(o.err, "quillon-render: the Extension has no spec.objects text\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RenderTakesTest,
                         ::testing::ValuesIn(testing_support::ValidExtensions()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every Extension file of the tree (the shipped examples, the test data)
// passes the check and renders.
TEST_F(RenderValidateTest, EveryExtensionFileOfTheTreeRenders) {
  const auto files = testing_support::ExtensionFiles(QUILLON_SOURCE_DIR);
  EXPECT_GE(files.size(), 5u) << "the walk found too few of the tree's Extension files";
  for (const std::string& f : files) {
    const cmd_testing::Outcome o = Render(fs::path(QUILLON_SOURCE_DIR) / f);
    EXPECT_EQ(o.status, 0) << f << ": " << o.err;
    EXPECT_EQ(o.err.find("invalid Extension"), std::string::npos) << f << ": " << o.err;
  }
}

}  // namespace
