// The reloading mapper against the real control plane: a resource
// definition created while the mapper pauses is found after one reload.
#include <gtest/gtest.h>

#include <random>

#include "client/dynamic_rest_mapper.h"
#include "kube/config.h"
#include "kube/kube_testing.h"

namespace client {
namespace {

using std::chrono::milliseconds;

class DynamicRestMapperCpTest : public testing_support::ControlPlaneTest {};

TEST_F(DynamicRestMapperCpTest, FindsAKindInstalledDuringThePause) {
  std::random_device rd;
  const std::string group = "t" + std::to_string(rd() % 1000000) + ".example.com";
  auto config = kube::LoadKubeconfigFile(cp().kubeconfig);
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  base::FakeClock clock;
  auto mapper = newDynamicRESTMapper(*config, dynamicRestMapperMaxRetries, clock);
  ASSERT_TRUE(mapper.has_value()) << mapper.error().Message();

  // A kind the server never serves: three reloads, growing pauses, the
  // delegate's own error.
  auto never = (*mapper)->RESTMapping({group, "Nothing"}, {"v1"});
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(kube::IsExactNoKindMatch(never.error()));
  EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{milliseconds(500), milliseconds(1000),
                                                          milliseconds(1500)}));

  // The definition appears while the mapper waits before its first reload.
  int installs = 0;
  clock.OnSleep([&](base::Duration) {
    if (installs++ == 0) {
      kube_testing::InstallCRD(kube_testing::SimpleCRD(group, "Gadget", "gadgets", true));
    }
  });
  const size_t before = clock.Sleeps().size();
  auto m = (*mapper)->RESTMapping({group, "Gadget"}, {"v1"});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->resource, (kube::GroupVersionResource{group, "v1", "gadgets"}));
  EXPECT_EQ(m->scope, "namespace");
  ASSERT_EQ(clock.Sleeps().size(), before + 1);
  EXPECT_EQ(clock.Sleeps().back(), milliseconds(500));
  const std::string crd = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/gadgets." + group;
  testing_support::RawRequest("DELETE", crd);
}

}  // namespace
}  // namespace client
