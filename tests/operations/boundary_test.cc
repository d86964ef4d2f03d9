// What an extension may reach, decided offline: the kinds no manifest may
// name, pods as the program's ServiceAccount, the program's own objects, and
// whom a live object belongs to. The same decisions against the control
// plane, with deploy/'s RBAC, are in tests/deploy/boundary_test.cc.
#include "operations/boundary.h"

#include <gtest/gtest.h>

#include "api/register.h"
#include "operations/keys.h"

namespace operations {
namespace {

using Json = nlohmann::json;

// Parse throws on malformed JSON, so a slip in a case's text fails its test and cannot pass for a
// refusal.
kube::Unstructured Obj(const std::string& text) { return kube::Unstructured(Json::parse(text)); }

const std::string kSystemGroupVersion = api::SchemeGroupVersion().String();

// Kinds are matched without regard to case but within their group: Event is refused under v1 and
// events.k8s.io/v1 and allowed under example.com/v1. A Secret is refused for either its type or
// its name, so the case by type has a plain name and the case by name has no type. The same name
// prefix on a ConfigMap is allowed.
TEST(RefuseReserved, RefusesTheSystemsKindsEventsAndRecordsHoweverSpelled) {
  struct Case {
    const char* name;
    std::string object;
    bool refused;
  } cases[] = {
      {"owner record",
       R"({"apiVersion":")" + kSystemGroupVersion +
           R"(","kind":"ExtensionResourceOwner","metadata":{"name":"ns-1"}})",
       true},
      {"owner record in lower case",
       R"({"apiVersion":")" + kSystemGroupVersion +
           R"(","kind":"extensionresourceowner","metadata":{"name":"ns-1"}})",
       true},
      {"extension",
       R"({"apiVersion":")" + kSystemGroupVersion +
           R"(","kind":"Extension","metadata":{"name":"x"}})",
       true},
      {"core event", R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"e"}})", true},
      {"core event in lower case", R"({"apiVersion":"v1","kind":"event","metadata":{"name":"e"}})",
       true},
      {"events.k8s.io event",
       R"({"apiVersion":"events.k8s.io/v1","kind":"Event","metadata":{"name":"e"}})", true},
      {"record by type",
       R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"x"},"type":")" +
           RecordSecretType() + R"("})",
       true},
      {"record by name, kind in lower case",
       R"({"apiVersion":"v1","kind":"secret","metadata":{"name":"quillon-deployed-other"}})", true},
      {"a Secret", R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"creds"}})", false},
      {"a ConfigMap named like a record",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"quillon-deployed-x"}})", false},
      {"an Event kind of another group",
       R"({"apiVersion":"example.com/v1","kind":"Event","metadata":{"name":"e"}})", false},
      {"a Deployment", R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"}})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result holds a value when the object is allowed and an error when it is refused, hence
    // the negation in the comparison with c.refused.
    auto got = RefuseReserved(Obj(c.object));
    EXPECT_EQ(!got.has_value(), c.refused);
    if (!got) {
      EXPECT_NE(got.error().Message().find("extensions may not deploy"), std::string::npos)
          << got.error().Message();
    }
  }
}

