// The Extension schema of deploy/crds against the real API server: each
// extension of the table of mistakes is refused with the field at fault
// named, and the offline check (api::ValidateExtension, what quillon-render
// runs) names the same fields; the extensions other owners and the program
// rely on, and every Extension file of the tree, are taken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "api/extension_schema.h"
#include "base/system.h"
#include "cmd/process.h"
#include "testing/cluster_objects.h"
#include "testing/controlplane.h"
#include "testing/extension_fixtures.h"
#include "yaml/yaml.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing_support::ExtensionCase;
using testing_support::RawRequest;
using testing_support::RawResponse;

const std::string kGroup = "clusters." + std::string(base::kSystemDomain);

// Whether the server refuses unknown fields when asked to
// (fieldValidation=Strict, Kubernetes 1.25 and later), from its /version.
bool RefusesUnknownFields() {
  const Json v = Json::parse(RawRequest("GET", "/version").body, nullptr, false);
  if (!v.is_object()) return false;
  const int major = std::atoi(v.value("major", "0").c_str());
  const int minor = std::atoi(v.value("minor", "0").c_str());
  return major > 1 || (major == 1 && minor >= 25);
}

class CrdValidationTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    if (HasFatalFailure()) return;
    testing_support::InstallSystemCRDs();
  }

  // Creates `ext` in the test's namespace, asking for strict field
  // validation (which servers before 1.25 do not know, and ignore).
  RawResponse Create(Json ext) {
    ext["metadata"]["namespace"] = ns();
    return RawRequest(
        "POST",
        "/apis/" + kGroup + "/v1alpha1/namespaces/" + ns() + "/extensions?fieldValidation=Strict",
        ext.dump());
  }
};

// The fields a refusal names (its causes). The server words a failed
// anyOf, oneOf or not without a field ("<nil>", the path in the message):
// those are left out, and so are the offline check's findings of that kind
// below.
std::set<std::string> NamedFields(const Json& status) {
  std::set<std::string> out;
  for (const Json& c : status.value("details", Json::object()).value("causes", Json::array())) {
    if (c.value("field", "") != "<nil>") out.insert(c.value("field", ""));
  }
  return out;
}

bool OfJunctor(const kube::FieldError& f) {
  for (const char* what : {"(anyOf)", "(oneOf)", "(not)"}) {
    if (f.detail.ends_with(what)) return true;
  }
  return false;
}

// The fields the offline check names; `junctors`: also those of a failed
// anyOf, oneOf or not.
std::set<std::string> OfflineFields(const Json& ext, bool junctors = true) {
  std::set<std::string> out;
  auto found = api::ValidateExtension(ext);
  EXPECT_TRUE(found.has_value());
  if (!found) return out;
  for (const kube::FieldError& f : *found) {
    if (junctors || !OfJunctor(f)) out.insert(f.field);
  }
  return out;
}

class CrdRefusesTest : public CrdValidationTest,
                       public ::testing::WithParamInterface<ExtensionCase> {};

TEST_P(CrdRefusesTest, NamesTheField) {
  const ExtensionCase& c = GetParam();
  const Json ext = testing_support::CaseExtension(c, kGroup, "mistake");
  const std::set<std::string> offline = OfflineFields(ext);
  EXPECT_TRUE(offline.contains(c.field)) << "offline: " << Json(offline);

  const RawResponse r = Create(ext);
  Json answer = Json::parse(r.body, nullptr, false);
  if (c.unknown_field && !RefusesUnknownFields()) {
    // This server drops the field and stores the rest.
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_TRUE(answer.is_object()) << r.body;
    EXPECT_FALSE(answer["spec"]["deploymentStrategy"].contains("extensionLifeCycleOwner"))
        << answer;
    return;
  }
  ASSERT_TRUE(r.status == 422 || r.status == 400) << r.status << " " << r.body;
  if (c.unknown_field) {
    EXPECT_NE(answer.value("message", "").find(c.field), std::string::npos) << r.body;
    return;
  }
  const std::set<std::string> named = NamedFields(answer);
  EXPECT_TRUE(named.contains(c.field)) << r.body;
  // The offline check names what the server names.
  EXPECT_EQ(Json(OfflineFields(ext, /*junctors=*/false)), Json(named)) << r.body;
}

INSTANTIATE_TEST_SUITE_P(Table, CrdRefusesTest,
                         ::testing::ValuesIn(testing_support::InvalidExtensions()),
                         [](const auto& info) { return std::string(info.param.name); });

class CrdTakesTest : public CrdValidationTest,
                     public ::testing::WithParamInterface<ExtensionCase> {};

TEST_P(CrdTakesTest, TakesIt) {
  const Json ext = testing_support::CaseExtension(GetParam(), kGroup, "taken");
  EXPECT_EQ(Json(OfflineFields(ext)), Json::array());
  const RawResponse r = Create(ext);
  EXPECT_EQ(r.status, 201) << r.body;
}

INSTANTIATE_TEST_SUITE_P(Table, CrdTakesTest,
                         ::testing::ValuesIn(testing_support::ValidExtensions()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every Extension file of the tree (the shipped examples, the test data) is
// taken by the server.
TEST_F(CrdValidationTest, EveryExtensionFileOfTheTreeIsTaken) {
  if (base::kSystemDomain != "quillon.dev") {
    GTEST_SKIP() << "the files are written for the system domain quillon.dev";
  }
  const auto files = testing_support::ExtensionFiles(QUILLON_SOURCE_DIR);
  EXPECT_GE(files.size(), 5u) << "the walk found too few of the tree's Extension files";
  int n = 0;
  for (const std::string& f : files) {
    std::ifstream in(fs::path(QUILLON_SOURCE_DIR) / f);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = yaml::ToJson(text.str());
    ASSERT_TRUE(doc.has_value()) << f;
    (*doc)["metadata"]["name"] = "file-" + std::to_string(++n);  // the examples share one name
    const RawResponse r = Create(*doc);
    EXPECT_EQ(r.status, 201) << f << ": " << r.body;
  }
}

// kubectl checks a file against the server's own schema of
// CustomResourceDefinition before it sends it (a 1.20 server knows no
// x-kubernetes-validations, and kubectl then refuses the file): the
// definitions install on this server as users install them.
TEST_F(CrdValidationTest, TheDefinitionsPassKubectlsValidationOnThisServer) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("crd-kubectl-" + ns());
  fs::create_directories(dir);
  const cmd_testing::Outcome o = cmd_testing::RunProcess(
      {"/usr/bin/kubectl", "apply", "--validate=true", "--dry-run=server", "--request-timeout=30s",
       "--cache-dir=" + (dir / "cache").string(), "-f",
       (fs::path(QUILLON_SOURCE_DIR) / "deploy" / "crds" / "clusters.quillon.dev.yaml").string()},
      {"HOME=" + dir.string(), "KUBECONFIG=" + cp().kubeconfig}, dir);
  fs::remove_all(dir);
  EXPECT_EQ(o.status, 0) << o.err << o.out;
  // (Warnings are fine: the definitions exist already, created without
  // kubectl's record of the last applied configuration.)
  EXPECT_EQ(o.err.find("error"), std::string::npos) << o.err;
}

}  // namespace
