// The standard conditions derived from state and health, the form of the
// events on extensions, and what the recorder does with a refused event
// (the conditions and events of whole steps against a real API server are
// tested in reconcilers_test.cc).
#include <gtest/gtest.h>

#include <algorithm>

#include "api/register.h"
#include "json/json.h"
#include "kube/errors.h"
#include "reconcile_support.h"
#include "testing/unserved_object_client.h"
#include "workload/events.h"
#include "workload/extension_conditions.h"
#include "workload/extension_handler.h"
#include "workload/extension_status_handler.h"

namespace workload {
namespace {

using workload_testing::CapturedLog;
using workload_testing::MakeExtension;
using Json = nlohmann::json;

// Gives "absent" for a type that has no condition, so a missing condition fails a comparison with
// "True" or "False" instead of dereferencing null.
std::string StatusOf(const api::Extension& e, std::string_view type) {
  const api::StandardCondition* c = api::FindCondition(e.Status.Conditions, type);
  return c ? c->Status : "absent";
}

// The verdict on every (state, health, deploy outcome): exactly one of
// Ready, Reconciling and Stalled is True, Progressing follows Reconciling,
// and Ready is never True for a generation that was not deployed.
TEST(StandardConditionsTest, ExactlyOneOfReadyReconcilingStalledForEveryRow) {
  using namespace api;
  // Marks a state whose verdict does not depend on health. Such a row is run with all three health
  // values, so the test also shows that health changes nothing there.
  constexpr int kAny = -1;
  // The verdict of the state and health at a deployed generation.
  struct StateRow {
    // The last row casts 12, a number the other rows have no state for: it must come out as
    // stalled, with the number in the reason ("State12").
    ExtensionState state;
    int health;  // an ExtensionHealth, or kAny
    // The status wanted for Ready, used when the deploy row has no reason of its own. With "False"
    // here and reconciling false, Stalled is the one left to be True, as for "Unhealthy" or
    // "Failed".
    const char* ready;
    bool reconciling;
    const char* reason;
  } state_rows[] = {
      {EXTN_STATE_UNSPECIFIED, kAny, "Unknown", true, "Unspecified"},
      {EXTN_STATE_PROCESSING, kAny, "Unknown", true, "Processing"},
      {EXTN_STATE_PROCESSED, EXTN_HEALTH_HEALTHY, "True", false, "Processed"},
      {EXTN_STATE_PROCESSED, EXTN_HEALTH_UNKNOWN, "Unknown", true, "HealthUnknown"},
      {EXTN_STATE_PROCESSED, EXTN_HEALTH_UNHEALTHY, "False", false, "Unhealthy"},
      {EXTN_STATE_ROLLING_BACK, kAny, "False", true, "RollingBack"},
      {EXTN_STATE_ROLLED_BACK, kAny, "False", false, "RolledBack"},
      {EXTN_STATE_FAILED, kAny, "False", false, "Failed"},
      {EXTN_STATE_PENDING, kAny, "False", false, "Pending"},
      {EXTN_STATE_OUT_OF_SYNC, kAny, "False", false, "OutOfSync"},
      {static_cast<ExtensionState>(12), kAny, "False", false, "State12"},
  };
  // What this run's extension stage did, and what earlier runs left; the
  // extension is at generation 7 and its status said 5 before the step
  // (unless the row says otherwise).
  using Kind = DeployOutcome::Kind;
  // A row with a reason overrides the state row: Ready must be "False", and Reconciling comes from
  // this row. With a null reason the deploy has nothing to object to, and the state row decides
  // alone.
  struct DeployRow {
    const char* name;
    // An empty outcome stands for a run that did not reach the extension. The last member tells a
    // passing failure from a lasting one: "conflict" with true wants Reconciling True, "boom" with
    // false wants it False and so Stalled True.
    DeployOutcome deploy;
    const char* reason;  // nullptr: the state row's
    bool reconciling;    // when reason is set
    // The observed generation wanted afterwards, in the status and in each condition. It moves to
    // 7 for a failed deploy too, so an observed generation equal to the listed one does not by
    // itself mean deployed; an unreached extension keeps the value from before.
    int64_t observed;
    // The default 5 is behind generation 7, so a run that does not reach the extension gives
    // "NotDeployed". A row that sets 7 says an earlier run already dealt with the current
    // generation.
    int64_t observed_before = 5;
    // A failure kept from an earlier run. It counts while it concerns the current generation: one
    // of generation 7 gives "DeployFailed" even though 7 was observed, one of generation 5 gives
    // plain "NotDeployed", and a deploy of 7 in this run overrides it.
    std::optional<DeployFailure> remembered = std::nullopt;
  } deploy_rows[] = {
      {"deployed", {Kind::kDeployed, 7, "", false}, nullptr, false, 7},
      {"failed", {Kind::kFailed, 7, "boom", false}, "DeployFailed", false, 7},
      {"failed, passing", {Kind::kFailed, 7, "conflict", true}, "DeployFailed", true, 7},
      {"deployed an older generation", {Kind::kDeployed, 6, "", false}, "NotDeployed", true, 6},
      {"not reached", {}, "NotDeployed", true, 5},
      {"not reached, an earlier run deployed it", {}, nullptr, false, 7, 7},
      // A failed deploy of the generation as it stands, remembered: the runs
      // that do not reach the extension never take it for deployed.
      {"not reached after a failed deploy",
       {},
       "DeployFailed",
       false,
       7,
       7,
       DeployFailure{7, "boom", false}},
      {"not reached after a passing failure",
       {},
       "DeployFailed",
       true,
       7,
       7,
       DeployFailure{7, "conflict", true}},
      {"not reached, the failure was of an older generation",
       {},
       "NotDeployed",
       true,
       5,
       5,
       DeployFailure{5, "boom", false}},
      {"deployed after a failure",
       {Kind::kDeployed, 7, "", false},
       nullptr,
       false,
       7,
       7,
       DeployFailure{7, "boom", false}},
  };
  // A fixed time lets the transition times be compared exactly. Each extension below is new to
  // SetStandardConditions, so all its conditions must carry this time.
  const base::Time now = base::Time(std::chrono::seconds(1700000000));
  for (const DeployRow& d : deploy_rows) {
    for (const StateRow& r : state_rows) {
      for (int health : {EXTN_HEALTH_UNKNOWN, EXTN_HEALTH_HEALTHY, EXTN_HEALTH_UNHEALTHY}) {
        // A row with a health of its own runs once, a kAny row three times: 3 + 8 * 3 = 27
        // combinations for each deploy row.
        if (r.health != kAny && r.health != health) continue;
        SCOPED_TRACE(std::string(d.name) + " " + r.reason + " health " + std::to_string(health));
        api::Extension e = MakeExtension("ns", "e", "", "2.0.0");
        // Must agree with the 7 handed to Judge below as the generation listed in this run.
        e.MutableMetadataJson()["generation"] = 7;
        e.Status.State = r.state;
        e.Status.Health = static_cast<ExtensionHealth>(health);
        e.Status.Version = "2.0.0";
        e.Status.ObservedGeneration = d.observed_before;
        // The facts are, in order, this run's outcome, the listed generation, the generation
        // observed before the step and the remembered failure. Judge only decides; the status is
        // checked after SetStandardConditions has written the verdict.
        const Verdict v = Judge(e, {d.deploy, 7, d.observed_before, d.remembered});
        SetStandardConditions(e, v, now);
        // Ready, Reconciling, Stalled and Progressing, each once. As an ASSERT this ends the whole
        // test at the first wrong row, so the checks below can count on a complete set.
        ASSERT_EQ(e.Status.Conditions.size(), 4u);
        // Each comparison adds 0 or 1. For a deployed, processed and unhealthy extension Ready and
        // Reconciling are "False", so the sum reaches 1 only if Stalled is "True".
        const int trues = (StatusOf(e, kConditionReady) == "True") +
                          (StatusOf(e, kConditionReconciling) == "True") +
                          (StatusOf(e, kConditionStalled) == "True");
        EXPECT_EQ(trues, 1);
        EXPECT_EQ(StatusOf(e, kConditionProgressing), StatusOf(e, kConditionReconciling));
        const bool reconciling = d.reason ? d.reconciling : r.reconciling;
        EXPECT_EQ(StatusOf(e, kConditionReconciling), reconciling ? "True" : "False");
        // A deploy problem makes Ready "False" even where the state alone would give "Unknown" or
        // "True": a processed and healthy extension whose new generation failed to deploy is not
        // ready.
        EXPECT_EQ(StatusOf(e, kConditionReady), d.reason ? "False" : r.ready);
        for (const api::StandardCondition& c : e.Status.Conditions) {
          // All four conditions share the reason of the one verdict, whatever their status.
          EXPECT_EQ(c.Reason, d.reason ? d.reason : r.reason);
          EXPECT_FALSE(c.Message.empty());
          EXPECT_EQ(c.ObservedGeneration, d.observed);
          EXPECT_EQ(c.LastTransitionTime, now);
        }
        EXPECT_EQ(e.Status.ObservedGeneration, d.observed);
      }
    }
  }
}

// A failed deploy is remembered in the status until a deploy of that
// generation or a later one succeeds; until then the generation is not
// wholly deployed, whether or not the run reaches the extension. Each row
// starts from the opposite of its outcome where it has one.
TEST(StandardConditionsTest, AFailedDeployIsRememberedUntilADeployOfItSucceeds) {
  using Kind = DeployOutcome::Kind;
  const api::DeployFailure at7{7, "boom", false};
  struct Case {
    const char* name;
    DeployOutcome deploy;
    int64_t observed_before;
    std::optional<api::DeployFailure> before;
    // Empty when no record may be left. A failure of 8 replaces the one of 7, a deploy of 7 or 8
    // clears it, and a deploy of 6 leaves it, since that says nothing about generation 7.
    std::optional<int64_t> remembered_after;  // the generation kept, if any
    bool wholly_deployed;
  } cases[] = {
      {"failed", {Kind::kFailed, 7, "boom", false}, 6, std::nullopt, 7, false},
      {"failed again, later generation", {Kind::kFailed, 8, "bang", false}, 7, at7, 8, false},
      {"not reached", {}, 7, at7, 7, false},
      {"not reached, nothing failed", {}, 7, std::nullopt, std::nullopt, true},
      {"not reached, not deployed yet", {}, 6, std::nullopt, std::nullopt, false},
      {"deployed that generation", {Kind::kDeployed, 7, "", false}, 7, at7, std::nullopt, true},
      {"deployed a later one", {Kind::kDeployed, 8, "", false}, 7, at7, std::nullopt, true},
      {"deployed an older one", {Kind::kDeployed, 6, "", false}, 7, at7, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The listed generation is 7, or 8 in the rows whose outcome concerns 8, so that no outcome is
    // ahead of what the run has listed. The explicit type is needed because the literal 7 is an
    // int.
    const int64_t listed = std::max<int64_t>(7, c.deploy.generation);
    StepFacts facts{c.deploy, listed, c.observed_before, c.before};
    // Judged from the facts before the step, not from the updated record: in "deployed that
    // generation" the facts still carry the failure of 7, and this run's success must outweigh it.
    EXPECT_EQ(WhollyDeployed(facts), c.wholly_deployed);
    api::ExtensionStatus status;
    status.DeployFailure = c.before;
    RememberDeploy(status, c.deploy);
    // Stops here on a mismatch, since the lines below dereference the record.
    ASSERT_EQ(status.DeployFailure.has_value(), c.remembered_after.has_value());
    if (c.remembered_after) {
      EXPECT_EQ(status.DeployFailure->Generation, *c.remembered_after);
      // Only a failure of this run brings a new message. In the other rows that keep a record the
      // outcome's error is empty, while the record still holds the older "boom".
      if (c.deploy.kind == Kind::kFailed) {
        EXPECT_EQ(status.DeployFailure->Message, c.deploy.error);
      }
    }
  }
  // The record round-trips with members it does not model.
  api::Extension e = MakeExtension("ns", "e", "");
  ASSERT_TRUE(
      e.FromJson(Json{{"apiVersion", api::SchemeGroupVersion().String()},
                      {"kind", "Extension"},
                      {"status",
                       {{"deployFailure", {{"generation", 3}, {"message", "m"}, {"extra", 1}}}}}})
          .has_value());
  ASSERT_TRUE(e.Status.DeployFailure.has_value());
  EXPECT_EQ(e.Status.DeployFailure->Generation, 3);
  EXPECT_EQ(e.ToJson()["status"]["deployFailure"]["extra"], 1);
  // Clearing the record must drop the whole key from the JSON; the preserved "extra" member may
  // not bring it back.
  e.Status.DeployFailure.reset();
  EXPECT_FALSE(e.ToJson()["status"].contains("deployFailure"));
}

// The messages say what is true: which version a rollback rejected and
// which it restored, that a failed version is live and healthy but needs a
// new version, and the deploy error.
TEST(StandardConditionsTest, MessagesNameTheVersions) {
  using namespace api;
  // The configuration that was rolled back. Its JSON goes into the annotation of the "rolled back
  // twice" row, where both status versions read 1.1.0 and 1.2.0 can be learned from nowhere else.
  api::Extension rejected = MakeExtension("ns", "e", "", "1.2.0");
  rejected.Spec.Version = "1.2.0";
  struct Case {
    const char* name;
    ExtensionState state;
    ExtensionHealth health;
    // The version and previous version in the status. They swap roles in a rollback: 1.2.0 with
    // previous 1.1.0 while rolling back, then 1.1.0 with previous 1.2.0 once it is done.
    std::string version, previous, annotation;  // annotation: previous-configuration
    DeployOutcome deploy;
    std::string want;
  } cases[] = {
      {"rolling back, in the rollback's own step",
       EXTN_STATE_ROLLING_BACK,
       EXTN_HEALTH_UNHEALTHY,
       "1.2.0",
       "1.1.0",
       "",
       {DeployOutcome::Kind::kDeployed, 3, "", false},
       "version 1.2.0 was unhealthy; rolling back to version 1.1.0"},
      {"rolled back",
       EXTN_STATE_ROLLED_BACK,
       EXTN_HEALTH_HEALTHY,
       "1.1.0",
       "1.2.0",
       "",
       {DeployOutcome::Kind::kDeployed, 3, "", false},
       "version 1.2.0 was unhealthy and was rolled back to version 1.1.0, which is healthy; apply "
       "a new version to move on"},
      {"rolled back twice: the versions no longer tell, the annotation does",
       EXTN_STATE_ROLLED_BACK,
       EXTN_HEALTH_HEALTHY,
       "1.1.0",
       "1.1.0",
       json::Marshal(rejected.ToJson()),
       {DeployOutcome::Kind::kDeployed, 3, "", false},
       "version 1.2.0 was unhealthy and was rolled back to version 1.1.0, which is healthy; apply "
       "a new version to move on"},
      {"failed, healthy now",
       EXTN_STATE_FAILED,
       EXTN_HEALTH_HEALTHY,
       "1.1.0",
       "",
       "",
       {DeployOutcome::Kind::kDeployed, 3, "", false},
       "version 1.1.0 was judged unhealthy and stays failed, although its workloads are healthy "
       "now; apply a new version to move on"},
      {"deploy failed",
       EXTN_STATE_PROCESSED,
       EXTN_HEALTH_HEALTHY,
       "1.0.0",
       "",
       "",
       {DeployOutcome::Kind::kFailed, 3, "render: no .Nope", false},
       "deploying version 1.1.0 failed: render: no .Nope"},
      {"not deployed",
       EXTN_STATE_PROCESSED,
       EXTN_HEALTH_HEALTHY,
       "1.0.0",
       "",
       "",
       {},
       "generation 3 (version 1.1.0) is not deployed yet; the next run deploys it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same 1.1.0 in each row, while the last two rows have 1.0.0 in the status. Their messages
    // must therefore name the version to be deployed, not the one the status records.
    api::Extension e = MakeExtension("ns", "e", "", "1.1.0");
    // Generation 3 against an observed 2: a row with a deploy of 3 gets the message of its state,
    // and the row with an empty outcome is told that generation 3 is still to come.
    e.MutableMetadataJson()["generation"] = 3;
    e.Status.State = c.state;
    e.Status.Health = c.health;
    e.Status.Version = c.version;
    e.Status.PreviousVersion = c.previous;
    e.Status.ObservedGeneration = 2;
    // Without the annotation the message has to find the rejected version in the previous version
    // of the status, as the first "rolled back" row checks.
    if (!c.annotation.empty())
      e.SetAnnotations({{PreviousConfigurationAnnotation(), c.annotation}});
    EXPECT_EQ(Judge(e, {c.deploy, 3, 2}).message, c.want);
  }
}

// Three steps a minute apart. From processing to processed and healthy, Ready goes from "Unknown"
// to "True" and Progressing from "True" to "False", so both move to t1. Stalled is "False"
// throughout and keeps t0. The third step changes no status, so nothing moves to t2.
TEST(StandardConditionsTest, TransitionTimeMovesOnlyWithTheStatusAndOthersConditionsStay) {
  const base::Time t0 = base::Time(std::chrono::seconds(1700000000));
  const base::Time t1 = t0 + std::chrono::minutes(1);
  const base::Time t2 = t1 + std::chrono::minutes(1);
  api::Extension e = MakeExtension("ns", "e", "", "2.0.0");
  api::StandardCondition foreign;
  foreign.Type = "Audited";
  foreign.Status = "True";
  // The JSON the condition came from, with a member the struct has no field for; it has to survive
  // both the updates and the round trip.
  foreign.original = {{"type", "Audited"}, {"status", "True"}, {"auditor", "x"}};
  e.Status.Conditions = {foreign};
  // The outcome, the listed generation and the observed one are all 0, so the extension counts as
  // deployed and the verdicts rest on state and health alone.
  const StepFacts deployed{{DeployOutcome::Kind::kDeployed, 0, "", false}, 0, 0};
  e.Status.State = api::EXTN_STATE_PROCESSING;
  SetStandardConditions(e, Judge(e, deployed), t0);
  e.Status.State = api::EXTN_STATE_PROCESSED;
  e.Status.Health = api::EXTN_HEALTH_HEALTHY;
  SetStandardConditions(e, Judge(e, deployed), t1);
  SetStandardConditions(e, Judge(e, deployed), t2);  // nothing changed
  const auto at = [&](std::string_view type) {
    return api::FindCondition(e.Status.Conditions, type)->LastTransitionTime;
  };
  EXPECT_EQ(at(kConditionReady), t1);
  EXPECT_EQ(at(kConditionProgressing), t1);
  EXPECT_EQ(at(kConditionStalled), t0);
  // The foreign condition and the four standard ones: the second and third step update theirs in
  // place rather than append, and the foreign one keeps its position and content.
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
  // With the two-byte character the message is one byte over the limit. Cutting at exactly the
  // limit would leave half a character and invalid UTF-8, so the whole character has to go, which
  // leaves limit - 1 bytes.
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
  // The expected name is computed from the uncut message, so shortening the text for the event
  // must not alter its name.
  EXPECT_EQ(got["metadata"],
            (Json{{"name", EventName(e, EventType::kWarning, "Failed", long_message)},
                  {"namespace", "ns"}}));
  EXPECT_EQ(got["type"], "Warning");
  EXPECT_EQ(got["reason"], "Failed");
  EXPECT_EQ(got["message"], std::string(kEventMessageLimit - 1, 'a'));
  EXPECT_EQ(got["source"], (Json{{"component", "quillon-workload"}}));
  EXPECT_EQ(got["reportingComponent"], "quillon-workload");
  EXPECT_EQ(got["reportingInstance"], "pod-1");
  // 1700000000 seconds after the epoch, written in UTC with whole seconds. First and last time are
  // equal because a new event has a count of 1.
  EXPECT_EQ(got["firstTimestamp"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(got["lastTimestamp"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(got["count"], 1);
  EXPECT_FALSE(got.contains("eventTime"));
  EXPECT_EQ(MakeEvent(e, EventType::kNormal, "R", "m", "", now).Object()["type"], "Normal");
  // An empty instance leaves the key out rather than writing an empty string.
  EXPECT_FALSE(
      MakeEvent(e, EventType::kNormal, "R", "m", "", now).Object().contains("reportingInstance"));
}

// An object client whose every create is refused, as a server refuses one
// without RBAC.
class RefusingClient : public testing_support::UnservedObjectClient {
 public:
  // Counts the attempts, which shows that a refusal does not keep the recorder from trying the
  // next event.
  int creates = 0;
  base::Result<void> Create(kube::Object&, const kube::CreateOptions&) override {
    ++creates;
    // Built from a Status object, unlike the plain text failure of the base class, so the recorder
    // gets an error with the reason and code of a real refusal.
    return base::Fail(kube::ErrorFromStatus({{"kind", "Status"},
                                             {"status", "Failure"},
                                             {"reason", "Forbidden"},
                                             {"code", 403},
                                             {"message", "events is forbidden: no"}}));
  }
};

// A refused write is said once per recorder (one per run) as a warning,
// then at debug level, and fails nothing.
TEST(EventsTest, ARefusedEventIsAWarningOncePerRun) {
  // Client, clock and log are declared before the recorder that is given them, so they outlive it.
  RefusingClient client;
  base::FakeClock clock;
  CapturedLog log;  // at debug level
  auto recorder = NewEventRecorder(client, clock, log.logger(), "pod");
  recorder->Event(MakeExtension("ns", "hello", ""), EventType::kNormal, "Applied", "m");
  // Another extension and a warning type this time: the log level drops to debug because the
  // recorder has already warned, not because the same event came again.
  recorder->Event(MakeExtension("ns", "other", ""), EventType::kWarning, "DeployFailed", "m");
  EXPECT_EQ(client.creates, 2);
  const auto lines = log.With("failed to record event");
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  EXPECT_EQ(lines[0]["level"], "warning");
  EXPECT_EQ(lines[0]["extension"], "hello");
  EXPECT_EQ(lines[0]["reason"], "Applied");
  EXPECT_NE(lines[0]["error"].get<std::string>().find("forbidden"), std::string::npos);
  EXPECT_EQ(lines[1]["level"], "debug");
  EXPECT_EQ(lines[1]["extension"], "other");
}

// The name of an event depends on the extension's uid, the type, the
// reason and the message, and on nothing else (not the time, not the run).
TEST(EventsTest, TheSameEventHasTheSameNameInEveryRun) {
  api::Extension e = MakeExtension("ns", "hello", "", "2.0.0");
  e.MutableMetadataJson()["uid"] = "u-1";
  api::Extension other_uid = e;
  other_uid.MutableMetadataJson()["uid"] = "u-2";
  const std::string name = EventName(e, EventType::kWarning, "DeployFailed", "m");
  EXPECT_TRUE(name.starts_with("hello.")) << name;
  // The object's name, a dot and 16 characters that stand for the uid, type, reason and message.
  EXPECT_EQ(name.size(), std::string("hello.").size() + 16);
  // Another pod and a much later time, as in a later run, must still give the same name.
  EXPECT_EQ(MakeEvent(e, EventType::kWarning, "DeployFailed", "m", "pod-2",
                      base::Time(std::chrono::seconds(1800000000)))
                .GetName(),
            name);
  EXPECT_NE(EventName(e, EventType::kNormal, "DeployFailed", "m"), name);
  // "Deploy" with "Failedm" joins to the same text as "DeployFailed" with "m". The names must
  // differ all the same, so the boundary between reason and message has to count.
  EXPECT_NE(EventName(e, EventType::kWarning, "Deploy", "Failedm"), name);
  EXPECT_NE(EventName(e, EventType::kWarning, "DeployFailed", "n"), name);
  EXPECT_NE(EventName(other_uid, EventType::kWarning, "DeployFailed", "m"), name);
  api::Extension long_name = e;
  long_name.SetName(std::string(250, 'a'));
  // Kubernetes allows 253 characters in such a name. 250 + 1 + 16 would be 267, so the extension's
  // part has to be shortened while the distinguishing end fits.
  EXPECT_LE(EventName(long_name, EventType::kNormal, "R", "m").size(), 253u);
}

// Records events in memory.
struct MemoryRecorder : EventRecorder {
  struct Recorded {
    EventType type;
    std::string reason, message;
  };
  std::vector<Recorded> events;
  void Event(const kube::Object&, EventType type, std::string_view reason,
             std::string_view message) override {
    // Copies both texts, because the views need not outlive the call.
    events.push_back({type, std::string(reason), std::string(message)});
  }
};

TEST(EventsTest, OnePassGivesAtMostOneEventPerKind) {
  using operations::ObjectAction;
  // One kind in the core group and one in a named group: the messages show the first as "ConfigMap
  // a" and the second with its group, "Deployment.apps b".
  const kube::GroupVersionKind cm{"", "v1", "ConfigMap"}, deploy{"apps", "v1", "Deployment"};
  struct Case {
    const char* name;
    // For an applied object the flag after the name says whether it changed: true counts as
    // updated, false is left out of the message. A text after the flag is the server's refusal,
    // which gives an event of its own.
    std::vector<operations::ObjectReport> reports;
    bool failed;
    // In the order of recording, with an empty list for a pass that may record nothing. At most
    // three objects are named here: five updates give three names "and 2 more".
    std::vector<std::string> want;  // "reason: message"
  } cases[] = {
      {"nothing changed",
       {{ObjectAction::kApplied, cm, "ns", "a", false},
        {ObjectAction::kManagedByStowd, cm, "ns", "s", true},
        {ObjectAction::kKept, cm, "ns", "k"},
        {ObjectAction::kAlreadyDeleted, cm, "ns", "g"}},
       false,
       {}},
      {"created and updated, named in one event",
       {{ObjectAction::kCreated, cm, "ns", "a"},
        {ObjectAction::kCreated, deploy, "ns", "b"},
        {ObjectAction::kApplied, cm, "ns", "c", true},
        {ObjectAction::kApplied, cm, "ns", "d", false}},
       false,
       {"Applied: version 2.0.0: created 2 objects (ConfigMap a, Deployment.apps b), updated 1 "
        "object (ConfigMap c)"}},
      {"updated only, a few named and the rest counted",
       {{ObjectAction::kApplied, cm, "ns", "c1", true},
        {ObjectAction::kApplied, cm, "ns", "c2", true},
        {ObjectAction::kApplied, cm, "ns", "c3", true},
        {ObjectAction::kApplied, cm, "ns", "c4", true},
        {ObjectAction::kApplied, cm, "ns", "c5", true}},
       false,
       {"Applied: version 2.0.0: updated 5 objects (ConfigMap c1, ConfigMap c2, ConfigMap c3 and 2 "
        "more)"}},
      {"deleted, named",
       {{ObjectAction::kDeleted, deploy, "ns", "worker"}, {ObjectAction::kDeleted, cm, "ns", "x"}},
       false,
       {"Pruned: deleted 2 objects that version 2.0.0 no longer has: Deployment.apps worker, "
        "ConfigMap x"}},
      {"a refused patch of an unchanged configuration, one event per object kept",
       {{ObjectAction::kApplied,
         {"", "v1", "Pod"},
         "ns",
         "web",
         false,
         "Pod \"web\" is invalid: spec: Forbidden: pod updates may not change fields"},
        {ObjectAction::kApplied, cm, "ns", "c", true}},
       false,
       {"Applied: version 2.0.0: updated 1 object (ConfigMap c)",
        "ApplyRefused: version 2.0.0: kept Pod web as it is; its configuration has not changed, "
        "and the server refused the patch: Pod \"web\" is invalid: spec: Forbidden: pod updates "
        "may not change fields"}},
      {"a failure after a create",
       {{ObjectAction::kCreated, cm, "ns", "a"}},
       true,
       {"Applied: version 2.0.0: created 1 object (ConfigMap a)",
        "DeployFailed: deploying version 2.0.0 failed: boom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tally for each case, since it gathers the reports of one pass.
    PassTally tally;
    auto observe = tally.Observer();
    // All reports go in before RecordPass turns the tally into events. The messages name objects
    // in the order reported.
    for (const auto& r : c.reports) observe(r);
    MemoryRecorder recorder;
    // A failed pass still reports what it did before failing: the last case wants "Applied" for
    // the created object and then "DeployFailed".
    RecordPass(recorder, MakeExtension("ns", "hello", "", "2.0.0"), tally,
               c.failed ? base::Result<void>(base::Fail("boom")) : base::Ok());
    std::vector<std::string> got;
    for (const auto& e : recorder.events) {
      got.push_back(e.reason + ": " + e.message);
      // The type follows from the reason: the two failure reasons are warnings, the others normal
      // events.
      EXPECT_EQ(e.type, e.reason == "DeployFailed" || e.reason == "ApplyRefused"
                            ? EventType::kWarning
                            : EventType::kNormal);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace workload
