// The pieces of the metrics push that need no Pushgateway: the address the
// operator gives, the group addresses, the counts of extensions and
// objects, and the time limit of a push (against a stub that never
// answers). The push itself is tested against a real Pushgateway in
// tests/cmd/metrics_push_cmd_test.cc.
#include "workload/metrics_push.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/base64.h"
#include "testing/http_stub.h"
#include "testing/scoped_env.h"
#include "workload/run_metrics.h"

namespace workload {
namespace {

struct URLCase {
  const char* url;
  const char* base;     // the base it gives, or null when refused
  const char* refusal;  // a part of the refusal
};

const URLCase kURLCases[] = {
    {"http://pushgateway.monitoring:9091", "http://pushgateway.monitoring:9091", nullptr},
    {"https://pushgateway.example.com/", "https://pushgateway.example.com", nullptr},
    {"http://127.0.0.1:9091/gateway/", "http://127.0.0.1:9091/gateway", nullptr},
    {"http://[::1]:9091", "http://[::1]:9091", nullptr},
    {"ftp://pushgateway:9091", nullptr, "not an http:// or https:// address"},
    {"pushgateway:9091", nullptr, "not an http:// or https:// address"},
    {"http://", nullptr, "no host"},
    {"http://:9091", nullptr, "no host"},
    {"http://admin:secret@pushgateway:9091", nullptr, "user information is not accepted"},
    {"http://pushgateway:9091/?x=1", nullptr, "a query or fragment"},
    {"http://pushgateway:9091/#top", nullptr, "a query or fragment"},
    {"http://push gateway:9091", nullptr, "a character that no URL has"},
    {"http://pushgateway:9091/a\nb", nullptr, "a character that no URL has"},
};

TEST(ParsePushURLTest, TakesHTTPAddressesAndRefusesTheRest) {
  for (const URLCase& c : kURLCases) {
    auto base = ParsePushURL(c.url);
    if (c.base != nullptr) {
      ASSERT_TRUE(base.has_value()) << c.url << ": " << base.error().Message();
      EXPECT_EQ(*base, c.base) << c.url;
    } else {
      ASSERT_FALSE(base.has_value()) << c.url;
      EXPECT_NE(base.error().Message().find(c.refusal), std::string::npos)
          << c.url << ": " << base.error().Message();
    }
  }
}

// The password of a refused address stays out of the message (it is
// logged).
TEST(ParsePushURLTest, ARefusalNamesNoPassword) {
  auto base = ParsePushURL("http://admin:s3cr3t@pushgateway:9091");
  ASSERT_FALSE(base.has_value());
  EXPECT_EQ(base.error().Message().find("s3cr3t"), std::string::npos) << base.error().Message();
}

TEST(PushGroupURLTest, NamespaceIsEncodedAndTheLastSuccessIsAGroupOfItsOwn) {
  EXPECT_EQ(PushGroupURL("http://gw:9091", "", false),
            "http://gw:9091/metrics/job/quillon-workload");
  // "a/b?" has the characters that base64 and base64url write differently.
  const std::string encoded = PushGroupURL("http://gw:9091", "a/b?>", false);
  const std::string prefix = "http://gw:9091/metrics/job/quillon-workload/namespace@base64/";
  ASSERT_TRUE(encoded.starts_with(prefix)) << encoded;
  std::string value = encoded.substr(prefix.size());
  EXPECT_EQ(value.find_first_of("+/"), std::string::npos) << value;
  for (char& c : value) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  auto decoded = base::DecodeBase64(value);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, "a/b?>");
  EXPECT_EQ(PushGroupURL("http://gw:9091", "quillon-system", true),
            prefix + base::EncodeBase64("quillon-system") + "/result/success");
}

// A Pushgateway that accepts the request and never answers: the push gives
// up at its time limit instead of holding the run.
TEST(PutMetricsGroupTest, AnAnswerThatNeverComesEndsAtTheTimeLimit) {
  std::mutex mu;
  std::condition_variable released;
  bool done = false;
  testing_support::HttpStub stub;
  // Answers once the test has its result, or after 10 s: a push without a
  // time limit then succeeds, and the test says so instead of hanging.
  stub.server().Put(".*", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    released.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    res.status = 200;
  });
  auto pushed =
      PutMetricsGroup(stub.url() + "/metrics/job/x", "x 1\n", std::chrono::milliseconds(200));
  {
    std::lock_guard lock(mu);
    done = true;
  }
  released.notify_all();
  ASSERT_FALSE(pushed.has_value()) << "the push waited for the answer";
  EXPECT_NE(pushed.error().Message().find("Timeout"), std::string::npos)
      << pushed.error().Message();
}

