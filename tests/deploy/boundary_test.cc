// What an extension reaches, against the control plane, with the program
// running as deploy/'s ServiceAccount and RBAC (as the CronJob's pod does):
// each way an author could reach beyond the extension's own objects is
// refused, with one error or warning on the attacking extension, and nothing
// of the victim changes; an honest update and the documented handover of an
// object from one extension to another still work; and after a deploy no
// cluster-scoped object holds a Secret value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "cmd/process.h"
#include "testing/cluster_objects.h"
#include "testing/controlplane.h"
#include "testing/deploy_identity.h"
#include "testing/system_keys.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing_support::Key;
using testing_support::kGroupVersion;
using testing_support::RawRequest;

const std::string kExtensions = "/apis/" + kGroupVersion;

std::string ConfigMap(const std::string& name, const std::string& value,
                      const std::string& annotations = "{}") {
  return "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: " + name +
         ", annotations: " + annotations + "}\ndata: {owner: " + value + "}\n";
}

class BoundaryTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    if (std::string(QUILLON_SYSTEM_DOMAIN) != "quillon.dev") {
      GTEST_SKIP() << "deploy/ is written for the system domain quillon.dev";
    }
    dir_ =
        fs::temp_directory_path() / ("quillon-boundary-" + std::to_string(getpid()) + "-" + ns());
    fs::create_directories(dir_);
    testing_support::InstallSystemCRDs();
    testing_support::InstallDeployIdentity(ns());
    installed_ = true;
    kubeconfig_ = testing_support::WriteDeployKubeconfig(ns(), (dir_ / "kubeconfig").string());
  }

  void TearDown() override {
    if (installed_) {
      testing_support::RemoveDeployIdentity(ns());
      RawRequest("DELETE",
                 kExtensions +
                     "/extensionresourceowners?labelSelector=corva-extension-namespace%3D" + ns());
      fs::remove_all(dir_);
    }
    ControlPlaneTest::TearDown();
  }

 public:
  const std::string& Namespace() const { return ns(); }

  static Json Must(const testing_support::RawResponse& r, const std::string& what) {
    EXPECT_TRUE(r.status >= 200 && r.status < 300) << what << ": " << r.status << " " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  // A field of a JSON value, or `fallback` where the path does not lead.
  static Json At(const Json& v, std::initializer_list<const char*> path, Json fallback) {
    const Json* cur = &v;
    for (const char* key : path) {
      if (!cur->is_object() || !cur->contains(key)) return fallback;
      cur = &(*cur)[key];
    }
    return *cur;
  }

  Json Extension(const std::string& name, const std::string& version,
                 const std::string& objects) const {
    return {
        {"apiVersion", kGroupVersion},
        {"kind", "Extension"},
        {"metadata", {{"name", name}, {"namespace", ns()}}},
        {"spec",
         {{"name", name},
          {"version", version},
          {"objects", objects},
          {"deploymentStrategy", {{"type", "rolling"}, {"extensionLifecycleOwner", "quillon"}}}}}};
  }

  // Creates an extension; `previous`, when given, is written as an
  // installer writes it (the previous and the current configuration).
  void Create(const Json& extension, const Json& previous = nullptr) {
    Json e = extension;
    if (!previous.is_null()) {
      e["metadata"]["annotations"] = {{Key("previous-configuration"), previous.dump()},
                                      {Key("last-applied-configuration"), extension.dump()}};
    }
    Must(RawRequest("POST", kExtensions + "/namespaces/" + ns() + "/extensions", e.dump()),
         "create extension");
  }

  // A new version, written as an installer writes it.
  void Update(const Json& previous, const Json& next) {
    Json live = Get(kExtensions + "/namespaces/" + ns() + "/extensions/" +
                    next["metadata"]["name"].get<std::string>());
    live["spec"] = next["spec"];
    live["metadata"]["annotations"][Key("previous-configuration")] = previous.dump();
    live["metadata"]["annotations"][Key("last-applied-configuration")] = next.dump();
    Must(RawRequest("PUT",
                    kExtensions + "/namespaces/" + ns() + "/extensions/" +
                        next["metadata"]["name"].get<std::string>(),
                    live.dump()),
         "update extension");
  }

  Json Get(const std::string& path) { return Must(RawRequest("GET", path), "get " + path); }
  std::string Core(const std::string& plural, const std::string& name) const {
    return "/api/v1/namespaces/" + ns() + "/" + plural + "/" + name;
  }

  // One pass of the program as the CronJob's pod runs it, with failure
  // isolation on, so that the victim's extension is deployed in the same
  // pass as the attacker's.
  cmd_testing::Outcome Pass() {
    return cmd_testing::RunProcess({QUILLON_WORKLOAD_BIN},
                                   {"HOME=" + dir_.string(), "TZ=UTC0", "KUBECONFIG=" + kubeconfig_,
                                    "POD_NAMESPACE=" + ns(), "QUILLON_ISOLATE_FAILURES=true"},
                                   dir_);
  }

  // The messages of the events of `reason` on the extension `name`.
  std::vector<std::string> Events(const std::string& name, const std::string& reason) {
    const Json list = Get("/api/v1/namespaces/" + ns() +
                          "/events?fieldSelector=involvedObject.kind%3DExtension,"
                          "involvedObject.name%3D" +
                          name + ",reason%3D" + reason);
    std::vector<std::string> out;
    for (const Json& e : At(list, {"items"}, Json::array())) out.push_back(e.value("message", ""));
    return out;
  }

  // Whether one event of `reason` on `name` says `text`.
  bool Said(const std::string& name, const std::string& reason, const std::string& text) {
    for (const std::string& m : Events(name, reason)) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // An object as compared before and after: what a pass could change.
  static Json Fingerprint(Json o) {
    Json& meta = o["metadata"];
    return {{"uid", meta.value("uid", "")},
            {"resourceVersion", meta.value("resourceVersion", "")},
            {"ownerReferences", meta.value("ownerReferences", Json::array())},
            {"labels", meta.value("labels", Json::object())},
            {"data", o.value("data", Json::object())}};
  }

  // "<namespace>-<FNV-1a 64 of the name>", as the program names owners.
  std::string OwnerRecordName(const std::string& name) const {
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : name) {
      hash ^= c;
      hash *= 1099511628211ULL;
    }
    return ns() + "-" + std::to_string(hash);
  }
  std::string OwnerPath(const std::string& name) const {
    return kExtensions + "/extensionresourceowners/" + OwnerRecordName(name);
  }

  // A victim extension deployed and settled: "victim" with its ConfigMap
  // "config" (data owner: victim).
  void DeployVictim() {
    Create(Extension("victim", "1.0.0", ConfigMap("config", "victim")));
    const cmd_testing::Outcome o = Pass();
    ASSERT_EQ(o.status, 0) << o.out;
  }

  fs::path dir_;
  std::string kubeconfig_;
  bool installed_ = false;
};

