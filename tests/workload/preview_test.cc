// The preview of the next pass against the local control plane: each thing
// a pass can do to an object (create, patch, nothing, delete, keep, already
// gone, stowd), for a new extension too (whose records the pass creates and
// then updates), shown with the fix-ups and ownership a pass applies, and
// nothing stored: no resource version moves and every write request is a
// server dry run.
#include "workload/preview.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/system.h"
#include "cluster_fixture.h"
#include "json/json.h"
#include "workload/extension_status_handler.h"

namespace workload {
namespace {

using Json = nlohmann::json;
using testing_support::RawRequest;
using workload_testing::DeploymentYaml;
using workload_testing::MakeExtension;

std::string Key(std::string_view suffix) {
  return std::string(base::kSystemDomain) + "/" + std::string(suffix);
}

std::string ConfigMap(const std::string& name, const std::string& value = "1") {
  return "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: " + name + "}\ndata: {v: \"" + value +
         "\"}\n";
}

class PreviewTest : public workload_testing::ReconcileClusterTest {
 protected:
  // The resource version of every object the pass or its preview could
  // touch, by "resource/name".
  std::map<std::string, std::string> Versions() {
    const std::string group = "/apis/clusters." + std::string(base::kSystemDomain) + "/v1alpha1";
    std::map<std::string, std::string> out;
    for (const std::string& path :
         {"/api/v1/namespaces/" + ns() + "/configmaps", "/api/v1/namespaces/" + ns() + "/secrets",
          "/api/v1/namespaces/" + ns() + "/serviceaccounts",
          group + "/namespaces/" + ns() + "/extensions",
          group + "/namespaces/" + ns() + "/extensionintegrations",
          group + "/extensionresourceowners?labelSelector=corva-extension-namespace%3D" + ns()}) {
      const Json list = Json::parse(RawRequest("GET", path).body, nullptr, false);
      for (const Json& item : list.value("items", Json::array())) {
        // What the service account controllers add to every namespace, on
        // their own time.
        const std::string name = item["metadata"].value("name", "");
        if (name == "default" || name.starts_with("default-token-")) continue;
        out[path + "/" + item["metadata"].value("name", "")] =
            item["metadata"].value("resourceVersion", "");
      }
    }
    const Json self = Json::parse(RawRequest("GET", "/api/v1/namespaces/" + ns()).body);
    out["namespace"] = self["metadata"]["resourceVersion"];
    return out;
  }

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
                                 "---\n" + ConfigMap("vanished") + "---\n" + ConfigMap("packaged");
  const api::Extension v1 = Create(MakeExtension(ns(), "web", v1_objects, "1.0.0"));
  {
    auto handler = NewExtensionHandler(Provider());
    ASSERT_TRUE(handler.has_value());
    ASSERT_TRUE((*handler)->Reconcile().has_value()) << log_.Text();
  }
  // Right after the pass, the next one would change nothing. It sends the
  // Deployment's container list, which the server filled with defaults, and
  // the server finds nothing changed.
  {
    auto unchanged = PreviewPass(config_, log_.logger());
    ASSERT_TRUE(unchanged.has_value()) << unchanged.error().Message();
    EXPECT_FALSE(unchanged->error.has_value());
    ASSERT_EQ(unchanged->entries.size(), 7u);
    for (const PreviewEntry& e : unchanged->entries) {
      if (e.gvk.kind == "Deployment") {
        EXPECT_EQ(e.action, "patch") << e.ToJson();
        EXPECT_FALSE(e.changes) << e.ToJson();
        EXPECT_TRUE(e.patch["spec"]["template"]["spec"].contains("containers")) << e.ToJson();
        continue;
      }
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
                    "stringData: {password: hunter2}\n";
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
  EXPECT_EQ(got, (std::set<std::string>{
                     "web: patch Deployment app", "web: patch ConfigMap changed",
                     "web: patch ServiceAccount same", "web: stowd ConfigMap packaged",
                     "web: create ConfigMap added", "web: create Secret credentials",
                     "web: delete ConfigMap dropped", "web: keep ConfigMap protected",
                     "web: gone ConfigMap vanished", "zz-other: create ConfigMap other"}));

  // The patch a pass would send, and the object with what a pass adds.
  EXPECT_EQ(by_name["changed"].patch["data"], (Json{{"v", "2"}}));
  EXPECT_TRUE(by_name["changed"].changes);
  EXPECT_TRUE(by_name["app"].changes);  // restamped
  const Json& added = by_name["added"].object;
  EXPECT_EQ(added["metadata"]["namespace"], ns());
  EXPECT_EQ(added["metadata"]["labels"]["corva-extension-name"], "web");
  EXPECT_EQ(added["metadata"]["annotations"][Key("extension-version")], "2.0.0");
  ASSERT_EQ(added["metadata"]["ownerReferences"].size(), 1u);
  EXPECT_EQ(added["metadata"]["ownerReferences"][0]["kind"], "ExtensionResourceOwner");
  EXPECT_TRUE(added["metadata"]["annotations"].contains(
      "kubectl.kubernetes.io/last-applied-configuration"));
  EXPECT_TRUE(by_name["packaged"].patch["metadata"]["ownerReferences"].is_null())
      << by_name["packaged"].patch;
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
  // No Secret value in the preview.
  EXPECT_EQ(by_name["credentials"].object["stringData"]["password"], "REDACTED");
  std::string all;
  for (const PreviewEntry& e : preview->entries) all += e.ToJson().dump();
  EXPECT_EQ(all.find("hunter2"), std::string::npos);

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
                                              {"object", other->entries[0].object}}));
  auto missing = PreviewPass(config_, log_.logger(), "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "extension missing is not an extension of namespace " +
                                           ns() + " whose life cycle quillon-workload owns");
  EXPECT_EQ(Versions(), before);
}

// A pass that would fail shows the objects before the failure and the error.
TEST_F(PreviewTest, APassThatWouldFail) {
  Create(MakeExtension(ns(), "a", ConfigMap("first") + "---\nkind: {{ .Nope }}\n"));
  Create(MakeExtension(ns(), "b", ConfigMap("second")));
  auto preview = PreviewPass(config_, log_.logger());
  ASSERT_TRUE(preview.has_value()) << preview.error().Message();
  ASSERT_TRUE(preview->error.has_value());
  EXPECT_TRUE(preview->error->Message().starts_with("failed to reconcile for extension a: "))
      << preview->error->Message();
  // The stage stops at the first failing extension, as a pass does.
  for (const PreviewEntry& e : preview->entries) EXPECT_NE(e.extension, "b");
}

}  // namespace
}  // namespace workload
