// The extension handler (with a fake update operator) and the status state
// machine against the local control plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "cluster_fixture.h"
#include "json/json.h"
#include "kube/errors.h"
#include "testing/cluster_objects.h"
#include "workload/events.h"
#include "workload/extension_handler.h"
#include "workload/extension_status_handler.h"

namespace workload {
namespace {

using testing_support::DeploymentBody;
using testing_support::Health;
using testing_support::RawRequest;
using testing_support::SettleDeployment;
using workload_testing::DeploymentYaml;
using workload_testing::MakeExtension;

// Records which extensions it was built for, with how many options, and
// fails the Process of the ones named in `failing`.
struct OperatorLog {
  // Filled by Process before it looks at `failing`, so an extension whose pass fails is in the
  // list as well: with d failing, a run over a and d leaves {"a", "d"}.
  std::vector<std::string> processed;
  // One entry per call of the factory, pushed when the operator is built and not when it runs.
  std::vector<size_t> option_counts;
  // Consulted at the time of Process, so a test can change it between two passes of the same
  // handler.
  std::set<std::string> failing;
};

// Holds the log by reference and the name by value: the log has to outlive the operator, the
// extension it was built for does not.
class FakeOperator : public operations::UpdateOperator {
 public:
  FakeOperator(OperatorLog& log, std::string name) : log_(log), name_(std::move(name)) {}
  base::Result<void> Process() override {
    log_.processed.push_back(name_);
    if (log_.failing.contains(name_)) return base::Fail("boom " + name_);
    return base::Ok();
  }
  // Forwards to Process, so a rollback lands in `processed` and obeys `failing` exactly like a
  // deploy. A test that must tell the two apart needs a separate list in the log.
  base::Result<void> Rollback() override { return Process(); }

 private:
  OperatorLog& log_;
  std::string name_;
};

// The returned function captures `log` by reference and is kept by the handler, so a test has to
// declare its OperatorLog before the handler and keep it alive until the last Reconcile.
UpdateOperatorFactory FakeFactory(OperatorLog& log) {
  return [&log](api::Extension& e, client::K8SClient&, kube::Scheme&, const logging::Logger&,
                const std::vector<operations::OperatorOpt>& opts) {
    log.option_counts.push_back(opts.size());
    return std::make_unique<FakeOperator>(log, e.GetName());
  };
}

using ExtensionHandlerTest = workload_testing::ReconcileClusterTest;

// The events recorded on the extension `name` in namespace `ns`, ordered by
// their time stamp (the fake clock's) and then by reason.
std::vector<nlohmann::json> EventsOn(const std::string& ns, const std::string& name) {
  // The selector's own equals signs are written %3D because they stand inside a query value; the
  // comma between the two requirements means that both must hold. Without the kind, an event on
  // another sort of object with the same name would be returned too.
  const auto r = RawRequest(
      "GET", "/api/v1/namespaces/" + ns +
                 "/events?fieldSelector=involvedObject.kind%3DExtension,involvedObject.name%3D" +
                 name);
  // EXPECT and not ASSERT: a fatal gtest assertion returns void and does not compile in a function
  // that returns a vector.
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<nlohmann::json> out;
  // `value` hands back a copy of the items, which the loop keeps alive, while the parsed document
  // is a temporary that is gone before the first pass. Looping over a reference into that document
  // would dangle.
  for (const auto& e :
       nlohmann::json::parse(r.body, nullptr, false).value("items", nlohmann::json::array())) {
    out.push_back(e);
  }
  // Time stamps are compared as strings, which for the API's fixed-width UTC format is the order
  // of time. Events of one pass share a time stamp, since the fake clock stands still until a test
  // advances it; the reason then decides, so "Applied" comes before "Pruned".
  std::sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return std::tuple(a.value("firstTimestamp", ""), a.value("reason", "")) <
           std::tuple(b.value("firstTimestamp", ""), b.value("reason", ""));
  });
  return out;
}

// "Type Reason: message" of each event.
std::vector<std::string> Described(const std::vector<nlohmann::json>& events) {
  // Keeps the order of its input, so expectations written against it rely on the sorting done in
  // EventsOn. A field that an event lacks shows as an empty string.
  std::vector<std::string> out;
  for (const auto& e : events) {
    out.push_back(e.value("type", "") + " " + e.value("reason", "") + ": " +
                  e.value("message", ""));
  }
  return out;
}

// A handler set-up that records events through the real recorder, at the
// fixture's fake clock.
class EventedTest : public workload_testing::ReconcileClusterTest {
 protected:
  // The base set-up has to come first: the recorder is built on the fixture's client, which is
  // dereferenced here.
  void SetUp() override {
    ReconcileClusterTest::SetUp();
    recorder_ = NewEventRecorder(k8s_->CachingClient(), clock_, log_.logger(), "test-pod");
  }
  // The provider receives plain pointers to members of the fixture. They stay valid for handlers
  // made inside a test body, which are destroyed before the fixture; a handler that outlived the
  // test would be left with dangling ones.
  ReconcileProvider EventedProvider() {
    ReconcileProvider p = Provider();
    p.Recorder = recorder_.get();
    p.Clock = &clock_;
    p.Deployed = &deployed_;
    return p;
  }
  std::unique_ptr<EventRecorder> recorder_;
  // What the extension stage did, as the status stage gets to see it. The status tests fill it by
  // hand in place of a real deploy; it lasts for the whole test, so outcomes of several extensions
  // and steps gather in it.
  DeployOutcomes deployed_;
};

using ExtensionStageEventsTest = EventedTest;