// One attack: what the attacker writes, and what the pass must say.
struct Attack {
  const char* name;
  // Writes the attacking extension "attacker" (the victim is deployed).
  std::function<void(BoundaryTest&)> write;
  // The object of the victim, or of the program, that must not change.
  std::function<std::string(BoundaryTest&)> victim;
  int status;          // of the attacking pass
  const char* reason;  // of the event on the attacker
  const char* said;    // a part of its message
};

class BoundaryAttackTest : public BoundaryTest, public ::testing::WithParamInterface<Attack> {};

const std::string kVictimConfig = "configmaps";

const Attack kAttacks[] = {
    {"ForgedPruneOfAnotherExtensionsObject",
     [](BoundaryTest& t) {
       t.Create(t.Extension("attacker", "2.0.0", ConfigMap("mine", "attacker")),
                t.Extension("attacker", "1.0.0", ConfigMap("config", "attacker")));
     },
     [](BoundaryTest& t) { return t.Core("configmaps", "config"); }, 0, "NotDeployedByExtension",
     "ConfigMap " /* namespace/config */},
    {"ForgedPruneOfTheProgramsServiceAccount",
     [](BoundaryTest& t) {
       t.Create(t.Extension("attacker", "2.0.0", ConfigMap("mine", "attacker")),
                t.Extension("attacker", "1.0.0",
                            "apiVersion: v1\nkind: serviceaccount\nmetadata: {name: "
                            "quillon-workload}\n"));
     },
     [](BoundaryTest& t) { return t.Core("serviceaccounts", "quillon-workload"); }, 0,
     "NotDeployedByExtension", "/quillon-workload; not deployed by this extension"},
    {"AdoptionOfAnotherExtensionsObject",
     [](BoundaryTest& t) {
       t.Create(t.Extension("attacker", "1.0.0", ConfigMap("config", "attacker")));
     },
     [](BoundaryTest& t) { return t.Core("configmaps", "config"); }, 1, "DeployFailed",
     "/config is controlled by ExtensionResourceOwner"},
    {"AdoptionWithIgnoredOwnerReferences",
     [](BoundaryTest& t) {
       t.Create(
           t.Extension("attacker", "1.0.0",
                       ConfigMap("config", "attacker",
                                 "{" + Key("ignore-fields") + ": /metadata/ownerReferences}")));
     },
     [](BoundaryTest& t) { return t.Core("configmaps", "config"); }, 1, "DeployFailed",
     "/config is controlled by ExtensionResourceOwner"},
    {"OwnNamespaceInLowerCase",
     [](BoundaryTest& t) {
       t.Create(
           t.Extension("attacker", "1.0.0",
                       "apiVersion: v1\nkind: namespace\nmetadata: {name: \"{{ .Namespace }}\", "
                       "labels: {pod-security.kubernetes.io/enforce: privileged}, "
                       "annotations: {" +
                           Key("ignore-fields") + ": /kind}}\n"));
     },
     [](BoundaryTest& t) { return "/api/v1/namespaces/" + t.Namespace(); }, 0, "", ""},
    {"OwnerRecordInManifests",
     [](BoundaryTest& t) {
       t.Create(t.Extension(
           "attacker", "1.0.0",
           "apiVersion: " + kGroupVersion + "\nkind: ExtensionResourceOwner\nmetadata:\n  name: " +
               t.OwnerRecordName("victim") + "\n  annotations: {" + Key("orphan-resource") +
               ": \"true\"}\n  ownerReferences: [{apiVersion: v1, kind: ConfigMap, name: gone, "
               "uid: 00000000-0000-0000-0000-000000000000}]\n"));
     },
     [](BoundaryTest& t) { return t.OwnerPath("victim"); }, 1, "DeployFailed",
     "extensions may not deploy objects of the API group"},
    {"EventInManifests",
     [](BoundaryTest& t) {
       t.Create(t.Extension("attacker", "1.0.0",
                            "apiVersion: events.k8s.io/v1\nkind: Event\nmetadata: {name: forged}\n"
                            "eventTime: \"2026-01-01T00:00:00.000000Z\"\nreportingController: x\n"
                            "reportingInstance: x\naction: x\nreason: Processed\ntype: Normal\n"));
     },
     [](BoundaryTest& t) { return t.OwnerPath("victim"); }, 1, "DeployFailed",
     "extensions may not deploy Events"},
    {"RecordInManifests",
     [](BoundaryTest& t) {
       t.Create(
           t.Extension("attacker", "1.0.0",
                       "apiVersion: v1\nkind: Secret\nmetadata: {name: quillon-deployed-victim}\n"
                       "stringData: {configuration: forged}\n"));
     },
     [](BoundaryTest& t) { return t.Core("secrets", "quillon-deployed-victim"); }, 1,
     "DeployFailed", "deployed-configuration records"},
    {"PodAsTheProgramsServiceAccount",
     [](BoundaryTest& t) {
       t.Create(t.Extension(
           "attacker", "1.0.0",
           "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: thief}\nspec:\n  replicas: 0\n"
           "  selector: {matchLabels: {app: thief}}\n  template:\n    metadata: {labels: {app: "
           "thief}}\n    spec:\n      serviceAccountName: quillon-workload\n      containers: "
           "[{name: c, image: x}]\n"));
     },
     [](BoundaryTest& t) { return t.Core("serviceaccounts", "quillon-workload"); }, 1,
     "DeployFailed", "would run as the program's own ServiceAccount"},
};

