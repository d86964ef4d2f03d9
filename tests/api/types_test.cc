// JSON forms of the extension machinery's records: keys, omission rules,
// enumerations as numbers, null time stamps, and what a read-write keeps.
#include <gtest/gtest.h>

#include "api/agent.h"
#include "api/extension.h"
#include "api/extension_integration.h"
#include "api/register.h"
#include "base/system.h"
#include "testing/system_keys.h"

namespace api {
namespace {

using testing_support::kGroupVersion;

using kube::Json;

// Takes the object by value, so the caller's JSON keeps its keys. Erasing a key that is absent
// does nothing, so a row may name keys that its record leaves out.
Json Without(Json j, std::initializer_list<const char*> keys) {
  for (const char* k : keys) j.erase(k);
  return j;
}

TEST(ApiTypesTest, JsonForms) {
  struct Case {
    const char* name;
    Json got;
    Json want;
  };
  // No group, version and kind are set, so the wanted text has neither apiVersion nor kind, while
  // the empty strings of spec.version, name and objects are still written.
  Extension fresh;
  ExtensionStatus zero_status;
  // WriteTo fills an object it is given instead of returning one, so the target has to start as an
  // empty object.
  Json zero_status_json = Json::object();
  zero_status.WriteTo(zero_status_json);

  Extension full;
  full.SetGVK(SchemeGroupVersion().WithKind("Extension"));
  full.SetName("e");
  full.Spec.Version = "1.2.0";
  // Written under the key overlapTimePeriod, not under the field's name; the row below wants
  // "overlapTimePeriod":30.
  full.Spec.DeploymentStrategy.RollbackMonitorPeriod = 30;
  full.Spec.DeploymentStrategy.ExtensionLifecycleOwner = "quillon";
  // The three codes come out as numbers: state 7, health 2 and status 8 in the wanted text. A
  // renumbered enumeration would change what is stored, so these numbers must stay put.
  full.Status.State = EXTN_STATE_OUT_OF_SYNC;
  full.Status.Health = EXTN_HEALTH_UNHEALTHY;
  full.Status.Status = ResourceStatus_DETACHING;
  // The missing time is written as null, while the three empty strings of the condition are left
  // out, so only type, status and lastTransitionTime remain.
  full.Status.ApplicationStatus.Conditions = {{"Ready", "True", "", std::nullopt, "", ""}};

  integration::ExtensionIntegration integ;
  integration::ExtensionIntegration integ_set;
  integ_set.Spec.ExtensionHealth = integration::ExtensionHealthUnHealthy;
  integ_set.Spec.ExtensionState = integration::ExtensionStateFailed;

  ExtensionResourceOwner owner;
  owner.SetName("ero");
  owner.SetLabels({{"corva-extension-name", "e"}, {"corva-extension-namespace", "ns"}});

  AgentStatus agent_status;
  Json agent_status_json = Json::object();
  agent_status.WriteTo(agent_status_json);
  // An allocation that was not filled in still shows its five members, with quantities as the
  // string "0" and units as an empty string. The same value serves CPU and memory.
  const Json zero_alloc = {{"requests", "0"},
                           {"allocatable", "0"},
                           {"allocatedPercentage", "0"},
                           {"units", ""},
                           {"capacity", "0"}};

  const Case cases[] = {
      {"fresh extension: nested records always written", fresh.ToJson(),
       Json::parse(R"({"metadata":{},"spec":{"version":"","name":"","objects":"",
          "deploymentStrategy":{"type":""}},"status":{"applicationStatus":{"version":""}}})")},
      {"zero status", zero_status_json, Json::parse(R"({"applicationStatus":{"version":""}})")},
      {"enumerations as numbers, renamed key, null time", full.ToJson(),
       Json::parse(R"({"apiVersion":")" + kGroupVersion + R"(","kind":"Extension",
          "metadata":{"name":"e"},
          "spec":{"version":"1.2.0","name":"","objects":"","deploymentStrategy":
            {"type":"","extensionLifecycleOwner":"quillon","overlapTimePeriod":30}},
          "status":{"status":8,"state":7,"health":2,"applicationStatus":{"version":"",
            "conditions":[{"type":"Ready","status":"True","lastTransitionTime":null}]}}})")},
      {"fresh integration", integ.ToJson(),
       Json::parse(R"({"metadata":{},"spec":{},"status":{}})")},
      {"integration codes", Without(integ_set.ToJson(), {"metadata", "status"}),
       Json::parse(R"({"spec":{"extensionHealth":2,"extensionState":5}})")},
      {"resource owner", owner.ToJson(),
       Json::parse(R"({"spec":{},"status":{},"metadata":{"name":"ero","labels":
          {"corva-extension-name":"e","corva-extension-namespace":"ns"}}})")},
      {"empty agent status", agent_status_json,
       Json{{"metadata",
             {{"kubernetesProvider", Json::object()},
              {"clusterCPU", zero_alloc},
              {"clusterMemory", zero_alloc}}},
            {"clusterHealth",
             {{"schedulerHealth", {{"name", ""}}}, {"controllerManagerHealth", {{"name", ""}}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want) << c.got.dump();
  }
}

// Reads a record that mixes modelled and unmodelled members, writes it back and wants the same
// JSON. This protects fields added by another writer: a read followed by an update must not drop
// futureField, managedFields or extra.
TEST(ApiTypesTest, ReadingKeepsRenamedKeysCodesAndUnknownMembers) {
  const Json in = Json::parse(R"({
    "apiVersion":"clusters.quillon.dev/v1alpha1","kind":"Extension",
    "metadata":{"name":"e","namespace":"ns","finalizers":["x/y"],"resourceVersion":"42",
                "managedFields":[{"manager":"kubectl"}]},
    "spec":{"version":"1","name":"n","objects":"","deploymentStrategy":
      {"type":"t","overlapTimePeriod":30,"RollbackMonitorPeriod":99},"futureField":{"a":1}},
    "status":{"state":9,"applicationStatus":{"version":"1","conditions":[
      {"type":"A","status":"True","lastTransitionTime":"2024-05-01T10:00:00Z"},
      {"type":"B","status":"False","lastTransitionTime":null}]}},
    "extra":true})");
  Extension e;
  ASSERT_TRUE(e.FromJson(in).has_value());
  // The input has 30 under overlapTimePeriod and 99 under RollbackMonitorPeriod. Getting 30 shows
  // that the first key feeds the field; the second is just an unknown member that is carried
  // along.
  EXPECT_EQ(e.Spec.DeploymentStrategy.RollbackMonitorPeriod, 30);
  EXPECT_EQ(static_cast<int32_t>(e.Status.State), 9);  // outside the known codes, kept
  ASSERT_EQ(e.Status.ApplicationStatus.Conditions.size(), 2u);
  EXPECT_TRUE(e.Status.ApplicationStatus.Conditions[0].LastTransitionTime.has_value());
  EXPECT_FALSE(e.Status.ApplicationStatus.Conditions[1].LastTransitionTime.has_value());
  EXPECT_EQ(e.GetFinalizers(), std::vector<std::string>{"x/y"});
  EXPECT_EQ(e.GetResourceVersion(), "42");
  // Written back unchanged, unknown members and all.
  EXPECT_EQ(e.ToJson(), in);
  // A modelled field set to its zero value leaves the output.
  e.Spec.DeploymentStrategy.RollbackMonitorPeriod = 0;
  // The key was present in what was read, so leaving the zero value out of the output must also
  // drop the 30 that came in.
  EXPECT_FALSE(e.ToJson()["spec"]["deploymentStrategy"].contains("overlapTimePeriod"));

  Extension bad;
  // A value of the wrong JSON type fails the whole read, and the message gives the dotted path
  // from the root and the type that was expected.
  auto r = bad.FromJson(Json::parse(R"({"spec":{"version":5}})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "decoding *v1alpha1.Extension: json: cannot unmarshal number into field "
            "spec.version of type string");
}

TEST(ApiTypesTest, StandardConditionsAndObservedGenerationBesideTheCodes) {
  const Json in = Json::parse(R"({"kind":"Extension","metadata":{"generation":3},
    "status":{"state":4,"health":1,"applicationStatus":{"version":""},"observedGeneration":3,
      "conditions":[
        {"type":"Ready","status":"True","observedGeneration":3,
         "lastTransitionTime":"2024-05-01T10:00:00Z","reason":"Processed","message":"m",
         "severity":"Info"},
        {"type":"Stalled","status":"False","lastTransitionTime":"2024-05-01T10:00:00Z",
         "reason":"Processed","message":""}]}})");
  Extension e;
  ASSERT_TRUE(e.FromJson(in).has_value());
  EXPECT_EQ(e.Status.ObservedGeneration, 3);
  ASSERT_EQ(e.Status.Conditions.size(), 2u);
  const StandardCondition* ready = FindCondition(e.Status.Conditions, "Ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->Status, "True");
  EXPECT_EQ(ready->Reason, "Processed");
  EXPECT_EQ(ready->ObservedGeneration, 3);
  EXPECT_EQ(FindCondition(e.Status.Conditions, "Progressing"), nullptr);
  // Written back as read: the member no field models ("severity") stays, and
  // an empty message is still written (the standard form requires it).
  EXPECT_EQ(e.ToJson()["status"], in["status"]);
  // A condition made here has the standard members only.
  e.Status.Conditions[1].original = Json::object();
  EXPECT_EQ(e.ToJson()["status"]["conditions"][1],
            Json::parse(R"({"type":"Stalled","status":"False",
              "lastTransitionTime":"2024-05-01T10:00:00Z","reason":"Processed","message":""})"));
  // Neither is written when unset.
  ExtensionStatus zero;
  Json j = Json::object();
  zero.WriteTo(j);
  EXPECT_FALSE(j.contains("conditions"));
  EXPECT_FALSE(j.contains("observedGeneration"));
}

// Rejected is an optional record and LastHandledRequestedAt a plain string, compared as text
// without being parsed as a time.
TEST(ApiTypesTest, RejectedConfigurationAndHandledRequest) {
  const Json in = Json::parse(R"({"kind":"Extension","status":{"applicationStatus":{"version":""},
    "rejected":{"version":"2.0.0","digest":"sha256:ab","by":"someone"},
    "lastHandledRequestedAt":"2026-12-18T04:00:00Z"}})");
  Extension e;
  ASSERT_TRUE(e.FromJson(in).has_value());
  ASSERT_TRUE(e.Status.Rejected.has_value());
  EXPECT_EQ(e.Status.Rejected->Version, "2.0.0");
  EXPECT_EQ(e.Status.Rejected->Digest, "sha256:ab");
  EXPECT_EQ(e.Status.LastHandledRequestedAt, "2026-12-18T04:00:00Z");
  // Written back as read, the member no field models included.
  EXPECT_EQ(e.ToJson()["status"], in["status"]);
  // Unset, both leave the status.
  e.Status.Rejected.reset();
  // Unset means an empty optional for one and an empty string for the other. Both keys came in
  // with the input, so the write must take them away again.
  e.Status.LastHandledRequestedAt.clear();
  const Json out = e.ToJson()["status"];
  EXPECT_FALSE(out.contains("rejected"));
  EXPECT_FALSE(out.contains("lastHandledRequestedAt"));
}

// Each predicate takes a pointer, where null stands for an absent condition, and the table gives
// all six answers for each one. An absent condition counts as unknown; a status outside True,
// False and Unknown, such as Maybe, satisfies none of them, not even is_error with the severity
// Error.
TEST(ApiTypesTest, ConditionPredicates) {
  using namespace integration;
  struct Case {
    std::optional<Condition> c;
    // True with an empty severity counts as an error and True with Warning as a warning. The
    // severity predicates do not all need the status True: False with Info answers is_info.
    bool is_true, is_false, is_unknown, is_error, is_warning, is_info;
  };
  auto cond = [](std::string status, std::string severity) {
    Condition c;
    c.Type = "T";
    c.Status = std::move(status);
    c.Severity = std::move(severity);
    c.Reason = "r";
    c.Message = "m";
    return c;
  };
  const Case cases[] = {
      {std::nullopt, false, false, true, false, false, false},
      {cond("True", ""), true, false, false, true, false, false},
      {cond("True", "Warning"), true, false, false, false, true, false},
      {cond("False", "Info"), false, true, false, false, false, true},
      {cond("Unknown", "warning"), false, false, true, false, false, false},
      {cond("Maybe", "Error"), false, false, false, false, false, false},
  };
  for (const Case& k : cases) {
    const Condition* c = k.c ? &*k.c : nullptr;
    SCOPED_TRACE(c ? c->Status + "/" + c->Severity : "absent");
    EXPECT_EQ(IsTrue(c), k.is_true);
    EXPECT_EQ(IsFalse(c), k.is_false);
    EXPECT_EQ(IsUnknown(c), k.is_unknown);
    EXPECT_EQ(IsError(c), k.is_error);
    EXPECT_EQ(IsWarning(c), k.is_warning);
    EXPECT_EQ(IsInfo(c), k.is_info);
    EXPECT_EQ(GetReason(c), c ? "r" : "");
    EXPECT_EQ(GetMessage(c), c ? "m" : "");
  }
}

// Changes a map entry, a value inside an optional and a list on the copy, then looks at the
// source. A copy that shared one of them would let an edit reach an object that others still read.
TEST(ApiTypesTest, DeepCopySharesNothing) {
  Agent a;
  a.Status.Conditions["one"] = {"A", "True", "", std::nullopt, "", ""};
  a.Status.Conditions["two"] = {"B", "False", "", std::nullopt, "", ""};
  a.Status.ClusterHealth.Timestamp = AgentTimestamp{10, 5};
  std::unique_ptr<Agent> copy = a.DeepCopy();
  copy->Status.Conditions["one"].Status = "False";
  copy->Status.ClusterHealth.Timestamp->Seconds = 99;
  copy->Status.Extensions.push_back("x");
  EXPECT_EQ(a.Status.Conditions["one"].Status, "True");
  EXPECT_EQ(a.Status.ClusterHealth.Timestamp->Seconds, 10);
  EXPECT_TRUE(a.Status.Extensions.empty());
  // The copy made through the general object interface has only its JSON compared, so a field that
  // is not written would go unnoticed here.
  auto generic = a.DeepCopyObject();
  EXPECT_EQ(generic->ToJson(), a.ToJson());
}

// Both packages register into one scheme, and the integration kinds are looked up under the same
// group version as the others.
TEST(ApiTypesTest, Registration) {
  kube::Scheme scheme("test");
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  ASSERT_TRUE(integration::AddToScheme(scheme).has_value());
  const kube::GroupVersion gv = SchemeGroupVersion();
  EXPECT_EQ(gv.String(), kGroupVersion);
  for (const char* kind : {"Agent", "AgentList", "Extension", "ExtensionList",
                           "ExtensionResourceOwner", "ExtensionResourceOwnerList",
                           "ExtensionIntegration", "ExtensionIntegrationList", "ListOptions"}) {
    EXPECT_TRUE(scheme.Recognizes(gv.WithKind(kind))) << kind;
  }
  Extension e;
  // No group, version and kind were set on the object, so the answer comes from its C++ type as
  // registered.
  auto gvk = scheme.ObjectKind(e);
  ASSERT_TRUE(gvk.has_value());
  EXPECT_EQ(*gvk, gv.WithKind("Extension"));
  ExtensionList list;
  EXPECT_EQ(scheme.ObjectKind(list)->kind, "ExtensionList");
  // Registering again is harmless; another type under a taken kind is not.
  EXPECT_TRUE(AddToScheme(scheme).has_value());
  EXPECT_FALSE(scheme.AddKnownType<Agent>(gv.WithKind("Extension")).has_value());
}

}  // namespace
}  // namespace api