// Passes of the real update operator: one event for what a pass created or
// updated, one for what it deleted, one for a failure, none for a pass that
// changed nothing.
TEST_F(ExtensionStageEventsTest, OneEventPerPassThatChangedSomething) {
  const std::string v1_objects =
      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a}\ndata: {v: \"1\"}\n---\n"
      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: b}\n";
  // The extension as created is kept, because its JSON later serves as the previous configuration
  // of version 2.
  const api::Extension v1 = Create(MakeExtension(ns(), "app", v1_objects, "1.0.0"));
  auto handler = NewExtensionHandler(EventedProvider());
  ASSERT_TRUE(handler.has_value());
  ASSERT_TRUE((*handler)->Reconcile().has_value()) << log_.Text();
  EXPECT_EQ(Described(EventsOn(ns(), "app")),
            (std::vector<std::string>{
                "Normal Applied: version 1.0.0: created 2 objects (ConfigMap a, ConfigMap b)"}));

  // Moving the clock before a pass gives whatever the pass records a later time stamp, so that
  // EventsOn returns the events in the order of the passes.
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE((*handler)->Reconcile().has_value()) << log_.Text();
  EXPECT_EQ(EventsOn(ns(), "app").size(), 1u) << "an unchanged pass recorded an event";

  // Version 2 changes a and drops b.
  api::Extension v2 = Read("app");
  v2.Spec.Version = "2.0.0";
  v2.Spec.Objects = "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a}\ndata: {v: \"2\"}\n";
  // Stores version 1, with ConfigMap b among its objects, as the previous configuration. The
  // objects text of version 2 no longer mentions b, and the pass below is expected to delete it
  // from the cluster.
  v2.SetAnnotations({{PreviousConfigurationAnnotation(), json::Marshal(v1.ToJson())}});
  ASSERT_TRUE(k8s_->CachingClient().Update(v2).has_value());
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE((*handler)->Reconcile().has_value()) << log_.Text();
  auto events = EventsOn(ns(), "app");
  ASSERT_EQ(events.size(), 3u);
  // events[0] is still the one of the first pass. The other two come from a single pass and share
  // its time stamp, so their order here is that of their reasons.
  EXPECT_EQ(Described({events[1], events[2]}),
            (std::vector<std::string>{
                "Normal Applied: version 2.0.0: updated 1 object (ConfigMap a)",
                "Normal Pruned: deleted 1 object that version 2.0.0 no longer has: ConfigMap b"}));
  // The spec update changed the extension but not its uid, so the events recorded before and after
  // it must refer to the same object.
  for (const auto& e : events) {
    EXPECT_EQ(e["involvedObject"]["uid"], Read("app").GetUID());
    EXPECT_EQ(e["involvedObject"]["kind"], "Extension");
    EXPECT_EQ(e["source"]["component"], "quillon-workload");
    EXPECT_EQ(e["reportingInstance"], "test-pod");
  }

  // A failing pass: a Warning with the error.
  Create(MakeExtension(ns(), "bad", "kind: {{ .Nope }}\n"));
  clock_.Advance(std::chrono::minutes(1));
  // This pass goes over "app" again before it comes to "bad". "app" is unchanged and adds nothing,
  // hence its three events further down; "bad" fails because its template uses a value that does
  // not exist.
  ASSERT_FALSE((*handler)->Reconcile().has_value());
  const auto bad = Described(EventsOn(ns(), "bad"));
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].starts_with("Warning DeployFailed: deploying version 1.0.0 failed: "))
      << bad[0];
  EXPECT_EQ(EventsOn(ns(), "app").size(), 3u);
  // Looks for the recorder's own failure line, which tells an event that was lost on its way to
  // the server from one that was never recorded.
  EXPECT_TRUE(log_.With("failed to record event").empty()) << log_.Text();
}

using EventAggregationTest = EventedTest;

// The same event in three runs (a recorder each, as each run is a new pod)
// is one Event object with count 3 and the first and last time stamps; a
// different message is an object of its own; an object that holds the name
// of an event but records something else is left alone.
TEST_F(EventAggregationTest, TheSameEventAcrossRunsIsOneObjectWithItsCount) {
  Create(MakeExtension(ns(), "app", ""));
  const api::Extension app = Read("app");
  const std::string failed = "deploying version 1.0.0 failed: boom";
  const base::Time t0 = clock_.Now();
  // Runs 0, 1 and 2 record the same failure at t0, t0+1min and t0+2min; run 1 adds "other" once.
  // Expected from this are one object with count 3 and one with count 1.
  for (int run = 0; run < 3; ++run) {
    // A new recorder per run starts with no memory of earlier ones, so a count above 1 can come
    // only from the Event object stored in the cluster.
    auto recorder = NewEventRecorder(k8s_->CachingClient(), clock_, log_.logger(),
                                     "pod-" + std::to_string(run));
    recorder->Event(app, EventType::kWarning, kReasonDeployFailed, failed);
    if (run == 1) recorder->Event(app, EventType::kWarning, kReasonDeployFailed, "other");
    clock_.Advance(std::chrono::minutes(1));
  }
  // Time of the last repeat. The clock itself already stands at t0+3min, because the loop advances
  // it once more after its final run; clock_.Now() would be a minute too late here.
  const base::Time t2 = t0 + std::chrono::minutes(2);
  // An object under the name of a fourth message, recording another reason.
  const std::string taken = EventName(app, EventType::kNormal, kReasonApplied, "taken");
  kube::Json squatter =
      MakeEvent(app, EventType::kNormal, "Other", "someone else's", "x", t0).Object();
  // Replaces the name that MakeEvent gave the object. Its reason and message stay different from
  // those the name belongs to, which is how the recorder can find out that it is not a repeat.
  squatter["metadata"]["name"] = taken;
  ASSERT_EQ(RawRequest("POST", "/api/v1/namespaces/" + ns() + "/events", squatter.dump()).status,
            201);
  // Finds its name occupied. The event must neither raise the count of the foreign object nor be
  // dropped, so it has to end up under some other name.
  NewEventRecorder(k8s_->CachingClient(), clock_, log_.logger(), "pod-3")
      ->Event(app, EventType::kNormal, kReasonApplied, "taken");

  // Indexed by message, since a repeated event must not appear twice. emplace reports false for a
  // message that is already present, which is the case of two objects that should have been one.
  std::map<std::string, nlohmann::json> by_message;
  for (const auto& e : EventsOn(ns(), "app")) {
    EXPECT_TRUE(by_message.emplace(e.value("message", ""), e).second)
        << "two objects for " << e.value("message", "");
  }
  // Six recordings in sum (three of the failure, "other", the foreign object and "taken") come
  // down to four messages and so to four objects.
  ASSERT_EQ(by_message.size(), 4u);
  const nlohmann::json& repeated = by_message[failed];
  EXPECT_EQ(repeated["metadata"]["name"],
            EventName(app, EventType::kWarning, kReasonDeployFailed, failed));
  EXPECT_EQ(repeated["count"], 3);
  EXPECT_EQ(repeated["firstTimestamp"], kube::FormatTime(t0));
  EXPECT_EQ(repeated["lastTimestamp"], kube::FormatTime(t2));
  EXPECT_EQ(by_message["other"]["count"], 1);
  EXPECT_EQ(by_message["someone else's"]["metadata"]["name"], taken);
  EXPECT_EQ(by_message["someone else's"]["count"], 1);
  EXPECT_EQ(by_message["taken"]["count"], 1);
  EXPECT_NE(by_message["taken"]["metadata"]["name"], taken);
  EXPECT_TRUE(log_.With("failed to record event").empty()) << log_.Text();
}

// Ownership is an exact match: "quillon" is processed, "Quillon" and "corva" are passed over, and
// an empty owner counts as owned, which is why "keelson" is in the second list. The names sort in
// the order of the table, so the list order is known.
TEST_F(ExtensionHandlerTest, OwnedExtensionsInListOrderUntilTheFirstFailure) {
  struct Spec {
    std::string name, owner;
  } specs[] = {{"a", "quillon"}, {"b", "corva"},   {"c", "Quillon"},
               {"d", "quillon"}, {"e", "quillon"}, {"keelson", ""}};
  for (const Spec& s : specs) {
    api::Extension e = MakeExtension(ns(), s.name, "");
    e.Spec.DeploymentStrategy.ExtensionLifecycleOwner = s.owner;
    Create(e);
  }
  OperatorLog ops;
  ops.failing = {"d"};
  auto handler = NewExtensionHandler(Provider(), FakeFactory(ops));
  ASSERT_TRUE(handler.has_value()) << handler.error().Message();
  auto failed = (*handler)->Reconcile();
  ASSERT_FALSE(failed.has_value());
  // The returned error names the extension in front of the operator's message, while the log line
  // checked below keeps the bare message and has the name in a field of its own.
  EXPECT_EQ(failed.error().Message(), "failed to reconcile for extension d: boom d");
  // d is present because the fake notes a name before it fails; e and keelson are absent because
  // the pass ended there.
  EXPECT_EQ(ops.processed, (std::vector<std::string>{"a", "d"}));
  const auto logged = log_.With("failed processing extension");
  ASSERT_EQ(logged.size(), 1u) << log_.Text();
  EXPECT_EQ(logged[0]["extension"], "d");
  EXPECT_EQ(logged[0]["error"], "boom d");
  EXPECT_EQ(logged[0]["level"], "error");

  // Assigned in place, since the handler's factory refers to this very object. That empties
  // `failing` too, so d succeeds now. The new pass begins again at a and does not resume at the
  // extension that failed.
  ops = {};
  ASSERT_TRUE((*handler)->Reconcile().has_value());
  EXPECT_EQ(ops.processed, (std::vector<std::string>{"a", "d", "e", "keelson"}));
}