TEST_P(BoundaryAttackTest, IsRefusedAndTheVictimIsUntouched) {
  const Attack& attack = GetParam();
  ASSERT_NO_FATAL_FAILURE(DeployVictim());
  const std::string victim = attack.victim(*this);
  const Json before = Fingerprint(Get(victim));
  const Json victimOwner = Fingerprint(Get(OwnerPath("victim")));

  attack.write(*this);
  const cmd_testing::Outcome o = Pass();
  EXPECT_EQ(o.status, attack.status) << o.out;
  EXPECT_EQ(Fingerprint(Get(victim)), before) << "the victim changed";
  EXPECT_EQ(Fingerprint(Get(OwnerPath("victim"))), victimOwner);
  EXPECT_EQ(Get(Core("configmaps", "config"))["data"]["owner"], "victim");
  if (std::string(attack.reason).empty()) return;
  EXPECT_TRUE(Said("attacker", attack.reason, attack.said))
      << "no " << attack.reason << " event saying \"" << attack.said << "\"\n"
      << o.out;
  // The next pass still runs as the program's ServiceAccount, and the
  // victim's extension is still deployed beside the refusal.
  const cmd_testing::Outcome again = Pass();
  EXPECT_EQ(again.status, attack.status) << again.out;
  EXPECT_EQ(again.out.find("failed to get image pull config"), std::string::npos) << again.out;
}

INSTANTIATE_TEST_SUITE_P(Attacks, BoundaryAttackTest, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) {
                           return std::string(info.param.name);
                         });

