// The preview of the next pass against the local control plane: each thing
// a pass can do to an object (create, patch, nothing, delete, keep, already
// gone, stowd), for a new extension too (whose records the pass creates and
// then updates), shown as the diff of the live object and the server's
// dry-run answer (old and new value of a changed field, the fix-ups and
// ownership a pass applies, Secret values masked), and nothing stored: no
// resource version moves (of any kind it touches, Events and the Namespace
// included) and every write request is a server dry run. As the workload's
// ServiceAccount (deploy/rbac.yaml), it foresees what the pass would be
// refused.
#include "workload/preview.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/base64.h"
#include "base/system.h"
#include "cluster_fixture.h"
#include "json/json.h"
#include "kube/errors.h"
#include "testing/deploy_identity.h"
#include "testing/system_keys.h"
#include "workload/extension_status_handler.h"

namespace workload {
namespace {

using testing_support::Key;

using Json = nlohmann::json;
using testing_support::RawRequest;
using workload_testing::DeploymentYaml;
using workload_testing::MakeExtension;

std::string Secret(const std::string& name, const std::string& a, const std::string& b) {
  return "apiVersion: v1\nkind: Secret\nmetadata: {name: " + name + "}\nstringData: {a: " + a +
         ", b: " + b + "}\n";
}

std::string ConfigMap(const std::string& name, const std::string& value = "1") {
  return "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: " + name + "}\ndata: {v: \"" + value +
         "\"}\n";
}

class PreviewTest : public workload_testing::ReconcileClusterTest {
 protected:
  void TearDown() override {
    testing_support::RemoveDeployIdentity(ns());
    ReconcileClusterTest::TearDown();
  }

  std::map<std::string, std::string> Versions() { return testing_support::ResourceVersions(ns()); }