TEST(PutMetricsGroupTest, AnAnswerOutside2xxIsAnErrorWithItsStatusAndMessage) {
  testing_support::HttpStub stub;
  std::string method, content_type, body;
  stub.server().Put(".*", [&](const httplib::Request& req, httplib::Response& res) {
    method = req.method;
    content_type = req.get_header_value("Content-Type");
    body = req.body;
    res.status = 400;
    res.set_content("pushed metrics are invalid or inconsistent\n", "text/plain");
  });
  auto pushed = PutMetricsGroup(stub.url() + "/metrics/job/x", "x 1\n", kMetricsPushTimeout);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_NE(
      pushed.error().Message().find("answered 400: pushed metrics are invalid or inconsistent"),
      std::string::npos)
      << pushed.error().Message();
  EXPECT_EQ(method, "PUT");
  EXPECT_EQ(content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(body, "x 1\n");
}

api::Extension Ext(const std::string& ns, const std::string& name, const std::string& owner,
                   api::ExtensionState state, api::ExtensionHealth health, const char* ready,
                   const char* stalled) {
  api::Extension e;
  e.SetNamespace(ns);
  e.SetName(name);
  e.Spec.DeploymentStrategy.ExtensionLifecycleOwner = owner;
  e.Status.State = state;
  e.Status.Health = health;
  const auto condition = [&](const char* type, const char* status) {
    api::StandardCondition c;
    c.Type = type;
    c.Status = status;
    e.Status.Conditions.push_back(c);
  };
  if (ready != nullptr) condition("Ready", ready);
  if (stalled != nullptr) condition("Stalled", stalled);
  return e;
}

TEST(CountExtensionsTest, CountsOwnedExtensionsByStateHealthAndReady) {
  testing_support::ScopedEnv env("POD_NAMESPACE", "own");
  api::ExtensionList list;
  list.items = {
      Ext("own", "a", "quillon", api::EXTN_STATE_PROCESSED, api::EXTN_HEALTH_HEALTHY, "True",
          "False"),
      Ext("own", "b", "quillon", api::EXTN_STATE_PROCESSED, api::EXTN_HEALTH_UNHEALTHY, "False",
          "True"),
      Ext("own", "c", "quillon", api::EXTN_STATE_ROLLED_BACK, api::EXTN_HEALTH_HEALTHY, "False",
          "True"),
      // Never stepped by the status stage: no conditions.
      Ext("own", "d", "quillon", api::EXTN_STATE_UNSPECIFIED, api::EXTN_HEALTH_UNKNOWN, nullptr,
          nullptr),
      // Not the program's: another owner, another namespace.
      Ext("own", "e", "someone-else", api::EXTN_STATE_FAILED, api::EXTN_HEALTH_UNHEALTHY, "False",
          "True"),
      Ext("other", "f", "quillon", api::EXTN_STATE_FAILED, api::EXTN_HEALTH_UNHEALTHY, "False",
          "True"),
  };
  const ExtensionCounts counts = CountExtensions(list);
  const std::map<std::string, int64_t> by_state = {
      {"Unspecified", 1}, {"RollingBack", 0}, {"RolledBack", 1}, {"Processing", 0},
      {"Processed", 2},   {"Failed", 0},      {"Pending", 0},    {"OutOfSync", 0}};
  EXPECT_EQ(counts.by_state, by_state);
  const std::map<std::string, int64_t> by_health = {
      {"Healthy", 2}, {"Unhealthy", 1}, {"Unknown", 1}};
  EXPECT_EQ(counts.by_health, by_health);
  const std::map<std::string, int64_t> by_ready = {{"True", 1}, {"False", 2}, {"Unknown", 1}};
  EXPECT_EQ(counts.by_ready, by_ready);
  EXPECT_EQ(counts.stalled, 2);
  EXPECT_EQ(counts.held, 0);

  // A rolled-back extension whose rejected configuration is asked for again.
  list.items[2].Status.Conditions[0].Reason = "RejectedVersionHeld";
  EXPECT_EQ(CountExtensions(list).held, 1);
}

TEST(ObjectCountsTest, EachReportCountsOnce) {
  struct Case {
    operations::ObjectAction action;
    const char* refused;
    ObjectCounts want;
  };
  const Case cases[] = {
      {operations::ObjectAction::kCreated, "", {.applied = 1}},
      {operations::ObjectAction::kApplied, "", {.applied = 1}},
      {operations::ObjectAction::kApplied, "field is immutable", {.refused = 1}},
      {operations::ObjectAction::kDeleted, "", {.pruned = 1}},
      {operations::ObjectAction::kKept, "", {}},
      {operations::ObjectAction::kAlreadyDeleted, "", {}},
      {operations::ObjectAction::kManagedByStowd, "", {}},
  };
  for (const Case& c : cases) {
    ObjectCounts counts;
    operations::ObjectReport report;
    report.action = c.action;
    report.refused = c.refused;
    counts.Count(report);
    EXPECT_EQ(counts.applied, c.want.applied) << operations::ObjectActionName(c.action);
    EXPECT_EQ(counts.pruned, c.want.pruned) << operations::ObjectActionName(c.action);
    EXPECT_EQ(counts.refused, c.want.refused) << operations::ObjectActionName(c.action);
  }
}

}  // namespace
}  // namespace workload