TEST_F(ExtensionHandlerTest, PullSecretOptionOnlyWithCredentials) {
  Create(MakeExtension(ns(), "a", ""));
  // A secret without registry credentials, and one with them.
  ASSERT_EQ(RawRequest("POST", "/api/v1/namespaces/" + ns() + "/secrets",
                       R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"empty"}})")
                .status,
            201);
  // Unlike "empty", this secret has a .dockerconfigjson entry in its data; that is the difference
  // the option count has to follow.
  ASSERT_EQ(RawRequest("POST", "/api/v1/namespaces/" + ns() + "/secrets",
                       R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"pull"},)"
                       R"("data":{".dockerconfigjson":"e30="}})")
                .status,
            201);
  // The options: the own namespace and the pass's listed ownership records,
  // and the pull secret only with credentials.
  struct Case {
    const char* secret;  // nullptr: no configuration at all
    size_t options;
  } cases[] = {{nullptr, 2}, {"empty", 2}, {"pull", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret ? c.secret : "none");
    ReconcileProvider provider = Provider();
    // Without a name in the table the provider stays as the fixture makes it, which covers a
    // set-up that never asked for a pull secret.
    if (c.secret) {
      auto secret = std::make_shared<ImagePullSecretConfig>();
      secret->Namespace = ns();
      secret->Name = c.secret;
      auto pull = GetImagePullConfig(k8s_->CachingClient(), secret);
      // Must succeed for "empty" as well: a secret that exists but holds no credentials is not an
      // error, it merely adds no option.
      ASSERT_TRUE(pull.has_value()) << pull.error().Message();
      provider.ImagePullCfg = *pull;
    }
    OperatorLog ops;
    auto handler = NewExtensionHandler(provider, FakeFactory(ops));
    ASSERT_TRUE(handler.has_value());
    ASSERT_TRUE((*handler)->Reconcile().has_value());
    // The namespace holds the single extension "a" and the log is new for each case, so exactly
    // one count is expected.
    EXPECT_EQ(ops.option_counts, (std::vector<size_t>{c.options}));
  }
}

TEST_F(ExtensionHandlerTest, UnknownNamespace) {
  OperatorLog ops;
  auto handler = NewExtensionHandler(Provider(), FakeFactory(ops));
  ASSERT_TRUE(handler.has_value());
  // Taken away after the first handler was built. That handler then fails in Reconcile, which
  // shows that the namespace is looked up again on a pass; the one built below fails at
  // construction, with a message of its own.
  env_.Set("POD_NAMESPACE", std::nullopt);
  auto listed = (*handler)->Reconcile();
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(
      listed.error().Message().starts_with("failed to get namespace of quillon cron job: "));
  auto none = NewExtensionHandler(Provider(), FakeFactory(ops));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Message().starts_with("identify KESTREL namespace: "));
}