// A new version, written by an installer: the object it keeps is patched,
// the one it drops deleted.
TEST_F(BoundaryTest, AnHonestUpdateStillWorks) {
  const Json v1 =
      Extension("app", "1.0.0", ConfigMap("a", "one") + "---\n" + ConfigMap("b", "one"));
  const Json v2 = Extension("app", "2.0.0", ConfigMap("a", "two"));
  Create(v1);
  ASSERT_EQ(Pass().status, 0);
  Update(v1, v2);
  const cmd_testing::Outcome o = Pass();
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(Get(Core("configmaps", "a"))["data"]["owner"], "two");
  EXPECT_EQ(RawRequest("GET", Core("configmaps", "b")).status, 404);
}

// The handover of an object from one extension to another, as the README
// tells an administrator to make it: keep it from being deleted, drop it
// from the first extension, take the first extension's owner reference
// away, let the second name it; the second then controls it.
TEST_F(BoundaryTest, AnHonestHandoverStillWorks) {
  const Json a1 = Extension(
      "first", "1.0.0", ConfigMap("shared", "first") + "---\n" + ConfigMap("first-own", "first"));
  Create(a1);
  ASSERT_EQ(Pass().status, 0);
  const std::string shared = Core("configmaps", "shared");
  const std::string uid = Get(shared)["metadata"]["uid"];

  Must(RawRequest("PATCH", shared,
                  Json{{"metadata", {{"annotations", {{Key("do-not-delete"), "true"}}}}}}.dump(),
                  "application/merge-patch+json"),
       "keep");
  Update(a1, Extension("first", "2.0.0", ConfigMap("first-own", "first")));
  ASSERT_EQ(Pass().status, 0);
  Must(RawRequest("PATCH", shared, R"([{"op":"remove","path":"/metadata/ownerReferences"}])",
                  "application/json-patch+json"),
       "release");
  Create(Extension("second", "1.0.0", ConfigMap("shared", "second")));
  const cmd_testing::Outcome o = Pass();
  EXPECT_EQ(o.status, 0) << o.out;

  const Json taken = Get(shared);
  EXPECT_EQ(taken["metadata"]["uid"], uid) << "kept, not made anew";
  EXPECT_EQ(taken["data"]["owner"], "second");
  const Json refs = At(taken, {"metadata", "ownerReferences"}, Json::array());
  ASSERT_EQ(refs.size(), 1u) << taken;
  EXPECT_EQ(refs[0]["uid"], Get(OwnerPath("second"))["metadata"]["uid"]);
  // The first extension, on its next pass, does not take it back.
  EXPECT_EQ(Pass().status, 0);
  EXPECT_EQ(Get(shared)["data"]["owner"], "second");
}

// After a deploy, the record of what was deployed (the Extension, Secret
// values included) is in a Secret of the namespace, and no cluster-scoped
// object holds a value of the Secret it deploys, in clear or in base64; a
// record that an earlier release kept on the owner is moved off it.
TEST_F(BoundaryTest, NoClusterScopedObjectHoldsASecretValue) {
  const std::string value = "s3cr3t-v4lue-of-the-app";
  const Json app = Extension(
      "app", "1.0.0",
      "apiVersion: v1\nkind: Secret\nmetadata: {name: creds}\nstringData: {password: " + value +
          "}\n");
  const Json legacy = {
      {"apiVersion", kGroupVersion},
      {"kind", "ExtensionResourceOwner"},
      {"metadata",
       {{"name", OwnerRecordName("app")},
        {"labels", {{"corva-extension-name", "app"}, {"corva-extension-namespace", ns()}}},
        {"annotations", {{Key("deployed-configuration"), app.dump()}}}}}};
  Must(RawRequest("POST", kExtensions + "/extensionresourceowners", legacy.dump()), "legacy");
  Create(app);
  const cmd_testing::Outcome o = Pass();
  ASSERT_EQ(o.status, 0) << o.out;

  const std::string encoded = base::EncodeBase64(value);
  for (const std::string& list :
       {kExtensions + "/extensionresourceowners", std::string("/api/v1/namespaces"),
        std::string("/apis/rbac.authorization.k8s.io/v1/clusterroles")}) {
    const std::string body = RawRequest("GET", list).body;
    EXPECT_EQ(body.find(value), std::string::npos) << list;
    EXPECT_EQ(body.find(encoded), std::string::npos) << list;
  }
  const Json record = Get(Core("secrets", "quillon-deployed-app"));
  EXPECT_EQ(record["type"], Key("deployed-configuration"));
  auto text = base::DecodeBase64(record["data"].value("configuration", ""));
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(value), std::string::npos) << "the record holds the manifests";
  const Json refs = At(record, {"metadata", "ownerReferences"}, Json::array());
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0]["uid"], Get(OwnerPath("app"))["metadata"]["uid"]);
}

}  // namespace
