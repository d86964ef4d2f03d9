// The offline half of the deployed record: its text, when the extension's
// annotations leave room for it, and the size bound. Its use against a real
// API server is tested in tests/cmd/unannotated_update_test.cc.
#include "operations/deployed_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "operations/keys.h"
#include "workload/extension_handler.h"

namespace operations {
namespace {

api::Extension MakeExtension(const std::string& version) {
  api::Extension e;
  e.SetName("web");
  e.SetNamespace("own");
  e.Spec.Version = version;
  e.Spec.Name = "web";
  e.Spec.Objects = "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\n";
  e.Spec.ImageRegistry = "registry.example.com";
  e.Spec.DeploymentStrategy.Type = "rolling";
  e.Spec.DeploymentStrategy.ExtensionLifecycleOwner = "quillon";
  e.Spec.DeploymentStrategy.RollbackMonitorPeriod = 30;
  return e;
}

// What the rollback decodes from the record is the desired state that was recorded,
// with the name the rollback copies; nothing of the status or of other
// annotations travels with it.
TEST(DeployedConfigurationTest, RollbackDecodesTheRecordedSpec) {
  api::Extension e = MakeExtension("1.0.0");
  e.SetAnnotations({{kFullnameAnnotation, "Web App"}, {"other", "x"}});
  e.Status.Version = "0.9.0";
  const std::string text = DeployedConfiguration(e);
  EXPECT_EQ(text, DeployedConfiguration(e)) << "the same spec, the same text";

  auto decoded = workload::EncodeExtension(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(decoded->Spec, e.Spec);
  EXPECT_EQ(decoded->GetName(), "web");
  EXPECT_EQ(decoded->GetNamespace(), "own");
  EXPECT_EQ(decoded->GetAnnotations(),
            (std::map<std::string, std::string>{{kFullnameAnnotation, "Web App"}}));
  EXPECT_EQ(decoded->Status, api::ExtensionStatus{});
  EXPECT_EQ(ConfigurationVersion(text), "1.0.0");
}

TEST(AnnotationsDescribeSpecTest, OnlyAnnotationsForAnotherVersionOrNoneLeaveRoom) {
  const std::string v1 = DeployedConfiguration(MakeExtension("1.0.0"));
  const std::string v2 = DeployedConfiguration(MakeExtension("2.0.0"));
  struct Case {
    const char* name;
    std::optional<std::string> previous, lastApplied;
    bool describes;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, false},
      {"only the last-applied one, for this version", std::nullopt, v2, false},
      {"both, the last-applied one for this version", v1, v2, true},
      {"both, in YAML", "spec: {version: 1.0.0}\n", "kind: Extension\nspec: {version: 2.0.0}\n",
       true},
      {"both, the last-applied one for an earlier version", v2, v1, false},
      {"the previous one alone (an installer's own way)", v1, std::nullopt, true},
      {"a last-applied one that does not decode", v1, "{not json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::Extension e = MakeExtension("2.0.0");
    std::map<std::string, std::string> annotations;
    if (c.previous) annotations[kPreviousConfigurationAnnotation] = *c.previous;
    if (c.lastApplied) annotations[kLastAppliedConfigurationAnnotation] = *c.lastApplied;
    e.SetAnnotations(annotations);
    EXPECT_EQ(AnnotationsDescribeSpec(e), c.describes);
  }
}

TEST(WithAnnotationTest, KeysAndValuesCountTowardsTheServersLimit) {
  const std::map<std::string, std::string> others = {{"a", std::string(100, 'x')}};
  const size_t room = kAnnotationsSizeLimit - AnnotationsSize(others) - 3;  // key "rec"
  auto fits = WithAnnotation(others, "rec", std::string(room, 'y'));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(AnnotationsSize(*fits), kAnnotationsSizeLimit);
  EXPECT_FALSE(WithAnnotation(others, "rec", std::string(room + 1, 'y')).has_value());
  // Replacing a value counts the new one only.
  auto replaced = WithAnnotation(*fits, "rec", "small");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(AnnotationsSize(*replaced), 101u + 3u + 5u);
}

}  // namespace
}  // namespace operations