// A namespace's extensions are listed a page at a time; together the pages
// hold every extension once, in the server's order, as one list would.
TEST_F(ExtensionHandlerTest, ListsPageByPageAsOneList) {
  for (const char* name : {"e", "a", "c", "b", "d"}) Create(MakeExtension(ns(), name, ""));
  // The limit is far above the five extensions, so this list comes in one page and serves as the
  // reference for the paged ones.
  auto whole = listOwnNamespaceExtensions(k8s_->CachingClient(), 1000);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  // With five extensions, 1 gives five pages, 2 gives pages of two, two and one, and 5 fills a
  // single page exactly, the boundary at which a loop might ask for one page too many or stop too
  // early.
  for (int64_t page : {1, 2, 5}) {
    SCOPED_TRACE(page);
    auto paged = listOwnNamespaceExtensions(k8s_->CachingClient(), page);
    ASSERT_TRUE(paged.has_value()) << paged.error().Message();
    std::vector<std::string> names;
    for (const api::Extension& e : paged->items) names.push_back(e.GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // A leftover continue token would tell a caller that the merged list is incomplete, so it has
    // to be cleared once the last page is in.
    EXPECT_TRUE(paged->GetListMeta().continue_.empty());
    EXPECT_EQ(paged->GetGVK().kind, whole->GetGVK().kind);
  }
}

// ---- The status state machine ----

class StatusMachineTest : public EventedTest {
 protected:
  void SetUp() override {
    EventedTest::SetUp();
    // Deployments stamped with the desired version of every case: one healthy,
    // one unhealthy, one still coming up.
    const std::pair<const char*, Health> deployments[] = {
        {"healthy", Health::kHealthy}, {"sick", Health::kUnhealthy}, {"pending", Health::kPending}};
    // The Deployments are created outside any extension pass, since the status steps only read
    // them. Their stamp of 2.0.0 has to equal the spec version of the extensions that name them,
    // otherwise a step ends in the version mismatch error that FailedStepsWriteNothing provokes.
    for (const auto& [name, health] : deployments) {
      const auto r = RawRequest("POST", "/apis/apps/v1/namespaces/" + ns() + "/deployments",
                                DeploymentBody(ns(), name, health, "2.0.0").dump());
      ASSERT_EQ(r.status, 201) << r.body;
      ASSERT_TRUE(SettleDeployment(ns(), name, health)) << name;
    }
  }

  // A status step after a deploy of the extension as it stands.
  base::Result<void> Step(const std::string& name) {
    // No recorder is set here, so the handler has to work without one. It is built anew for each
    // step, as in a new run: whatever one step passes on to the next goes through the cluster or
    // `deployed_`.
    ReconcileProvider provider = Provider();
    provider.Deployed = &deployed_;
    extensionStatusHandler handler(provider);
    api::Extension e = Read(name);
    // Noted on the copy just read, so the generation deployed is the one that the step sees. Left
    // out, Ready would come out as False NotDeployed, as in the "not-reached" case further down.
    deployed_.Deployed(e);
    return handler.reconcileExtension(e);
  }
  // The same with events recorded, at the fake clock.
  base::Result<void> EventedStep(const std::string& name) {
    extensionStatusHandler handler(EventedProvider());
    api::Extension e = Read(name);
    deployed_.Deployed(e);
    return handler.reconcileExtension(e);
  }
};

// "Status Reason" of each standard condition, and its transition time.
struct Conditions {
  std::map<std::string, std::string> state;
  // Optional because a condition can lack a transition time; comparing it with a time then fails
  // the expectation instead of reading a value that is not there.
  std::map<std::string, std::optional<base::Time>> since;
};
// Also checks that the conditions and the status were observed at the current generation. It
// therefore suits extensions whose present spec was deployed; after a rollback of the spec, or a
// change between the stages, those checks would fail.
Conditions ConditionsOf(const api::Extension& e) {
  Conditions out;
  for (const api::StandardCondition& c : e.Status.Conditions) {
    out.state[c.Type] = c.Status + " " + c.Reason;
    out.since[c.Type] = c.LastTransitionTime;
    EXPECT_EQ(c.ObservedGeneration, e.GetGeneration()) << c.Type;
  }
  EXPECT_EQ(e.Status.ObservedGeneration, e.GetGeneration());
  return out;
}

// Each status write carries the standard conditions, whose transition time
// moves only with their status; each change of state or health is an
// event, and so is a failed step.
TEST_F(StatusMachineTest, ConditionsAndEventsFollowEachStep) {
  Create(MakeExtension(ns(), "life", DeploymentYaml("healthy"), "2.0.0"));
  const base::Time t0 = clock_.Now();
  ASSERT_TRUE(EventedStep("life").has_value()) << log_.Text();
  Conditions c = ConditionsOf(Read("life"));
  EXPECT_EQ(c.state, (std::map<std::string, std::string>{{"Ready", "Unknown Processing"},
                                                         {"Progressing", "True Processing"},
                                                         {"Reconciling", "True Processing"},
                                                         {"Stalled", "False Processing"}}));
  // These are the first conditions the extension ever had, so all of them begin at the time of
  // this step.
  for (const auto& [type, since] : c.since) EXPECT_EQ(since, t0) << type;

  clock_.Advance(std::chrono::minutes(1));
  const base::Time t1 = clock_.Now();
  // The conditions travel in the status write: the step reads the
  // Deployment, writes the status and records its one event, nothing more.
  auto* facade = dynamic_cast<client::k8sClient*>(k8s_.get());
  ASSERT_NE(facade, nullptr);
  {
    // The body of EventedStep written out, so that the counter can be sampled after the Read;
    // inside the helper that Read would be counted with the step.
    extensionStatusHandler handler(EventedProvider());
    api::Extension e = Read("life");
    deployed_.Deployed(e);
    const uint64_t sent = facade->typedClient().transport()->Stats().requests;
    ASSERT_TRUE(handler.reconcileExtension(e).has_value()) << log_.Text();
    EXPECT_EQ(facade->typedClient().transport()->Stats().requests - sent, 3u);
  }
  c = ConditionsOf(Read("life"));
  EXPECT_EQ(c.state, (std::map<std::string, std::string>{{"Ready", "True Processed"},
                                                         {"Progressing", "False Processed"},
                                                         {"Reconciling", "False Processed"},
                                                         {"Stalled", "False Processed"}}));
  // Ready went from Unknown to True and Progressing from True to False, so both move to t1.
  // Stalled was False before and after; its reason alone changed from Processing to Processed, and
  // it keeps t0.
  EXPECT_EQ(c.since["Ready"], t1);
  EXPECT_EQ(c.since["Progressing"], t1);
  EXPECT_EQ(c.since["Stalled"], t0);

  // Nothing changes: no event, no transition.
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(EventedStep("life").has_value()) << log_.Text();
  // Compares with the times of the step before, so a condition that was merely rewritten at the
  // later clock would show up here.
  EXPECT_EQ(ConditionsOf(Read("life")).since, c.since);
  EXPECT_EQ(Described(EventsOn(ns(), "life")),
            (std::vector<std::string>{
                "Normal Processing: Unspecified to Processing: version 2.0.0 is deployed; "
                "waiting for its workloads to become healthy",
                "Normal Processed: Processing to Processed: version 2.0.0 is deployed and "
                "healthy"}));

  // A first installation that is unhealthy fails: a Warning, and Stalled.
  api::Extension sick = MakeExtension(ns(), "sick", DeploymentYaml("sick"), "2.0.0");
  // The status version is left empty, which is what makes this a first installation with nothing
  // to go back to. With a version such as 1.0.0 the same state and health start a rollback, as in
  // UnhealthyUpdateRollsTheSpecBack.
  sick.Status.State = api::EXTN_STATE_PROCESSING;
  Create(sick);
  ASSERT_TRUE(EventedStep("sick").has_value()) << log_.Text();
  EXPECT_EQ(ConditionsOf(Read("sick")).state["Stalled"], "True Failed");
  EXPECT_EQ(Described(EventsOn(ns(), "sick")),
            (std::vector<std::string>{
                "Warning Failed: Processing to Failed: version 2.0.0 was judged unhealthy; apply a "
                "new version to move on"}));

  // A health change without a change of state.
  api::Extension turned = MakeExtension(ns(), "turned", DeploymentYaml("sick"), "2.0.0");
  // State, health and version say that 2.0.0 was already processed and healthy, while its
  // Deployment is the unhealthy one. The state has to stay Processed, so health is the one thing
  // left to report.
  turned.Status.State = api::EXTN_STATE_PROCESSED;
  turned.Status.Health = api::EXTN_HEALTH_HEALTHY;
  turned.Status.Version = "2.0.0";
  Create(turned);
  ASSERT_TRUE(EventedStep("turned").has_value()) << log_.Text();
  EXPECT_EQ(ConditionsOf(Read("turned")).state["Ready"], "False Unhealthy");
  EXPECT_EQ(Described(EventsOn(ns(), "turned")),
            (std::vector<std::string>{
                "Warning Unhealthy: still Processed: version 2.0.0 is deployed and unhealthy"}));

  // A step that fails writes no status, and says why in a Warning.
  api::Extension gone = MakeExtension(ns(), "gone", DeploymentYaml("gone"), "2.0.0");
  // No Deployment called "gone" is made in SetUp, so the read of it fails in the middle of the
  // step.
  gone.Status.State = api::EXTN_STATE_PROCESSING;
  Create(gone);
  ASSERT_FALSE(EventedStep("gone").has_value());
  EXPECT_TRUE(Read("gone").Status.Conditions.empty());
  const auto failed = Described(EventsOn(ns(), "gone"));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(
      failed[0].starts_with("Warning StatusFailed: the status step failed: determine "
                            "extension condition: reading deployment gone"))
      << failed[0];
  EXPECT_TRUE(log_.With("failed to record event").empty()) << log_.Text();
}

// Compared by content, not by address. A row with it gets a lone ConfigMap as its objects and so
// has no workload whose health could be judged.
constexpr const char* kNone = "none";

// One step as a table row: `state` and `version` are the status before it, the want_ fields the
// status after it. The name is also the extension's, so it has to be unique in the table and valid
// as a Kubernetes object name.
struct Row {
  const char* name;
  api::ExtensionState state;
  std::string version;
  const char* deployment;  // which Deployment the objects name, or kNone
  std::string mark;        // image-not-found annotation value; "" for none
  api::ExtensionState want_state;
  api::ExtensionHealth want_health;
  std::string want_version;
  std::string want_previous;
};

TEST_F(StatusMachineTest, OneStepPerRun) {
  using namespace api;
  // Each extension asks for spec version 2.0.0. The previous version changes where a non-empty
  // status version gives way to 2.0.0: "processed-new-version" goes from 1.0.0 with "old" to 2.0.0
  // with 1.0.0, while "processing-healthy-first" fills an empty version and keeps "old". The mark
  // counts when it is exactly "true"; "True" is ignored. "processed-new-version-marked" shows the
  // mark holding back a new version: the state turns out of sync and the version stays 1.0.0.
  const Row rows[] = {
      {"new", EXTN_STATE_UNSPECIFIED, "", "healthy", "", EXTN_STATE_PROCESSING, EXTN_HEALTH_UNKNOWN,
       "", "old"},
      {"new-with-version", EXTN_STATE_UNSPECIFIED, "0.5.0", "healthy", "", EXTN_STATE_PROCESSING,
       EXTN_HEALTH_UNKNOWN, "", "old"},
      {"new-image-not-found", EXTN_STATE_UNSPECIFIED, "", "healthy", "true", EXTN_STATE_OUT_OF_SYNC,
       EXTN_HEALTH_UNKNOWN, "", "old"},
      {"new-mark-in-other-case", EXTN_STATE_UNSPECIFIED, "", "healthy", "True",
       EXTN_STATE_PROCESSING, EXTN_HEALTH_UNKNOWN, "", "old"},
      // No workload at all: healthy once wholly deployed.
      {"processing-no-workload", EXTN_STATE_PROCESSING, "", kNone, "", EXTN_STATE_PROCESSED,
       EXTN_HEALTH_HEALTHY, "2.0.0", "old"},
      {"processing-pending-first", EXTN_STATE_PROCESSING, "", "pending", "", EXTN_STATE_PROCESSING,
       EXTN_HEALTH_UNKNOWN, "", "old"},
      {"processing-healthy-first", EXTN_STATE_PROCESSING, "", "healthy", "", EXTN_STATE_PROCESSED,
       EXTN_HEALTH_HEALTHY, "2.0.0", "old"},
      {"processing-sick-first", EXTN_STATE_PROCESSING, "", "sick", "", EXTN_STATE_FAILED,
       EXTN_HEALTH_UNHEALTHY, "2.0.0", "old"},
      {"processing-healthy-update", EXTN_STATE_PROCESSING, "2.0.0", "healthy", "",
       EXTN_STATE_PROCESSED, EXTN_HEALTH_HEALTHY, "2.0.0", "old"},
      {"rolling-back-healthy", EXTN_STATE_ROLLING_BACK, "1.0.0", "healthy", "",
       EXTN_STATE_ROLLED_BACK, EXTN_HEALTH_HEALTHY, "2.0.0", "1.0.0"},
      {"rolling-back-sick", EXTN_STATE_ROLLING_BACK, "1.0.0", "sick", "", EXTN_STATE_FAILED,
       EXTN_HEALTH_UNHEALTHY, "2.0.0", "1.0.0"},
      {"rolling-back-unknown", EXTN_STATE_ROLLING_BACK, "1.0.0", "pending", "",
       EXTN_STATE_ROLLING_BACK, EXTN_HEALTH_UNKNOWN, "2.0.0", "1.0.0"},
      {"rolling-back-no-workload", EXTN_STATE_ROLLING_BACK, "1.0.0", kNone, "",
       EXTN_STATE_ROLLED_BACK, EXTN_HEALTH_HEALTHY, "2.0.0", "1.0.0"},
      {"out-of-sync-marked", EXTN_STATE_OUT_OF_SYNC, "2.0.0", "sick", "true",
       EXTN_STATE_OUT_OF_SYNC, EXTN_HEALTH_UNHEALTHY, "2.0.0", "old"},
      {"out-of-sync-marked-new", EXTN_STATE_OUT_OF_SYNC, "", "sick", "true", EXTN_STATE_OUT_OF_SYNC,
       EXTN_HEALTH_HEALTHY, "", "old"},
      {"out-of-sync-unmarked", EXTN_STATE_OUT_OF_SYNC, "1.0.0", "sick", "", EXTN_STATE_PROCESSING,
       EXTN_HEALTH_UNKNOWN, "2.0.0", "1.0.0"},
      {"failed-same-version-healthy", EXTN_STATE_FAILED, "2.0.0", "healthy", "", EXTN_STATE_FAILED,
       EXTN_HEALTH_HEALTHY, "2.0.0", "old"},
      {"processed-same-version-sick", EXTN_STATE_PROCESSED, "2.0.0", "sick", "",
       EXTN_STATE_PROCESSED, EXTN_HEALTH_UNHEALTHY, "2.0.0", "old"},
      {"processed-new-version", EXTN_STATE_PROCESSED, "1.0.0", "healthy", "", EXTN_STATE_PROCESSING,
       EXTN_HEALTH_UNKNOWN, "2.0.0", "1.0.0"},
      {"processed-new-version-marked", EXTN_STATE_PROCESSED, "1.0.0", "healthy", "true",
       EXTN_STATE_OUT_OF_SYNC, EXTN_HEALTH_HEALTHY, "1.0.0", "old"},
      {"pending-code-6", EXTN_STATE_PENDING, "1.0.0", "healthy", "", EXTN_STATE_PROCESSING,
       EXTN_HEALTH_UNKNOWN, "2.0.0", "1.0.0"},
      {"code-12", static_cast<ExtensionState>(12), "2.0.0", "healthy", "",
       static_cast<ExtensionState>(12), EXTN_HEALTH_HEALTHY, "2.0.0", "old"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    api::Extension e = MakeExtension(ns(), r.name,
                                     std::string(r.deployment) == kNone
                                         ? "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\n"
                                         : DeploymentYaml(r.deployment),
                                     "2.0.0");
    e.Status.State = r.state;
    e.Status.Version = r.version;
    // A value that is no version in the table, so a field that the step left alone can be told
    // from one it wrote.
    e.Status.PreviousVersion = "old";
    // Health before the step: the opposite of most outcomes.
    e.Status.Health = EXTN_HEALTH_HEALTHY;
    // An empty mark means that the annotation is absent, not that it is present with an empty
    // value.
    if (!r.mark.empty()) e.SetAnnotations({{ImageNotFoundAnnotation(), r.mark}});
    Create(e);
    auto stepped = Step(r.name);
    ASSERT_TRUE(stepped.has_value()) << stepped.error().Message();
    const api::Extension after = Read(r.name);
    EXPECT_EQ(after.Status.State, r.want_state);
    EXPECT_EQ(after.Status.Health, r.want_health);
    EXPECT_EQ(after.Status.Version, r.want_version);
    EXPECT_EQ(after.Status.PreviousVersion, r.want_previous);
    // No row carries a previous configuration, so no step here has a spec to restore; the desired
    // version must come through untouched.
    EXPECT_EQ(after.Spec.Version, "2.0.0");
  }
  // The unspecified state says why it empties a version.
  const auto cleared = log_.With(
      "Status Extension Version should be empty when Extension state is UNSPECIFIED. Updating "
      "to version in spec to be empty: 2.0.0");
  // "new-with-version" is the one row that is unspecified and yet has a status version, 0.5.0, so
  // a single line is expected although other rows are unspecified too.
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0]["extension"], "new-with-version");
  // Every step ends with the status write.
  const auto updated = log_.With("Updated extension status");
  // One line per row, in the order of the table, rows that keep their state included.
  ASSERT_EQ(updated.size(), std::size(rows));
  EXPECT_EQ(updated[0]["extension"], "new");
  EXPECT_EQ(updated[0]["namespace"], ns());
  // The state is logged as a number; this row ends in Processing, which is 3.
  EXPECT_EQ(updated[0]["state"], 3);
}

