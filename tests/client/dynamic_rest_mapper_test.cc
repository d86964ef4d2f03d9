// The reloading mapper over a scripted discovery source and a fake clock:
// which errors reload, how long it pauses, how often it fetches.
#include "client/dynamic_rest_mapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "kube/log.h"
#include "testing/kube_log.h"

namespace client {
namespace {

using std::chrono::milliseconds;

// Drives the mapper through scripted discovery snapshots and a fake clock, so a reload shows up as
// one more fetch and one more recorded sleep. A Fixture builds the mapper, which uses up the first
// scripted answer during construction; a query for a missing kind then draws on the answers after
// it. This snapshot and the one below differ just in the example.com group, so a Widget lookup
// fails against the first and succeeds against the second. The tests check the pauses and the
// fetch count beside the result.
kube::DiscoverySnapshot CoreOnly() {
  kube::DiscoverySnapshot s;
  s.groups = {{"", {"v1"}, "v1"}};
  kube::APIResource pods;
  pods.name = "pods";
  pods.kind = "Pod";
  pods.namespaced = true;
  s.resources = {{{"", "v1"}, {pods}}};
  return s;
}

kube::DiscoverySnapshot WithWidgets() {
  kube::DiscoverySnapshot s = CoreOnly();
  s.groups.push_back({"example.com", {"v1"}, "v1"});
  kube::APIResource widgets;
  // namespaced stays unset here, unlike for pods; the reload test relies on that when it expects
  // the scope "root".
  widgets.name = "widgets";
  widgets.kind = "Widget";
  s.resources.push_back({{"example.com", "v1"}, {widgets}});
  return s;
}

// Hands out scripted answers; the last one repeats.
class ScriptedDiscovery : public kube::DiscoveryInterface {
 public:
  explicit ScriptedDiscovery(std::deque<base::Result<kube::DiscoverySnapshot>> answers)
      : answers_(std::move(answers)) {}
  base::Result<kube::DiscoverySnapshot> ServerGroupsAndResources() override {
    ++fetches;
    // The answer is copied before the pop, because a reference to the front would dangle after it.
    // Keeping the last element means the queue never runs empty, provided it starts with at least
    // one answer. With {CoreOnly, WithWidgets}, fetch 1 returns the first and drops it; fetch 2
    // and later ones return the second.
    auto answer = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }
  int fetches = 0;

 private:
  std::deque<base::Result<kube::DiscoverySnapshot>> answers_;
};

// Members are destroyed in reverse order, so the mapper goes before the clock it pauses on. The
// fixture keeps its own share of the discovery source so that a test can read the fetch count
// after handing the source to the mapper.
struct Fixture {
  explicit Fixture(std::deque<base::Result<kube::DiscoverySnapshot>> answers, int retries = 3)
      : discovery(std::make_shared<ScriptedDiscovery>(std::move(answers))) {
    auto m = dynamicRestMapper::New(discovery, retries, clock);
    // An ASSERT macro returns from the enclosing function, which a constructor does not allow,
    // hence EXPECT.
    EXPECT_TRUE(m.has_value());
    mapper = std::move(*m);
  }
  base::FakeClock clock;
  std::shared_ptr<ScriptedDiscovery> discovery;
  std::unique_ptr<dynamicRestMapper> mapper;
};

std::vector<base::Duration> Pauses(std::initializer_list<int> ms) {
  std::vector<base::Duration> out;
  for (int m : ms) out.push_back(milliseconds(m));
  return out;
}

TEST(DynamicRestMapperTest, UnknownKindReloadsThreeTimesWithGrowingPauses) {
  Fixture f({CoreOnly()});
  auto m = f.mapper->RESTMapping({"example.com", "Widget"}, {"v1"});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), R"(no matches for kind "Widget" in version "example.com/v1")");
  // The delegate's own error, not wrapped.
  EXPECT_TRUE(kube::IsExactNoKindMatch(m.error()));
  // The pause grows by 500 ms with each reload: 500, 1000, 1500.
  EXPECT_EQ(f.clock.Sleeps(), Pauses({500, 1000, 1500}));
  // One fetch comes from construction and three from the reloads.
  EXPECT_EQ(f.discovery->fetches, 1 + 3);
  // Each query has a budget of its own.
  (void)f.mapper->RESTMapping({"example.com", "Widget"}, {"v1"});
  EXPECT_EQ(f.discovery->fetches, 1 + 3 + 3);
}