  void MergePatch(const std::string& path, const Json& patch) {
    const auto r = RawRequest("PATCH", path, patch.dump(), "application/merge-patch+json");
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

TEST_F(PreviewTest, ShowsWhatTheNextPassWouldDoAndStoresNothing) {
  // Version 1, deployed by a real pass.
  const std::string v1_objects = DeploymentYaml("app") + "---\n" + ConfigMap("changed") + "---\n" +
                                 "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: same}\n" +
                                 "---\n" + ConfigMap("dropped") + "---\n" + ConfigMap("protected") +
                                 "---\n" + ConfigMap("vanished") + "---\n" + ConfigMap("packaged") +
                                 "---\n" + Secret("token", "keep-me-secret", "old-secret");
  const api::Extension v1 = Create(MakeExtension(ns(), "web", v1_objects, "1.0.0"));
  {
    auto handler = NewExtensionHandler(Provider());
    ASSERT_TRUE(handler.has_value());
    ASSERT_TRUE((*handler)->Reconcile().has_value()) << log_.Text();
  }
  // The Deployment controller (when the control plane runs one) writes the
  // Deployment's status on its own time: let it settle first.
  ASSERT_TRUE(testing_support::SettleDeployment(ns(), "app", testing_support::Health::kHealthy));
  // Right after the pass, the next one would change nothing and send
  // nothing: the Deployment's container list differs from the configured
  // one only by the defaults the server filled in.
  {
    auto unchanged = PreviewPass(config_, log_.logger());
    ASSERT_TRUE(unchanged.has_value()) << unchanged.error().Message();
    EXPECT_FALSE(unchanged->error.has_value());
    EXPECT_FALSE(unchanged->Changes());
    ASSERT_EQ(unchanged->entries.size(), 8u);
    for (const PreviewEntry& e : unchanged->entries) {
      EXPECT_FALSE(e.changes) << e.ToJson();
      EXPECT_EQ(e.diff, "") << e.ToJson();
      // A Secret's stringData is stored as data: the patch sends it again.
      if (e.gvk.kind == "Secret" && e.action == "patch") continue;
      EXPECT_EQ(e.action, "unchanged") << e.ToJson();
      EXPECT_TRUE(e.patch.is_null());
    }
  }
  // What happened since: one object protected, one removed by hand, one
  // taken over by stowd (it still carries the extension's owner reference).
  const std::string cms = "/api/v1/namespaces/" + ns() + "/configmaps/";
  MergePatch(cms + "protected",
             {{"metadata", {{"annotations", {{Key("do-not-delete"), "True"}}}}}});
  MergePatch(cms + "packaged", {{"metadata", {{"labels", {{"stowd.dev/app", "pkg"}}}}}});
  ASSERT_EQ(RawRequest("DELETE", cms + "vanished").status, 200);
  // Version 2: one object changed, one unchanged, three dropped, two new
  // (one a Secret); and a second extension not deployed yet.
  api::Extension v2 = Read("web");
  v2.Spec.Version = "2.0.0";
  v2.Spec.Objects = DeploymentYaml("app") + "---\n" + ConfigMap("changed", "2") + "---\n" +
                    "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: same}\n---\n" +
                    ConfigMap("packaged") + "---\n" + ConfigMap("added") + "---\n" +
                    "apiVersion: v1\nkind: Secret\nmetadata: {name: credentials}\n"
                    "stringData: {password: hunter2}\n---\n" +
                    Secret("token", "keep-me-secret", "new-secret");
  v2.SetAnnotations({{PreviousConfigurationAnnotation(), json::Marshal(v1.ToJson())}});
  ASSERT_TRUE(k8s_->CachingClient().Update(v2).has_value());
  Create(MakeExtension(ns(), "zz-other", ConfigMap("other")));

  const auto before = Versions();
  auto preview = PreviewPass(config_, log_.logger());
  ASSERT_TRUE(preview.has_value()) << preview.error().Message();
  EXPECT_FALSE(preview->error.has_value()) << preview->error->Message();

  std::set<std::string> got;
  std::map<std::string, PreviewEntry> by_name;
  for (const PreviewEntry& e : preview->entries) {
    got.insert(e.extension + ": " + e.action + " " + e.gvk.kind + " " + e.name);
    by_name[e.name] = e;
    if (!e.gvk.kind.empty() && e.gvk.kind != "Namespace") {
      EXPECT_EQ(e.namespace_, ns());
    }
  }
  EXPECT_EQ(
      got, (std::set<std::string>{"web: patch Deployment app", "web: patch ConfigMap changed",
                                  "web: patch ServiceAccount same", "web: stowd ConfigMap packaged",
                                  "web: create ConfigMap added", "web: create Secret credentials",
                                  "web: delete ConfigMap dropped", "web: keep ConfigMap protected",
                                  "web: gone ConfigMap vanished", "web: patch Secret token",
                                  "zz-other: create ConfigMap other"}));
  EXPECT_TRUE(preview->Changes());

  // The patch a pass would send, and the diff of what it would change: the
  // changed field with its old and new value, the restamp.
  EXPECT_EQ(by_name["changed"].patch["data"], (Json{{"v", "2"}}));
  EXPECT_TRUE(by_name["changed"].changes);
  const std::string& changed = by_name["changed"].diff;
  EXPECT_TRUE(changed.starts_with("--- live/v1.ConfigMap." + ns() +
                                  ".changed\n+++ merged/v1.ConfigMap." + ns() + ".changed\n@@ "))
      << changed;
  EXPECT_NE(changed.find("\n-  v: \"1\"\n+  v: \"2\"\n"), std::string::npos) << changed;
  EXPECT_NE(
      changed.find("\n-    corva-extension-version: 1.0.0\n+    corva-extension-version: 2.0.0\n"),
      std::string::npos)
      << changed;
  EXPECT_TRUE(by_name["app"].changes);  // restamped
  // A new object: all of it added, with what a pass adds.
  const std::string& added = by_name["added"].diff;
  EXPECT_TRUE(added.starts_with("--- live/v1.ConfigMap." + ns() +
                                ".added\n+++ merged/v1.ConfigMap." + ns() + ".added\n@@ -0,0 +1,"))
      << added;
  for (const std::string& line :
       std::vector<std::string>{"+  namespace: " + ns() + "\n", "+    corva-extension-name: web\n",
                                "+    " + Key("extension-version") + ": 2.0.0\n",
                                "+    kind: ExtensionResourceOwner\n", "+    controller: true\n"}) {
    EXPECT_NE(added.find(line), std::string::npos) << line << " in\n" << added;
  }
  EXPECT_EQ(added.find("\n "), std::string::npos) << added;  // no kept line
  // A dropped object: all of it removed.
  const std::string& dropped = by_name["dropped"].diff;
  EXPECT_NE(dropped.find("\n-kind: ConfigMap\n"), std::string::npos) << dropped;
  EXPECT_EQ(dropped.find("\n+ "), std::string::npos) << dropped;
  // stowd's object loses the extension's owner reference, nothing else.
  EXPECT_TRUE(by_name["packaged"].patch["metadata"]["ownerReferences"].is_null())
      << by_name["packaged"].patch;
  EXPECT_NE(by_name["packaged"].diff.find("\n-  ownerReferences:\n"), std::string::npos)
      << by_name["packaged"].diff;
  for (const char* name : {"protected", "vanished"}) {
    EXPECT_FALSE(by_name[name].changes) << name;
    EXPECT_EQ(by_name[name].diff, "") << name;
  }
  // A new version restamps every object (and records what it applied), and
  // changes nothing else of this one.
  Json restamp = by_name["same"].patch;
  EXPECT_EQ(
      restamp["metadata"]["annotations"].erase("kubectl.kubernetes.io/last-applied-configuration"),
      1u);
  EXPECT_EQ(restamp, (Json{{"metadata",
                            {{"annotations", {{Key("extension-version"), "2.0.0"}}},
                             {"labels", {{"corva-extension-version", "2.0.0"}}}}}}))
      << restamp;
  // Neither the managed fields, the last-applied records nor what the
  // server assigns on its own are shown.
  for (const PreviewEntry& e : preview->entries) {
    for (const char* hidden : {"managedFields", "last-applied-configuration", "resourceVersion",
                               "creationTimestamp", "selfLink"}) {
      EXPECT_EQ(e.diff.find(hidden), std::string::npos) << hidden << " in\n" << e.diff;
    }
  }
  // Secret values masked: a new one, one unchanged, one changed; no value in
  // the clear or in base64 anywhere in the preview.
  EXPECT_NE(by_name["credentials"].diff.find("\n+  password: \"***\"\n"), std::string::npos)
      << by_name["credentials"].diff;
  EXPECT_EQ(by_name["credentials"].patch, nullptr);
  const std::string& token = by_name["token"].diff;
  EXPECT_NE(token.find("\n   a: \"***\"\n-  b: \"*** (before)\"\n+  b: \"*** (after)\"\n"),
            std::string::npos)
      << token;
  std::string all;
  for (const PreviewEntry& e : preview->entries) all += e.ToJson().dump();
  for (const std::string value : {"hunter2", "keep-me-secret", "old-secret", "new-secret"}) {
    EXPECT_EQ(all.find(value), std::string::npos) << value;
    EXPECT_EQ(all.find(base::EncodeBase64(value)), std::string::npos) << value;
  }

  // Nothing stored: every write went out as a dry run, and no resource
  // version moved.
  size_t writes = 0;
  for (const kube::Request& r : preview->requests) {
    if (r.method == "GET") continue;
    ++writes;
    EXPECT_NE(r.path.find("dryRun=All"), std::string::npos) << r.method << " " << r.path;
  }
  EXPECT_GE(writes, 5u);
  EXPECT_EQ(Versions(), before);
  EXPECT_EQ(RawRequest("GET", cms + "added").status, 404);
  EXPECT_EQ(RawRequest("GET", cms + "dropped").status, 200);

  // One extension only; and one that is not there.
  auto other = PreviewPass(config_, log_.logger(), "zz-other");
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  ASSERT_EQ(other->entries.size(), 1u);
  EXPECT_EQ(other->entries[0].ToJson(), (Json{{"extension", "zz-other"},
                                              {"action", "create"},
                                              {"apiVersion", "v1"},
                                              {"kind", "ConfigMap"},
                                              {"namespace", ns()},
                                              {"name", "other"},
                                              {"changes", true},
                                              {"diff", other->entries[0].diff}}));
  EXPECT_NE(other->entries[0].diff.find("\n+  v: \"1\"\n"), std::string::npos)
      << other->entries[0].diff;
  auto missing = PreviewPass(config_, log_.logger(), "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "extension missing is not an extension of namespace " +
                                           ns() + " whose life cycle quillon-workload owns");
  EXPECT_EQ(Versions(), before);
}

// A pass that would fail shows the objects before the failure and the error.
TEST_F(PreviewTest, APassThatWouldFail) {
  // "a" fails at its second object, which the server refuses (a name that
  // is no DNS subdomain), after its first one; "b" comes after it.
  Create(MakeExtension(ns(), "a",
                       ConfigMap("first") + "---\n" +
                           "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: Not_A_Name}\n"));
  Create(MakeExtension(ns(), "b", ConfigMap("second")));
  auto preview = PreviewPass(config_, log_.logger());
  ASSERT_TRUE(preview.has_value()) << preview.error().Message();
  ASSERT_TRUE(preview->error.has_value());
  EXPECT_TRUE(preview->error->Message().starts_with("failed to reconcile for extension a: "))
      << preview->error->Message();
  // What "a" would do before its failure is shown; the stage stops at the
  // first failing extension, as a pass does, so nothing of "b" is.
  std::set<std::string> got;
  for (const PreviewEntry& e : preview->entries) got.insert(e.extension + ": " + e.name);
  EXPECT_TRUE(got.contains("a: first")) << ::testing::PrintToString(got);
  for (const std::string& entry : got) EXPECT_FALSE(entry.starts_with("b: ")) << entry;
}

// As the workload's ServiceAccount with deploy/rbac.yaml's rights, the
// preview foresees what the pass would be refused: deploy/rbac.yaml grants
// nothing on Services, so an extension holding one fails at it (after the
// objects before it); as an administrator the same preview says "create". A pull secret the account
// may not read ends the pass at its set-up. Nothing is stored either way.
TEST_F(PreviewTest, AsTheServiceAccountItForeseesTheRefusals) {
  testing_support::InstallDeployIdentity(ns());
  Create(MakeExtension(ns(), "web",
                       ConfigMap("settings") + "---\napiVersion: v1\nkind: Service\n"
                                               "metadata: {name: credentials}\n"
                                               "spec: {ports: [{port: 80}]}\n"));
  const auto before = Versions();

  auto as_admin = PreviewPass(config_, log_.logger());
  ASSERT_TRUE(as_admin.has_value()) << as_admin.error().Message();
  EXPECT_FALSE(as_admin->error.has_value()) << as_admin->error->Message();
  std::string listed;
  for (const PreviewEntry& e : as_admin->entries) listed += e.ToJson().dump() + "\n";
  ASSERT_EQ(as_admin->entries.size(), 2u) << listed;
  EXPECT_EQ(as_admin->entries[1].action + " " + as_admin->entries[1].name, "create credentials");

  kube::RestConfig as_workload = config_;
  as_workload.impersonate.user = testing_support::DeployServiceAccountUser(ns());
  auto refused = PreviewPass(as_workload, log_.logger());
  ASSERT_TRUE(refused.has_value()) << refused.error().Message();
  ASSERT_TRUE(refused->error.has_value());
  EXPECT_TRUE(kube::IsForbidden(*refused->error)) << refused->error->Message();
  EXPECT_NE(refused->error->Message().find("services \"credentials\" is forbidden"),
            std::string::npos)
      << refused->error->Message();
  ASSERT_EQ(refused->entries.size(), 1u);
  EXPECT_EQ(refused->entries[0].action + " " + refused->entries[0].name, "create settings");

  PreviewOptions other_secret;
  other_secret.pull_secret = {.Namespace = "default", .Name = "other-pull-secret"};
  auto no_pull = PreviewPass(as_workload, log_.logger(), other_secret);
  ASSERT_TRUE(no_pull.has_value()) << no_pull.error().Message();
  ASSERT_TRUE(no_pull->error.has_value());
  EXPECT_TRUE(kube::IsForbidden(*no_pull->error)) << no_pull->error->Message();
  EXPECT_TRUE(no_pull->error->Message().starts_with("failed to get image pull config: "))
      << no_pull->error->Message();
  EXPECT_TRUE(no_pull->entries.empty());

  EXPECT_EQ(Versions(), before);
}

// The pull secret the options name is the one bound to the ServiceAccounts
// the pass deploys.
TEST_F(PreviewTest, BindsThePullSecretItIsGiven) {
  const Json secret = {{"apiVersion", "v1"},
                       {"kind", "Secret"},
                       {"metadata", {{"name", "regcred"}}},
                       {"type", "kubernetes.io/dockerconfigjson"},
                       {"data", {{".dockerconfigjson", base::EncodeBase64("{\"auths\":{}}")}}}};
  ASSERT_EQ(RawRequest("POST", "/api/v1/namespaces/" + ns() + "/secrets", secret.dump()).status,
            201);
  Create(MakeExtension(ns(), "web",
                       "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: runner}\n"));
  for (const auto& [name, bound] : {std::pair{std::string("corva-imagepull-secret"), false},
                                    std::pair{std::string("regcred"), true}}) {
    PreviewOptions options;
    options.pull_secret = {.Namespace = ns(), .Name = name};
    auto preview = PreviewPass(config_, log_.logger(), options);
    ASSERT_TRUE(preview.has_value()) << preview.error().Message();
    ASSERT_EQ(preview->entries.size(), 1u);
    EXPECT_EQ(preview->entries[0].diff.find("+- name: regcred\n") != std::string::npos, bound)
        << name << "\n"
        << preview->entries[0].diff;
  }
}

// A field the object's ignore-fields annotation leaves to other writers: the
// pass keeps the value another writer set, and the preview says so beside
// its verdict (and in its machine form) while reporting no change.
TEST_F(PreviewTest, FieldsLeftToOtherWritersAreShownAsKept) {
  const std::string objects =
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: tuned\n"
      "  annotations: {" +
      Key("ignore-fields") +
      ": /data/v}\n"
      "data: {v: \"1\", w: \"1\"}\n";
  Create(MakeExtension(ns(), "web", objects, "1.0.0"));
  {
    auto handler = NewExtensionHandler(Provider());
    ASSERT_TRUE(handler.has_value());
    ASSERT_TRUE((*handler)->Reconcile().has_value()) << log_.Text();
  }
  MergePatch("/api/v1/namespaces/" + ns() + "/configmaps/tuned", {{"data", {{"v", "other"}}}});
  const auto before = Versions();

  auto preview = PreviewPass(config_, log_.logger());
  ASSERT_TRUE(preview.has_value()) << preview.error().Message();
  const PreviewEntry* entry = nullptr;
  for (const PreviewEntry& e : preview->entries) {
    if (e.gvk.kind == "ConfigMap" && e.name == "tuned") entry = &e;
  }
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->changes) << entry->ToJson();
  EXPECT_EQ(entry->kept_fields, std::vector<std::string>{"/data/v"}) << entry->ToJson();
  EXPECT_NE(entry->Verdict().find("kept as other writers set them: /data/v"), std::string::npos)
      << entry->Verdict();
  EXPECT_EQ(entry->ToJson()["keptFields"], Json::array({"/data/v"}));
  EXPECT_EQ(Versions(), before);
}

}  // namespace
}  // namespace workload