// The conditions follow what this run's extension stage did: Ready only
// at a generation it deployed, the deploy error when it failed, and the
// observed generation never one it did not work on. Each extension is
// processed with a healthy Deployment, so the state alone would say Ready.
TEST_F(StatusMachineTest, ReadyOnlyAtAGenerationTheExtensionStageDeployed) {
  struct Case {
    const char* name;
    // What the extension stage does, before the desired version changes (or not).
    enum { kDeployed, kFailed, kNotReached } stage;
    // Decides whether the spec is edited between the recorded deploy and the status step, so that
    // the deploy outcome belongs to an older generation than the one being judged.
    bool spec_changes_after_the_stage;
    const char* want;      // "Ready-status Reason Stalled-status"
    int64_t observed_lag;  // generation - observedGeneration
  } cases[] = {
      {"deployed", Case::kDeployed, false, "True Processed False", 0},
      {"failed", Case::kFailed, false, "False DeployFailed True", 0},
      {"not-reached", Case::kNotReached, false, "False NotDeployed False", 1},
      {"changed-between-stages", Case::kDeployed, true, "False NotDeployed False", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::Extension e = MakeExtension(ns(), c.name, DeploymentYaml("healthy"), "2.0.0");
    e.Status.State = api::EXTN_STATE_PROCESSED;
    e.Status.Health = api::EXTN_HEALTH_HEALTHY;
    e.Status.Version = "2.0.0";
    Create(e);
    api::Extension listed = Read(c.name);
    // The outcome is recorded on the copy read before a possible change of the spec, hence at the
    // old generation. With kNotReached neither call is made and `deployed_` holds nothing about
    // the extension.
    if (c.stage == Case::kDeployed) deployed_.Deployed(listed);
    if (c.stage == Case::kFailed) deployed_.Failed(listed, base::Error("render: boom"));
    if (c.spec_changes_after_the_stage) {
      // An edit of the description raises the generation but leaves version, objects and health
      // alone. The state therefore still says Processed, and the generation is the only sign that
      // the present spec was not deployed.
      listed.Spec.Description = "changed";
      ASSERT_TRUE(k8s_->CachingClient().Update(listed).has_value());
    }
    extensionStatusHandler handler(EventedProvider());
    // Read again after the change, so the step sees the new generation and its status write is not
    // refused as a write of an old copy.
    api::Extension step = Read(c.name);
    ASSERT_TRUE(handler.reconcileExtension(step).has_value()) << log_.Text();
    const api::Extension after = Read(c.name);
    const api::StandardCondition* ready = api::FindCondition(after.Status.Conditions, "Ready");
    const api::StandardCondition* stalled = api::FindCondition(after.Status.Conditions, "Stalled");
    ASSERT_TRUE(ready && stalled);
    EXPECT_EQ(ready->Status + " " + ready->Reason + " " + stalled->Status, c.want);
    // In "not-reached" a new object at generation 1 was never observed: 1 - 0 = 1. In
    // "changed-between-stages" the edit leads to generation 2 while the deploy was at 1: 2 - 1 =
    // 1. A deploy that failed still counts as worked on, so its lag is 0.
    EXPECT_EQ(after.GetGeneration() - after.Status.ObservedGeneration, c.observed_lag);
    EXPECT_EQ(ready->ObservedGeneration, after.Status.ObservedGeneration);
    if (c.stage == Case::kFailed) {
      EXPECT_EQ(ready->Message, "deploying version 2.0.0 failed: render: boom");
    }
  }
}

// The resource definition declares the conditions a list keyed by type, as
// the server keeps it: conditions of distinct types are taken, one without
// a type is refused. (The 1.20 server takes two conditions of one type;
// that is not asserted here.)
TEST_F(StatusMachineTest, ConditionsAreAListKeyedByType) {
  const auto crd = nlohmann::json::parse(
      RawRequest("GET", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/extensions." +
                            api::SchemeGroupVersion().group)
          .body,
      nullptr, false);
  // Parsing is told not to throw, so a reply that is not JSON becomes a discarded value. It is
  // caught here, before the lookups below, which need the nested keys to exist.
  ASSERT_TRUE(crd.is_object());
  const nlohmann::json conditions = crd["spec"]["versions"][0]["schema"]["openAPIV3Schema"]
                                       ["properties"]["status"]["properties"]["conditions"];
  EXPECT_EQ(conditions.value("x-kubernetes-list-type", ""), "map") << conditions;
  EXPECT_EQ(conditions.value("x-kubernetes-list-map-keys", nlohmann::json()),
            nlohmann::json::array({"type"}));

  Create(MakeExtension(ns(), "keyed", "", "2.0.0"));
  api::StandardCondition ready;
  ready.Type = "Ready";
  ready.Status = "True";
  ready.Reason = "Processed";
  ready.LastTransitionTime = clock_.Now();
  // A copy that differs in the type alone, so the type is what must keep the two entries apart.
  api::StandardCondition other = ready;
  other.Type = "Audited";
  api::Extension e = Read("keyed");
  e.Status.Conditions = {ready, other};
  // Written through the status subresource: on a resource that has one, the server ignores status
  // changes in an ordinary update.
  auto written = k8s_->CachingClient().Status()->Update(e);
  EXPECT_TRUE(written.has_value()) << written.error().Message();
  // Sent as raw JSON so that the type key is really missing from the condition. A merge patch
  // replaces a list as a whole, so this entry is the entire list being validated, and 422 is the
  // server's answer to an object that fails validation.
  const auto untyped =
      RawRequest("PATCH",
                 "/apis/" + api::SchemeGroupVersion().String() + "/namespaces/" + ns() +
                     "/extensions/keyed/status",
                 R"({"status":{"conditions":[{"status":"True","reason":"NoType"}]}})",
                 "application/merge-patch+json");
  EXPECT_EQ(untyped.status, 422) << untyped.body;
}

// The pending Deployment gives no verdict, so the state stays at rolling back while the versions
// move on each step. The first step turns 3.0.0 into version 2.0.0 with previous 3.0.0; the second
// moves 2.0.0 into the previous version, which is why both are 2.0.0 at the end.
TEST_F(StatusMachineTest, RollingBackTwiceWithUnknownHealth) {
  api::Extension e = MakeExtension(ns(), "twice", DeploymentYaml("pending"), "2.0.0");
  e.Status.State = api::EXTN_STATE_ROLLING_BACK;
  e.Status.Version = "3.0.0";
  Create(e);
  ASSERT_TRUE(Step("twice").has_value());
  ASSERT_TRUE(Step("twice").has_value());
  const api::Extension after = Read("twice");
  EXPECT_EQ(after.Status.State, api::EXTN_STATE_ROLLING_BACK);
  EXPECT_EQ(after.Status.Version, "2.0.0");
  EXPECT_EQ(after.Status.PreviousVersion, "2.0.0");
}

// A Secret in an extension's objects text, holding `value`.
std::string SecretYaml(const std::string& value) {
  // Begins with a document separator so that it can be appended to another YAML text. The value
  // goes in unquoted inside braces, so it has to be a plain word without commas, braces or colons
  // followed by a space.
  return "---\napiVersion: v1\nkind: Secret\nmetadata: {name: creds}\nstringData: {password: " +
         value + "}\n";
}

// Configuration that the rollback restores. Description, objects, version, the two periods and the
// full name have to come back from it; the name, namespace and image registry are called "ignored"
// because they must not replace those of the live extension.
std::string PreviousConfigJson() {
  api::Extension previous =
      MakeExtension("ignored", "ignored-name",
                    DeploymentYaml("healthy") + SecretYaml("previous-s3cr3t"), "1.0.0");
  previous.Spec.Description = "the good one";
  previous.Spec.ImageRegistry = "ignored.example.com";
  // Two different numbers, so that a rollback which mixed up the periods would be noticed.
  previous.Spec.DeploymentStrategy.ProcessingTimeout = 60;
  previous.Spec.DeploymentStrategy.RollbackMonitorPeriod = 120;
  previous.SetAnnotations({{FullnameAnnotation(), "Hello, the good one"}});
  return json::Marshal(previous.ToJson());
}

TEST_F(StatusMachineTest, UnhealthyUpdateRollsTheSpecBack) {
  const std::string previous = PreviousConfigJson();
  api::Extension e =
      MakeExtension(ns(), "update", DeploymentYaml("sick") + SecretYaml("current-s3cr3t"), "2.0.0");
  e.Spec.Description = "the bad one";
  e.Spec.ImageRegistry = "registry.example.com";
  // Differs from the "rolling" expected after the step, to show that the strategy is taken back
  // together with the rest of the spec.
  e.Spec.DeploymentStrategy.Type = "canary";
  e.SetAnnotations({{PreviousConfigurationAnnotation(), previous},
                    {LastAppliedConfigurationAnnotation(), "{\"the\":\"current-s3cr3t\"}"},
                    {FullnameAnnotation(), "Hello, the bad one"},
                    {"other", "kept"}});
  // Processing with a status version already set is what marks an update. Together with the
  // unhealthy Deployment it leads to the rollback, where an empty version would have led to
  // Failed.
  e.Status.State = api::EXTN_STATE_PROCESSING;
  e.Status.Version = "1.0.0";
  Create(e);

  ASSERT_TRUE(Step("update").has_value()) << log_.Text();
  const api::Extension after = Read("update");
  EXPECT_EQ(after.Spec.Version, "1.0.0");
  EXPECT_EQ(after.Spec.Objects, DeploymentYaml("healthy") + SecretYaml("previous-s3cr3t"));
  EXPECT_EQ(after.Spec.Description, "the good one");
  EXPECT_EQ(after.Spec.DeploymentStrategy.Type, "rolling");
  EXPECT_EQ(after.Spec.DeploymentStrategy.ProcessingTimeout, 60);
  EXPECT_EQ(after.Spec.DeploymentStrategy.RollbackMonitorPeriod, 120);
  EXPECT_EQ(after.Spec.Name, "update");
  EXPECT_EQ(after.Spec.ImageRegistry, "registry.example.com");
  const auto annotations = after.GetAnnotations();
  // The two configuration annotations trade places: what was last applied becomes the previous
  // configuration and the other way round, each text unchanged. The full name comes from the
  // restored configuration, and an annotation the handler has no part in stays.
  EXPECT_EQ(annotations.at(PreviousConfigurationAnnotation()), "{\"the\":\"current-s3cr3t\"}");
  EXPECT_EQ(annotations.at(LastAppliedConfigurationAnnotation()), previous);
  EXPECT_EQ(annotations.at(FullnameAnnotation()), "Hello, the good one");
  EXPECT_EQ(annotations.at("other"), "kept");
  EXPECT_EQ(after.Status.State, api::EXTN_STATE_ROLLING_BACK);
  EXPECT_EQ(after.Status.Health, api::EXTN_HEALTH_UNHEALTHY);
  // The restored spec is a new generation that no run has deployed yet:
  // the conditions stay at the one deployed, rolling back.
  EXPECT_GT(after.GetGeneration(), after.Status.ObservedGeneration);
  const api::StandardCondition* ready = api::FindCondition(after.Status.Conditions, "Ready");
  ASSERT_NE(ready, nullptr);
  // Although the spec already reads 1.0.0, the conditions still speak of the generation that was
  // deployed, the unhealthy 2.0.0, and are stamped with that observed generation.
  EXPECT_EQ(ready->Status + " " + ready->Reason, "False RollingBack");
  EXPECT_EQ(ready->ObservedGeneration, after.Status.ObservedGeneration);
  // The status versions move with the next run's step.
  EXPECT_EQ(after.Status.Version, "1.0.0");
  EXPECT_EQ(log_.With("Updated extension status").size(), 1u);
  bool said = false;
  // Compared by its fixed beginning, since what follows describes the definition and is not pinned
  // by this test. The check after the loop covers what that text must not contain.
  for (const auto& entry : log_.Entries()) {
    const std::string msg = entry["msg"];
    if (msg.starts_with("Updated extension spec, extension\n: update, extension-state\n: 1,  "
                        "extension-definition\n: ")) {
      said = true;
    }
  }
  EXPECT_TRUE(said) << log_.Text();
  // The objects text and the configuration copies hold Secrets: no line
  // quotes them.
  EXPECT_EQ(log_.Text().find("s3cr3t"), std::string::npos) << log_.Text();
}

// The first three cases fail on the way to a rollback: no previous configuration, no last applied
// one, and a previous one that is YAML where JSON is needed. The others fail before that, while
// the condition of the extension is being determined.
TEST_F(StatusMachineTest, FailedStepsWriteNothing) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> annotations;
    api::ExtensionState state;
    std::string objects;
    // Beginning of the expected message; the causes after it come from the server or the template
    // engine and are not compared.
    std::string error;
  } cases[] = {
      {"no-previous",
       {{LastAppliedConfigurationAnnotation(), "{}"}},
       api::EXTN_STATE_PROCESSING,
       DeploymentYaml("sick"),
       "unable to retrieve previous-configuration from existing extension instance"},
      {"no-last-applied",
       {{PreviousConfigurationAnnotation(), ""}},
       api::EXTN_STATE_PROCESSING,
       DeploymentYaml("sick"),
       "unable to retrieve Last Applied configuration from existing extension instance"},
      {"yaml-previous",
       {{PreviousConfigurationAnnotation(), "kind: Extension\nspec: {version: 1.0.0}\n"},
        {LastAppliedConfigurationAnnotation(), "{}"}},
       api::EXTN_STATE_PROCESSING,
       DeploymentYaml("sick"),
       "unable to re-construct extension instance from Previous configuration of existing "
       "extension instance"},
      {"missing-deployment",
       {},
       api::EXTN_STATE_PROCESSING,
       DeploymentYaml("gone"),
       "determine extension condition: reading deployment gone in namespace : "},
      {"version-mismatch",
       {},
       api::EXTN_STATE_PROCESSED,
       DeploymentYaml("healthy"),
       "determining extension condition: extension version in deployment and that of parent "
       "extension spec versions mismatch, retry after some time"},
      {"template-fails",
       {},
       api::EXTN_STATE_PROCESSING,
       "kind: {{ .Nope }}\n",
       "determine extension condition: unable to convert extension resources string blob to "
       "unstructured resources. error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Status version 1.0.0; the mismatch case has spec version 1.0.0 too,
    // while its Deployment says 2.0.0.
    api::Extension e = MakeExtension(ns(), c.name, c.objects,
                                     std::string(c.name) == "version-mismatch" ? "1.0.0" : "2.0.0");
    e.SetAnnotations(c.annotations);
    e.Status.State = c.state;
    // Set in every case, so that the ones with an unhealthy Deployment count as updates and go for
    // a rollback instead of ending in Failed.
    e.Status.Version = "1.0.0";
    Create(e);
    // The server gives an object a new resource version when a write changes it, so an equal value
    // afterwards rules out a change of the spec, the annotations or the status alike.
    const std::string before = Read(c.name).GetResourceVersion();
    auto stepped = Step(c.name);
    ASSERT_FALSE(stepped.has_value());
    EXPECT_TRUE(stepped.error().Message().starts_with(c.error)) << stepped.error().Message();
    const api::Extension after = Read(c.name);
    EXPECT_EQ(after.GetResourceVersion(), before) << "something was written";
    EXPECT_EQ(after.Status.State, c.state);
  }
  const auto failed = log_.With("failed to process extension");
  // One error line per case and in their order, so the first entry belongs to "no-previous", whose
  // state is Processing, logged as 3.
  ASSERT_EQ(failed.size(), std::size(cases));
  EXPECT_EQ(failed[0]["extension"], "no-previous");
  EXPECT_EQ(failed[0]["state"], 3);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_TRUE(log_.With("Updated extension status").empty());
}

