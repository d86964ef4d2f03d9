// The standard conditions derived from state and health, the form of the
// events on extensions, and what the recorder does with a refused event
// (the conditions and events of whole steps against a real API server are
// tested in reconcilers_test.cc).
#include <gtest/gtest.h>

#include "api/register.h"
#include "kube/errors.h"
#include "reconcile_support.h"
#include "testing/unserved_object_client.h"
#include "workload/events.h"
#include "workload/extension_conditions.h"
#include "workload/extension_handler.h"

namespace workload {
namespace {

using workload_testing::CapturedLog;
using workload_testing::MakeExtension;
using Json = nlohmann::json;

std::string StatusOf(const api::Extension& e, std::string_view type) {
  const api::StandardCondition* c = api::FindCondition(e.Status.Conditions, type);
  return c ? c->Status : "absent";
}

TEST(StandardConditionsTest, FromStateAndHealth) {
  using namespace api;
  struct Row {
    ExtensionState state;
    ExtensionHealth health;
    const char* ready;
    const char* progressing;
    const char* stalled;
    const char* reason;
  } rows[] = {
      {EXTN_STATE_PROCESSING, EXTN_HEALTH_UNKNOWN, "False", "True", "False", "Processing"},
      {EXTN_STATE_PROCESSED, EXTN_HEALTH_HEALTHY, "True", "False", "False", "Processed"},
      {EXTN_STATE_PROCESSED, EXTN_HEALTH_UNHEALTHY, "False", "False", "True", "Unhealthy"},
      {EXTN_STATE_PROCESSED, EXTN_HEALTH_UNKNOWN, "False", "False", "False", "HealthUnknown"},
      {EXTN_STATE_ROLLING_BACK, EXTN_HEALTH_UNHEALTHY, "False", "True", "True", "RollingBack"},
      {EXTN_STATE_ROLLING_BACK, EXTN_HEALTH_UNKNOWN, "False", "True", "False", "RollingBack"},
      {EXTN_STATE_ROLLED_BACK, EXTN_HEALTH_HEALTHY, "True", "False", "False", "RolledBack"},
      {EXTN_STATE_FAILED, EXTN_HEALTH_UNHEALTHY, "False", "False", "True", "Failed"},
      {EXTN_STATE_FAILED, EXTN_HEALTH_HEALTHY, "False", "False", "True", "Failed"},
      {EXTN_STATE_OUT_OF_SYNC, EXTN_HEALTH_UNKNOWN, "False", "False", "False", "OutOfSync"},
      {EXTN_STATE_PENDING, EXTN_HEALTH_UNKNOWN, "False", "False", "False", "Pending"},
      {static_cast<ExtensionState>(12), EXTN_HEALTH_HEALTHY, "False", "False", "False", "State12"},
  };
  const base::Time now = base::Time(std::chrono::seconds(1700000000));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    api::Extension e = MakeExtension("ns", "e", "", "2.0.0");
    e.MutableMetadataJson()["generation"] = 7;
    e.Status.State = r.state;
    e.Status.Health = r.health;
    SetStandardConditions(e, now);
    ASSERT_EQ(e.Status.Conditions.size(), 4u);
    EXPECT_EQ(StatusOf(e, kConditionReady), r.ready);
    EXPECT_EQ(StatusOf(e, kConditionProgressing), r.progressing);
    EXPECT_EQ(StatusOf(e, kConditionReconciling), r.progressing);
    EXPECT_EQ(StatusOf(e, kConditionStalled), r.stalled);
    for (const api::StandardCondition& c : e.Status.Conditions) {
      EXPECT_EQ(c.Reason, r.reason);
      EXPECT_FALSE(c.Message.empty());
      EXPECT_EQ(c.ObservedGeneration, 7);
      EXPECT_EQ(c.LastTransitionTime, now);
    }
    EXPECT_EQ(e.Status.ObservedGeneration, 7);
  }
}

TEST(StandardConditionsTest, TransitionTimeMovesOnlyWithTheStatusAndOthersConditionsStay) {
  const base::Time t0 = base::Time(std::chrono::seconds(1700000000));
  const base::Time t1 = t0 + std::chrono::minutes(1);
  const base::Time t2 = t1 + std::chrono::minutes(1);
  api::Extension e = MakeExtension("ns", "e", "", "2.0.0");
  api::StandardCondition foreign;
  foreign.Type = "Audited";
  foreign.Status = "True";
  foreign.original = {{"type", "Audited"}, {"status", "True"}, {"auditor", "x"}};
  e.Status.Conditions = {foreign};
  e.Status.State = api::EXTN_STATE_PROCESSING;
  SetStandardConditions(e, t0);
  e.Status.State = api::EXTN_STATE_PROCESSED;
  e.Status.Health = api::EXTN_HEALTH_HEALTHY;
  SetStandardConditions(e, t1);
  SetStandardConditions(e, t2);  // nothing changed
  const auto at = [&](std::string_view type) {
    return api::FindCondition(e.Status.Conditions, type)->LastTransitionTime;
  };
  EXPECT_EQ(at(kConditionReady), t1);
  EXPECT_EQ(at(kConditionProgressing), t1);
  EXPECT_EQ(at(kConditionStalled), t0);
  ASSERT_EQ(e.Status.Conditions.size(), 5u);
  EXPECT_EQ(e.Status.Conditions[0], foreign);
  // Read back from JSON, the unknown member stays.
  api::Extension copy;
  ASSERT_TRUE(copy.FromJson(e.ToJson()).has_value());
  EXPECT_EQ(copy.ToJson()["status"]["conditions"][0]["auditor"], "x");
  EXPECT_EQ(copy.ToJson()["status"], e.ToJson()["status"]);
}

TEST(EventsTest, AnEventOnTheExtensionInTheCoreForm) {
  api::Extension e = MakeExtension("ns", "hello", "", "2.0.0");
  e.MutableMetadataJson()["uid"] = "u-1";
  e.MutableMetadataJson()["resourceVersion"] = "42";
  const base::Time now = base::Time(std::chrono::seconds(1700000000));
  std::string long_message(kEventMessageLimit - 1, 'a');
  long_message += "\xc3\xa9";  // a two-byte character across the limit
  const Json got = MakeEvent(e, EventType::kWarning, "Failed", long_message, "pod-1", now).Object();
  const Json want_involved = {{"apiVersion", api::SchemeGroupVersion().String()},
                              {"kind", "Extension"},
                              {"namespace", "ns"},
                              {"name", "hello"},
                              {"uid", "u-1"},
                              {"resourceVersion", "42"}};
  EXPECT_EQ(got["involvedObject"], want_involved);
  EXPECT_EQ(got["metadata"], (Json{{"generateName", "hello."}, {"namespace", "ns"}}));
  EXPECT_EQ(got["type"], "Warning");
  EXPECT_EQ(got["reason"], "Failed");
  EXPECT_EQ(got["message"], std::string(kEventMessageLimit - 1, 'a'));
  EXPECT_EQ(got["source"], (Json{{"component", "quillon-workload"}}));
  EXPECT_EQ(got["reportingComponent"], "quillon-workload");
  EXPECT_EQ(got["reportingInstance"], "pod-1");
  EXPECT_EQ(got["firstTimestamp"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(got["lastTimestamp"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(got["count"], 1);
  EXPECT_FALSE(got.contains("eventTime"));
  EXPECT_EQ(MakeEvent(e, EventType::kNormal, "R", "m", "", now).Object()["type"], "Normal");
  EXPECT_FALSE(
      MakeEvent(e, EventType::kNormal, "R", "m", "", now).Object().contains("reportingInstance"));
}

// An object client whose every create is refused, as a server refuses one
// without RBAC.
class RefusingClient : public testing_support::UnservedObjectClient {
 public:
  int creates = 0;
  base::Result<void> Create(kube::Object&, const kube::CreateOptions&) override {
    ++creates;
    return base::Fail(kube::ErrorFromStatus({{"kind", "Status"},
                                             {"status", "Failure"},
                                             {"reason", "Forbidden"},
                                             {"code", 403},
                                             {"message", "events is forbidden: no"}}));
  }
};

TEST(EventsTest, ARefusedEventIsADebugLineOnly) {
  RefusingClient client;
  base::FakeClock clock;
  CapturedLog log;  // at debug level
  auto recorder = NewEventRecorder(client, clock, log.logger(), "pod");
  recorder->Event(MakeExtension("ns", "hello", ""), EventType::kNormal, "Applied", "m");
  EXPECT_EQ(client.creates, 1);
  const auto lines = log.With("failed to record event");
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(lines[0]["extension"], "hello");
  EXPECT_EQ(lines[0]["reason"], "Applied");
  EXPECT_NE(lines[0]["error"].get<std::string>().find("forbidden"), std::string::npos);
}

// Records events in memory.
struct MemoryRecorder : EventRecorder {
  struct Recorded {
    EventType type;
    std::string reason, message;
  };
  std::vector<Recorded> events;
  void Event(const api::Extension&, EventType type, std::string_view reason,
             std::string_view message) override {
    events.push_back({type, std::string(reason), std::string(message)});
  }
};

TEST(EventsTest, OnePassGivesAtMostOneEventPerKind) {
  using operations::ObjectAction;
  const kube::GroupVersionKind cm{"", "v1", "ConfigMap"}, deploy{"apps", "v1", "Deployment"};
  struct Case {
    const char* name;
    std::vector<operations::ObjectReport> reports;
    bool failed;
    std::vector<std::string> want;  // "reason: message"
  } cases[] = {
      {"nothing changed",
       {{ObjectAction::kApplied, cm, "ns", "a", false},
        {ObjectAction::kManagedByStowd, cm, "ns", "s", true},
        {ObjectAction::kKept, cm, "ns", "k"},
        {ObjectAction::kAlreadyDeleted, cm, "ns", "g"}},
       false,
       {}},
      {"created and updated, counted in one event",
       {{ObjectAction::kCreated, cm, "ns", "a"},
        {ObjectAction::kCreated, deploy, "ns", "b"},
        {ObjectAction::kApplied, cm, "ns", "c", true},
        {ObjectAction::kApplied, cm, "ns", "d", false}},
       false,
       {"Applied: version 2.0.0: created 2 objects, updated 1 object"}},
      {"updated only",
       {{ObjectAction::kApplied, cm, "ns", "c", true}},
       false,
       {"Applied: version 2.0.0: updated 1 object"}},
      {"deleted, named",
       {{ObjectAction::kDeleted, deploy, "ns", "worker"}, {ObjectAction::kDeleted, cm, "ns", "x"}},
       false,
       {"Pruned: deleted 2 objects that version 2.0.0 no longer has: Deployment.apps worker, "
        "ConfigMap x"}},
      {"a refused patch of an unchanged configuration, one event per object kept",
       {{ObjectAction::kApplied, {"", "v1", "Pod"}, "ns", "web", false,
         "Pod \"web\" is invalid: spec: Forbidden: pod updates may not change fields"},
        {ObjectAction::kApplied, cm, "ns", "c", true}},
       false,
       {"Applied: version 2.0.0: updated 1 object",
        "ApplyRefused: version 2.0.0: kept Pod web as it is; its configuration has not changed, "
        "and the server refused the patch: Pod \"web\" is invalid: spec: Forbidden: pod updates "
        "may not change fields"}},
      {"a failure after a create",
       {{ObjectAction::kCreated, cm, "ns", "a"}},
       true,
       {"Applied: version 2.0.0: created 1 object",
        "DeployFailed: deploying version 2.0.0 failed: boom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassTally tally;
    auto observe = tally.Observer();
    for (const auto& r : c.reports) observe(r);
    MemoryRecorder recorder;
    RecordPass(recorder, MakeExtension("ns", "hello", "", "2.0.0"), tally,
               c.failed ? base::Result<void>(base::Fail("boom")) : base::Ok());
    std::vector<std::string> got;
    for (const auto& e : recorder.events) {
      got.push_back(e.reason + ": " + e.message);
      EXPECT_EQ(e.type, e.reason == "DeployFailed" || e.reason == "ApplyRefused"
                            ? EventType::kWarning
                            : EventType::kNormal);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace workload
