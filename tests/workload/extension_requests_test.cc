// The hold of a rejected configuration, the retry request and the suspend
// annotation, in memory: the digest that recognises a configuration, and
// what the status stage plans for an extension before its step and makes of
// the verdict after it (the whole runs against the API server are in
// tests/cmd/run_stages_test.cc).
#include "workload/extension_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "operations/keys.h"
#include "reconcile_support.h"
#include "workload/extension_handler.h"

namespace workload {
namespace {

using workload_testing::MakeExtension;

TEST(ConfigurationDigestTest, NamesWhatDecidesTheDeployment) {
  const api::Extension base = MakeExtension("ns", "app", "kind: ConfigMap\n", "2.0.0");
  const std::string digest = ConfigurationDigest(base.Spec);
  EXPECT_TRUE(digest.starts_with("sha256:")) << digest;
  // Seven characters for the prefix "sha256:" and 64 hexadecimal digits for the 32 bytes of the
  // hash.
  EXPECT_EQ(digest.size(), 7u + 64u) << digest;
  struct Case {
    const char* name;
    std::function<void(api::ExtensionSpec&)> change;
    // Whether the change must give another digest. Name and description must not, so editing them
    // leaves a rejected configuration recognisable as the same one.
    bool changes;
  } cases[] = {
      {"version", [](auto& s) { s.Version = "2.0.1"; }, true},
      {"objects", [](auto& s) { s.Objects += "data: {a: b}\n"; }, true},
      {"image registry", [](auto& s) { s.ImageRegistry = "mirror.example"; }, true},
      {"strategy type", [](auto& s) { s.DeploymentStrategy.Type = "recreate"; }, true},
      {"owner", [](auto& s) { s.DeploymentStrategy.ExtensionLifecycleOwner = "other"; }, true},
      {"processing timeout", [](auto& s) { s.DeploymentStrategy.ProcessingTimeout = 5; }, true},
      {"overlap period", [](auto& s) { s.DeploymentStrategy.RollbackMonitorPeriod = 5; }, true},
      {"name", [](auto& s) { s.Name = "renamed"; }, false},
      {"description", [](auto& s) { s.Description = "words"; }, false},
      // A member's text moved into another must not give the same text.
      {"registry moved into the version",
       [](auto& s) {
         s.Version += "mirror";
         s.ImageRegistry = "";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one change is measured against the base and not on top
    // of the earlier ones.
    api::ExtensionSpec spec = base.Spec;
    c.change(spec);
    // Comparing the inequality with the flag tests both directions: a digest that changes when it
    // should not fails as well.
    EXPECT_EQ(ConfigurationDigest(spec) != digest, c.changes);
  }
}

// Both texts hold the same values, with the keys reordered at the top level and inside the nested
// strategy. The digest is taken from the parsed spec, so the order in which a client wrote the
// keys must not matter.
TEST(ConfigurationDigestTest, StableUnderKeyOrder) {
  auto a = EncodeExtension(
      R"({"kind":"Extension","spec":{"version":"2","objects":"o","imageRegistry":"r",)"
      R"("deploymentStrategy":{"type":"t","extensionLifecycleOwner":"quillon",)"
      R"("processingTimeout":3}}})");
  auto b = EncodeExtension(
      R"({"spec":{"deploymentStrategy":{"processingTimeout":3,"extensionLifecycleOwner":"quillon",)"
      R"("type":"t"},"imageRegistry":"r","objects":"o","version":"2"},"kind":"Extension"})");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(ConfigurationDigest(a->Spec), ConfigurationDigest(b->Spec));
}

// An extension rolled back from 2.0.0 to 1.0.0 as the rollback leaves it
// (configuration annotations exchanged), whose spec a continuous-delivery
// tool has set back to the rejected 2.0.0.
api::Extension HeldExtension() {
  api::Extension restored = MakeExtension("ns", "app", "kind: ConfigMap\n", "1.0.0");
  api::Extension rejected = MakeExtension("ns", "app", "kind: Secret\n", "2.0.0");
  api::Extension e = rejected;
  // Both texts are taken from objects other than the one being annotated, so neither contains
  // these annotations itself. The previous configuration is the rejected 2.0.0 and the last
  // applied one the restored 1.0.0.
  e.SetAnnotations({{operations::kPreviousConfigurationAnnotation, rejected.ToJson().dump()},
                    {operations::kLastAppliedConfigurationAnnotation, restored.ToJson().dump()}});
  e.Status.State = api::EXTN_STATE_ROLLED_BACK;
  e.Status.Health = api::EXTN_HEALTH_HEALTHY;
  // The status speaks of 1.0.0, which is running, while the spec asks for 2.0.0. This disagreement
  // is what the plan has to settle.
  e.Status.Version = "1.0.0";
  e.Status.PreviousVersion = "2.0.0";
  // The digest is that of the very spec the extension now carries, so the two match and the hold
  // applies. A case that alters the spec's objects breaks the match.
  e.Status.Rejected = api::RejectedConfiguration{"2.0.0", ConfigurationDigest(rejected.Spec)};
  return e;
}

// Adds to the annotations already present. Setting a map with just the new key would drop the two
// stored configurations, and then there would be nothing to restore.
void Annotate(api::Extension& e, const std::string& key, const std::string& value) {
  auto annotations = e.GetAnnotations();
  annotations[key] = value;
  e.SetAnnotations(annotations);
}

TEST(PlanStatusStepTest, Table) {
  // A time well away from the default one, so that a transition time left unset cannot pass for
  // the right one below.
  const base::Time now = base::Time() + std::chrono::hours(1000);
  // What is expected of the returned plan and of the extension, which PlanStatusStep changes in
  // place. A case names the members that differ from these defaults or that it wants to stress.
  struct Want {
    bool leave = false;
    bool step = true;
    bool held = false;
    std::string specVersion = {};  // the desired version in memory after the plan
    api::ExtensionState state = api::EXTN_STATE_UNSPECIFIED;
    std::string statusVersion = {};
    bool rejected = false;
    std::string handled = {};
    bool suspended = false;
  };
  struct Case {
    const char* name;
    std::function<void(api::Extension&)> setup;
    Want want;
  } cases[] = {
      {"held: the restored spec in place",
       nullptr,
       {.held = true,
        .specVersion = "1.0.0",
        .state = api::EXTN_STATE_ROLLED_BACK,
        .statusVersion = "1.0.0",
        .rejected = true}},
      {"held, the installer's annotations: the previous one is restored",
       [](api::Extension& e) {
         // Exchanges the two texts, so that the previous configuration is now 1.0.0 and the last
         // applied one 2.0.0. The plan must still restore 1.0.0, so it cannot rely on one fixed
         // annotation to hold the good version.
         auto a = e.GetAnnotations();
         std::swap(a[operations::kPreviousConfigurationAnnotation],
                   a[operations::kLastAppliedConfigurationAnnotation]);
         e.SetAnnotations(a);
       },
       {.held = true,
        .specVersion = "1.0.0",
        .state = api::EXTN_STATE_ROLLED_BACK,
        .statusVersion = "1.0.0",
        .rejected = true}},
      {"held, nothing to restore: no step",
       [](api::Extension& e) { e.SetAnnotations({}); },
       {.step = false,
        .held = true,
        .specVersion = "2.0.0",
        .state = api::EXTN_STATE_ROLLED_BACK,
        .statusVersion = "1.0.0",
        .rejected = true}},
      {"another configuration: not held",
       [](api::Extension& e) { e.Spec.Objects += "data: {}\n"; },
       {.specVersion = "2.0.0",
        .state = api::EXTN_STATE_ROLLED_BACK,
        .statusVersion = "1.0.0",
        .rejected = true}},
      {"held, retry requested: processing as a new version",
       [](api::Extension& e) { Annotate(e, RequestedAtAnnotation(), "2026-12-18T04:00:00Z"); },
       {.step = false,
        .specVersion = "2.0.0",
        .state = api::EXTN_STATE_PROCESSING,
        .statusVersion = "2.0.0",
        .rejected = false,
        .handled = "2026-12-18T04:00:00Z"}},
      {"held, the request already handled: still held",
       [](api::Extension& e) {
         Annotate(e, RequestedAtAnnotation(), "t1");
         // The request equals the one recorded as handled, so it does not count again. Without
         // this record, a request left on the object would end the hold on every run.
         e.Status.LastHandledRequestedAt = "t1";
       },
       {.held = true,
        .specVersion = "1.0.0",
        .state = api::EXTN_STATE_ROLLED_BACK,
        .statusVersion = "1.0.0",
        .rejected = true,
        .handled = "t1"}},
      {"failed installation, retry requested: judged anew as an installation",
       [](api::Extension& e) {
         // Replaces the held extension by one without a rejection. The retry empties the status
         // version, which makes it an installation, whereas the retry of the held extension above
         // takes over the version 2.0.0.
         e = MakeExtension("ns", "app", "kind: ConfigMap\n", "1.0.0");
         e.Status.State = api::EXTN_STATE_FAILED;
         e.Status.Version = "1.0.0";
         Annotate(e, RequestedAtAnnotation(), "t2");
       },
       {.step = false,
        .specVersion = "1.0.0",
        .state = api::EXTN_STATE_PROCESSING,
        .statusVersion = "",
        .rejected = false,
        .handled = "t2"}},
      {"processed, request: only recorded",
       [](api::Extension& e) {
         e = MakeExtension("ns", "app", "kind: ConfigMap\n", "1.0.0");
         // Nothing has failed, so there is nothing to retry: state and version stay and the step
         // runs. The request is still recorded as handled.
         e.Status.State = api::EXTN_STATE_PROCESSED;
         e.Status.Version = "1.0.0";
         Annotate(e, RequestedAtAnnotation(), "t3");
       },
       {.specVersion = "1.0.0",
        .state = api::EXTN_STATE_PROCESSED,
        .statusVersion = "1.0.0",
        .rejected = false,
        .handled = "t3"}},
      {"suspended: left alone, a pending request too",
       [](api::Extension& e) {
         // Suspension comes before the request. The handled value stays empty, so t4 is still
         // pending once the extension is resumed.
         Annotate(e, ReconcileAnnotation(), "disabled");
         Annotate(e, RequestedAtAnnotation(), "t4");
       },
       {.leave = true,
        .step = false,
        .specVersion = "2.0.0",
        .state = api::EXTN_STATE_ROLLED_BACK,
        .statusVersion = "1.0.0",
        .rejected = true,
        .suspended = true}},
      {"another value of the annotation does not suspend",
       [](api::Extension& e) { Annotate(e, ReconcileAnnotation(), "Disabled"); },
       {.held = true,
        .specVersion = "1.0.0",
        .state = api::EXTN_STATE_ROLLED_BACK,
        .statusVersion = "1.0.0",
        .rejected = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::Extension e = HeldExtension();
    if (c.setup) c.setup(e);
    // Works on the extension itself, so the checks below cover both the returned plan and the
    // changed spec and status.
    const StatusPlan plan = PlanStatusStep(e, now);
    EXPECT_EQ(plan.leave, c.want.leave);
    EXPECT_EQ(plan.step, c.want.step);
    EXPECT_EQ(plan.held, c.want.held);
    EXPECT_EQ(e.Spec.Version, c.want.specVersion);
    EXPECT_EQ(e.Status.State, c.want.state);
    EXPECT_EQ(e.Status.Version, c.want.statusVersion);
    EXPECT_EQ(e.Status.Rejected.has_value(), c.want.rejected);
    EXPECT_EQ(e.Status.LastHandledRequestedAt, c.want.handled);
    // The condition must be present exactly when the case is suspended; a null pointer is the
    // expected answer for the others.
    const api::StandardCondition* s = api::FindCondition(e.Status.Conditions, "Suspended");
    EXPECT_EQ(s != nullptr, c.want.suspended);
    if (s != nullptr) {
      EXPECT_EQ(s->Status, "True");
      EXPECT_EQ(s->LastTransitionTime, now);
    }
    // The deploy stage decides alike: nothing while suspended, the restored
    // spec while held.
    api::Extension deployed = HeldExtension();
    // Set up afresh, because the plan has already changed the first extension, and the deploy
    // stage must reach its decision from the same starting point.
    if (c.setup) c.setup(deployed);
    workload_testing::CapturedLog log;
    const bool deploys = PrepareDeploy(deployed, log.logger());
    // Nothing is deployed while suspended, or when held with nothing to restore. A missing step
    // alone does not prevent it: a retry has step false and held false, which gives !false &&
    // (false || true), so it deploys.
    EXPECT_EQ(deploys, !c.want.leave && (c.want.step || !c.want.held));
    if (deploys && c.want.held) {
      EXPECT_EQ(deployed.Spec.Version, "1.0.0");
    }
  }
}

TEST(PlanStatusStepTest, ResumingRemovesTheSuspendedCondition) {
  api::Extension e = HeldExtension();
  Annotate(e, ReconcileAnnotation(), "disabled");
  PlanStatusStep(e, base::Time());
  // Makes sure that the condition was there at all; otherwise the last check would pass without
  // anything having been removed.
  ASSERT_NE(api::FindCondition(e.Status.Conditions, "Suspended"), nullptr);
  // The annotation stays on the object with an empty value, which is enough to resume.
  Annotate(e, ReconcileAnnotation(), "");
  PlanStatusStep(e, base::Time());
  EXPECT_EQ(api::FindCondition(e.Status.Conditions, "Suspended"), nullptr);
}

// Keeps each event as one line of text, such as "Warning RejectedVersionHeld: ...", so that a test
// can compare type and reason together. The object concerned is not kept.
struct MemoryEvents : EventRecorder {
  void Event(const kube::Object&, EventType type, std::string_view reason,
             std::string_view message) override {
    events.push_back((type == EventType::kWarning ? "Warning " : "Normal ") + std::string(reason) +
                     ": " + std::string(message));
  }
  std::vector<std::string> events;
};

TEST(AfterStatusStepTest, HeldVerdictAndTheEndOfTheHold) {
  {
    SCOPED_TRACE("held");
    api::Extension e = HeldExtension();
    const StatusPlan plan = PlanStatusStep(e, base::Time());
    Verdict v = Judge(e, {});
    MemoryEvents events;
    // The order matters: the plan is made first, the verdict is judged on the extension as the
    // plan left it, and this call then adjusts the verdict. The state passed in is the one from
    // before the step.
    AfterStatusStep(e, plan, api::EXTN_STATE_ROLLED_BACK, v, &events);
    EXPECT_EQ(v.reason, "RejectedVersionHeld");
    EXPECT_EQ(v.ready, "False");
    EXPECT_TRUE(v.stalled && !v.reconciling);
    EXPECT_NE(v.message.find("version 2.0.0 was rolled back and is held"), std::string::npos);
    EXPECT_NE(v.message.find("stays on version 1.0.0"), std::string::npos) << v.message;
    // Exactly one event for the run, with the same reason as the verdict.
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_TRUE(events.events[0].starts_with("Warning RejectedVersionHeld: ")) << events.events[0];
  }
  {
    SCOPED_TRACE("a failed deploy of the restored version says so");
    api::Extension e = HeldExtension();
    const StatusPlan plan = PlanStatusStep(e, base::Time());
    Verdict v = Judge(e, {});
    // Stands in for a deploy that failed. The plan is still a held one, but the more specific
    // reason must not be overwritten by that of the hold. The null recorder shows that events are
    // optional.
    v.reason = "DeployFailed";
    AfterStatusStep(e, plan, api::EXTN_STATE_ROLLED_BACK, v, nullptr);
    EXPECT_EQ(v.reason, "DeployFailed");
  }
  {
    SCOPED_TRACE("another configuration enters processing: the hold is gone");
    api::Extension e = HeldExtension();
    // The version is part of the digest, so 3.0.0 no longer matches the rejected configuration.
    // The plan alone leaves the rejection in the status, as the table above shows; it goes once
    // the extension has moved from rolled back to processing.
    e.Spec.Version = "3.0.0";
    const StatusPlan plan = PlanStatusStep(e, base::Time());
    e.Status.State = api::EXTN_STATE_PROCESSING;  // the terminal step's move
    Verdict v = Judge(e, {});
    AfterStatusStep(e, plan, api::EXTN_STATE_ROLLED_BACK, v, nullptr);
    EXPECT_FALSE(e.Status.Rejected.has_value());
    EXPECT_EQ(v.reason, "Processing");
  }
}

}  // namespace
}  // namespace workload