TEST_F(StatusMachineTest, StageStopsAtTheFirstFailingExtension) {
  // Listed in name order: a advances, b fails, c waits for the next run.
  api::Extension a = MakeExtension(ns(), "a", DeploymentYaml("healthy"), "2.0.0");
  api::Extension b = MakeExtension(ns(), "b", DeploymentYaml("gone"), "2.0.0");
  b.Status.State = api::EXTN_STATE_PROCESSING;
  api::Extension c = MakeExtension(ns(), "c", DeploymentYaml("healthy"), "2.0.0");
  api::Extension other = MakeExtension(ns(), "0-not-owned", DeploymentYaml("gone"), "2.0.0");
  // The name sorts before "a" and its Deployment does not exist, so if the stage did not pass over
  // extensions of another owner it would fail here first and a would never advance.
  other.Spec.DeploymentStrategy.ExtensionLifecycleOwner = "corva";
  other.Status.State = api::EXTN_STATE_PROCESSING;
  for (auto* e : {&a, &b, &c, &other}) Create(*e);
  extensionStatusHandler handler(Provider());
  auto reconciled = handler.Reconcile();
  ASSERT_FALSE(reconciled.has_value());
  EXPECT_TRUE(reconciled.error().Message().starts_with(
      "failed to reconcile for extension b: determine extension condition: reading deployment "
      "gone"))
      << reconciled.error().Message();
  // The step of a was written before b failed and is not taken back by the failure. c, which comes
  // after b, keeps the state it was created with and gets its turn in a later run.
  EXPECT_EQ(Read("a").Status.State, api::EXTN_STATE_PROCESSING);
  EXPECT_EQ(Read("c").Status.State, api::EXTN_STATE_UNSPECIFIED);
}