// Two things must hold together for a refusal: the pod spec names the program's ServiceAccount and
// the pod would run in the program's namespace. The last two cases break one each: the right
// account in apps, and the account hello in system.
TEST(RefuseProgramServiceAccount, RefusesPodsOfTheProgramsIdentityInItsNamespace) {
  const ProgramObjects program{.namespace_ = "system", .pull_secret = "pull"};
  // The field name is a parameter because the deprecated serviceAccount spelling selects the same
  // identity as serviceAccountName and has to be caught too. Each caller closes the braces its
  // prefix opened, three for a Deployment and five for a CronJob.
  const auto podSpec = [](const char* field, const char* sa) {
    return std::string(R"({")") + field + R"(":")" + sa + R"(","containers":[]})";
  };
  struct Case {
    const char* name;
    // Passed separately because these texts carry no apiVersion or kind. A CronJob keeps its pod
    // spec deeper, under spec.jobTemplate.spec.template.spec; the Rollout case shows that a pod
    // template at spec.template counts for a custom kind as well.
    kube::GroupKind gk;
    std::string object;
    const char* ns;
    bool refused;
  } cases[] = {
      {"deployment template",
       {"apps", "Deployment"},
       R"({"spec":{"template":{"spec":)" + podSpec("serviceAccountName", "quillon-workload") +
           "}}}",
       "system",
       true},
      {"deployment template, deprecated field",
       {"apps", "Deployment"},
       R"({"spec":{"template":{"spec":)" + podSpec("serviceAccount", "quillon-workload") + "}}}",
       "system",
       true},
      {"pod",
       {"", "Pod"},
       R"({"spec":)" + podSpec("serviceAccountName", "quillon-workload") + "}",
       "system",
       true},
      {"cronjob",
       {"batch", "CronJob"},
       R"({"spec":{"jobTemplate":{"spec":{"template":{"spec":)" +
           podSpec("serviceAccountName", "quillon-workload") + "}}}}}",
       "system",
       true},
      {"a custom kind with a pod template",
       {"example.com", "Rollout"},
       R"({"spec":{"template":{"spec":)" + podSpec("serviceAccountName", "quillon-workload") +
           "}}}",
       "system",
       true},
      {"another namespace",
       {"apps", "Deployment"},
       R"({"spec":{"template":{"spec":)" + podSpec("serviceAccountName", "quillon-workload") +
           "}}}",
       "apps",
       false},
      {"another ServiceAccount",
       {"apps", "Deployment"},
       R"({"spec":{"template":{"spec":)" + podSpec("serviceAccountName", "hello") + "}}}",
       "system",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kube::Unstructured obj = Obj(c.object);
    obj.SetName("w");
    auto got = RefuseProgramServiceAccount(c.gk, obj, c.ns, program);
    EXPECT_EQ(!got.has_value(), c.refused);
  }
}

// Which evidence counts depends on the kind. The program's name identifies a ServiceAccount, Role,
// RoleBinding or CronJob in its namespace and a ClusterRole, yet not a ConfigMap, which an
// extension may give the same name. The app.kubernetes.io/name label identifies a ConfigMap even
// in another namespace. A Secret is recognised by the configured pull secret name, by the record
// type, or by being a token for the program's ServiceAccount.
TEST(IsProgramObject, KnowsTheProgramsOwnObjectsByNameLabelAndType) {
  const ProgramObjects program{.namespace_ = "system", .pull_secret = "pull"};
  struct Case {
    const char* name;
    kube::GroupKind gk;
    std::string object;
    // Empty for the ClusterRole, which is cluster-scoped and has no namespace to compare.
    const char* ns;
    bool own;
  } cases[] = {
      {"its ServiceAccount",
       {"", "ServiceAccount"},
       R"({"metadata":{"name":"quillon-workload"}})",
       "system",
       true},
      {"a ServiceAccount of that name elsewhere",
       {"", "ServiceAccount"},
       R"({"metadata":{"name":"quillon-workload"}})",
       "apps",
       false},
      {"its Role",
       {"rbac.authorization.k8s.io", "Role"},
       R"({"metadata":{"name":"quillon-workload"}})",
       "system",
       true},
      {"its RoleBinding",
       {"rbac.authorization.k8s.io", "RoleBinding"},
       R"({"metadata":{"name":"quillon-workload"}})",
       "system",
       true},
      {"its ClusterRole",
       {"rbac.authorization.k8s.io", "ClusterRole"},
       R"({"metadata":{"name":"quillon-workload"}})",
       "",
       true},
      {"its CronJob",
       {"batch", "CronJob"},
       R"({"metadata":{"name":"quillon-workload"}})",
       "system",
       true},
      {"labelled by the bundle",
       {"", "ConfigMap"},
       R"({"metadata":{"name":"x","labels":{"app.kubernetes.io/name":"quillon-workload"}}})",
       "apps",
       true},
      {"its pull secret", {"", "Secret"}, R"({"metadata":{"name":"pull"}})", "system", true},
      {"a record",
       {"", "Secret"},
       R"({"metadata":{"name":"x"},"type":")" + RecordSecretType() + R"("})",
       "system",
       true},
      {"a token of its ServiceAccount",
       {"", "Secret"},
       R"({"metadata":{"name":"t","annotations":{"kubernetes.io/service-account.name":"quillon-workload"}},"type":"kubernetes.io/service-account-token"})",
       "system",
       true},
      {"a token of another ServiceAccount",
       {"", "Secret"},
       R"({"metadata":{"name":"t","annotations":{"kubernetes.io/service-account.name":"hello"}},"type":"kubernetes.io/service-account-token"})",
       "system",
       false},
      {"an extension's ConfigMap",
       {"", "ConfigMap"},
       R"({"metadata":{"name":"quillon-workload"}})",
       "system",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsProgramObject(c.gk, Obj(c.object), c.ns, program), c.own);
  }
}

// A controlling owner reference settles the question by its uid, whatever the labels say. Without
// one, the name label must match the extension and the version annotation must equal the version
// label: label 1.0.0 with annotation 1.0.0 is accepted, with 2.0.0 or with no annotation it is
// not.
TEST(DeployedByExtension, TheControllerDecidesAndLabelsOnlyWithoutOne) {
  const std::string version = kExtensionVersionAnnotation;
  // Each argument is spliced in as raw JSON, an array for refs and an object for the other two, so
  // an absent value is written [] or {}.
  const auto object = [&](const std::string& refs, const std::string& labels,
                          const std::string& annotations) {
    return Obj(R"({"metadata":{"name":"x","ownerReferences":)" + refs + R"(,"labels":)" + labels +
               R"(,"annotations":)" + annotations + "}}");
  };
  const std::string ours =
      R"([{"apiVersion":"a/v1","kind":"K","name":"n","uid":"ours","controller":true}])";
  const std::string other =
      R"([{"apiVersion":"a/v1","kind":"K","name":"n","uid":"other","controller":true}])";
  // Without controller set to true the reference does not decide, so the same foreign uid that
  // rejects an object through the reference above leaves the labels to be read here.
  const std::string notController =
      R"([{"apiVersion":"a/v1","kind":"K","name":"n","uid":"other"}])";
  const std::string labels = R"({"corva-extension-name":"app","corva-extension-version":"1.0.0"})";
  const std::string stamped = R"({")" + version + R"(":"1.0.0"})";
  struct Case {
    const char* name;
    kube::Unstructured live;
    bool deployed;
  } cases[] = {
      {"controlled by our owner", object(ours, "{}", "{}"), true},
      {"controlled by another owner, with our labels", object(other, labels, stamped), false},
      {"no controller, our labels and version annotation", object(notController, labels, stamped),
       true},
      {"no controller, another extension's labels",
       object("[]", R"({"corva-extension-name":"web","corva-extension-version":"1.0.0"})", stamped),
       false},
      {"no controller, the version annotation differs",
       object("[]", labels, R"({")" + version + R"(":"2.0.0"})"), false},
      {"no controller, no version annotation", object("[]", labels, "{}"), false},
      {"no controller, nothing of ours", object("[]", "{}", "{}"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are the owner's uid and the extension's name; no version is passed, so the two
    // versions compared both come from the live object.
    EXPECT_EQ(DeployedByExtension(c.live, "ours", "app"), c.deployed);
  }
}

}  // namespace
}  // namespace operations