TEST(DynamicRestMapperTest, KindInstalledMeanwhileIsFoundAfterOneReload) {
  Fixture f({CoreOnly(), WithWidgets()});
  auto m = f.mapper->RESTMapping({"example.com", "Widget"}, {"v1"});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->resource, (kube::GroupVersionResource{"example.com", "v1", "widgets"}));
  EXPECT_EQ(m->scope, "root");
  EXPECT_EQ(f.clock.Sleeps(), Pauses({500}));
  EXPECT_EQ(f.discovery->fetches, 2);
  // The new snapshot stays: no further fetch or pause.
  ASSERT_TRUE(f.mapper->RESTMapping({"example.com", "Widget"}, {}).has_value());
  EXPECT_EQ(f.discovery->fetches, 2);
  EXPECT_EQ(f.clock.Sleeps().size(), 1u);
}

TEST(DynamicRestMapperTest, OtherAnswersNeverReload) {
  Fixture f({CoreOnly()});
  struct Case {
    const char* name;
    // Erases the differing result types of the queries, leaving just whether they failed.
    std::function<bool(dynamicRestMapper&)> query;  // true when it failed
  };
  const Case cases[] = {
      {"success",
       [](dynamicRestMapper& m) {
         return !m.RESTMapping({"", "Pod"}, {}).has_value();
       }},
      {"no resource match",
       [](dynamicRestMapper& m) {
         return !m.KindFor({"", "", "gizmos"}).has_value();
       }},
      {"no resource match (resources)",
       [](dynamicRestMapper& m) {
         return !m.ResourcesFor({"", "", "gizmos"}).has_value();
       }},
      {"singular",
       [](dynamicRestMapper& m) { return !m.ResourceSingularizer("pods").has_value(); }},
  };
  // Matched to the cases by index, so both arrays must keep the same order and length.
  const bool want_failed[] = {false, true, true, false};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].query(*f.mapper), want_failed[i]);
  }
  // Checked once after the loop: the cases share one mapper, so a pause or reload in any of them
  // would show here. The single fetch is the one from construction.
  EXPECT_TRUE(f.clock.Sleeps().empty());
  EXPECT_EQ(f.discovery->fetches, 1);
}

TEST(DynamicRestMapperTest, ZeroRetriesNeverPause) {
  // The second snapshot would satisfy the query, so the failure below shows that it was not
  // fetched.
  Fixture f({CoreOnly(), WithWidgets()}, /*retries=*/0);
  auto m = f.mapper->RESTMapping({"example.com", "Widget"}, {"v1"});
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(kube::IsExactNoKindMatch(m.error()));
  EXPECT_TRUE(f.clock.Sleeps().empty());
  EXPECT_EQ(f.discovery->fetches, 1);
}

TEST(DynamicRestMapperTest, FailedReloadIsLoggedAndEndsTheQuery) {
  // The failure is the last answer and would repeat, so a mapper that kept trying would show more
  // than two fetches. The caller still gets the no-match error; the discovery error goes to the
  // log alone.
  Fixture f({CoreOnly(), base::Fail("discovery unavailable")});
  testing_support::KubeLogCapture log;
  auto m = f.mapper->RESTMapping({"example.com", "Widget"}, {"v1"});
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(kube::IsExactNoKindMatch(m.error()));
  EXPECT_EQ(f.clock.Sleeps(), Pauses({500}));
  EXPECT_EQ(f.discovery->fetches, 2);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"discovery unavailable"});
  // The previous snapshot is still in use.
  EXPECT_TRUE(f.mapper->RESTMapping({"", "Pod"}, {}).has_value());
}

TEST(DynamicRestMapperTest, FirstFetchFailureFailsConstruction) {
  base::FakeClock clock;
  // Built without Fixture, whose constructor expects New to succeed.
  auto discovery = std::make_shared<ScriptedDiscovery>(
      std::deque<base::Result<kube::DiscoverySnapshot>>{base::Fail("connection refused")});
  auto m = dynamicRestMapper::New(discovery, 3, clock);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "connection refused");
}

}  // namespace
}  // namespace client