// A step that leaves the status as it was read (conditions and their
// transition times included) writes nothing: the request that would only
// move the resource version is not sent. A step that changes it writes.
TEST_F(StatusMachineTest, AnUnchangedStatusIsNotWritten) {
  Create(MakeExtension(ns(), "still", DeploymentYaml("healthy"), "2.0.0"));
  ASSERT_TRUE(EventedStep("still").has_value()) << log_.Text();  // to processing
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(EventedStep("still").has_value()) << log_.Text();  // to processed
  ASSERT_EQ(Read("still").Status.State, api::EXTN_STATE_PROCESSED);
  auto* facade = dynamic_cast<client::k8sClient*>(k8s_.get());
  ASSERT_NE(facade, nullptr);
  // Reads the counter anew at each call; the difference of two calls is the number of requests
  // sent in between.
  const auto requests = [&] { return facade->typedClient().transport()->Stats().requests; };
  // Done twice, with the clock moved each time: neither a later time nor a repeated step may by
  // itself cause a write.
  for (int run = 0; run < 2; ++run) {
    clock_.Advance(std::chrono::minutes(1));
    extensionStatusHandler handler(EventedProvider());
    api::Extension e = Read("still");
    // Keeps the deploy outcome at the generation of the copy being judged; without it the
    // conditions would be computed as not deployed and the status would differ.
    deployed_.Deployed(e);
    const uint64_t sent = requests();
    ASSERT_TRUE(handler.reconcileExtension(e).has_value()) << log_.Text();
    // The Deployment's read alone.
    EXPECT_EQ(requests() - sent, 1u) << run;
    EXPECT_EQ(Read("still").GetResourceVersion(), e.GetResourceVersion()) << run;
  }
  // The health turns: the step changes the status, and writes it.
  api::Extension e = Read("still");
  // The unhealthy Deployment carries the same 2.0.0 stamp, so the step judges its health and does
  // not stop at a version mismatch.
  e.Spec.Objects = DeploymentYaml("sick");
  ASSERT_TRUE(k8s_->CachingClient().Update(e).has_value());
  // Taken after the spec update, which moves the resource version as well; a value read earlier
  // would differ at the end even if the step had written nothing.
  const std::string version = Read("still").GetResourceVersion();
  ASSERT_TRUE(EventedStep("still").has_value()) << log_.Text();
  const api::Extension turned = Read("still");
  EXPECT_EQ(turned.Status.Health, api::EXTN_HEALTH_UNHEALTHY);
  EXPECT_NE(turned.GetResourceVersion(), version);
}

TEST_F(StatusMachineTest, StatusWriteOfAStaleCopyFails) {
  Create(MakeExtension(ns(), "stale", DeploymentYaml("healthy"), "2.0.0"));
  // This copy keeps the resource version from before the update below. The server compares it on
  // the status write and answers with a conflict, which protects the newer object from being
  // overwritten.
  api::Extension copy = Read("stale");
  api::Extension changed = Read("stale");
  changed.Spec.Description = "changed meanwhile";
  ASSERT_TRUE(k8s_->CachingClient().Update(changed).has_value());
  extensionStatusHandler handler(Provider());
  auto stepped = handler.reconcileExtension(copy);
  ASSERT_FALSE(stepped.has_value());
  EXPECT_TRUE(kube::IsConflict(stepped.error())) << stepped.error().Message();
  const auto logged = log_.With("failed to update status of extension");
  ASSERT_EQ(logged.size(), 1u);
  // The state logged is the one that the step meant to write, Processing, while the object on the
  // server is still unspecified.
  EXPECT_EQ(logged[0]["state"], 3);
  EXPECT_EQ(Read("stale").Status.State, api::EXTN_STATE_UNSPECIFIED);
}

}  // namespace
}  // namespace workload
