// The fixture itself, against the real server: a namespace per test, and the
// server's own answers for a labelled object and a missing one.
#include "testing/controlplane.h"

#include <gtest/gtest.h>

namespace testing_support {
namespace {

class FixtureTest : public ControlPlaneTest {};

TEST_F(FixtureTest, GivesEachTestItsOwnNamespaceOnARealServer) {
  const RawResponse ns = RawRequest("GET", "/api/v1/namespaces/" + this->ns());
  ASSERT_EQ(ns.status, 200) << ns.body;
  EXPECT_EQ(nlohmann::json::parse(ns.body)["metadata"]["name"], this->ns());

  const RawResponse created = RawRequest(
      "POST", "/api/v1/namespaces/" + this->ns() + "/configmaps",
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","labels":{"a":"b"}}})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(nlohmann::json::parse(created.body)["metadata"]["labels"]["a"], "b");

  const RawResponse missing =
      RawRequest("GET", "/api/v1/namespaces/" + this->ns() + "/configmaps/none");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.body)["reason"], "NotFound");
}

}  // namespace
}  // namespace testing_support
