// The dynamic object client against the local control plane: create with
// the last-applied record, three-way apply, status writes, the
// delete-and-re-create fallback and bad input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "access_support.h"
#include "client/apply_annotations.h"
#include "client/dynamic_client.h"
#include "kube/builtin_types.h"
#include "kube/errors.h"
#include "kube/rest_mapper.h"

namespace client {
namespace {

using access_test::Live;
using access_test::Obj;
using nlohmann::json;
using namespace std::chrono_literals;

// Exercises create, apply and status writes against a real control plane while the client's own
// pauses run on a fake clock. Tests send an object through client_, then read the stored one back
// with Live and compare it with what the caller's object now holds, since a successful call also
// fills that object from the server. SetUp makes a new client for each test, and differences in
// its request count show how many calls an apply took. A test that expects the
// delete-and-re-create fallback to succeed must first tie the fake pauses to the collector's real
// progress.
class DynamicTest : public testing_support::ControlPlaneTest {
 protected:
  // Runs once for the whole suite. The last argument makes Widget namespaced and Gadget
  // cluster-scoped, which the object paths in the tests depend on.
  static void SetUpTestSuite() {
    access_test::EnsureCRD("widgets", "Widget", true);
    access_test::EnsureCRD("gadgets", "Gadget", false);
  }

  void SetUp() override {
    ControlPlaneTest::SetUp();
    config_ = access_test::ControlPlaneConfig();
    DynamicClientOptions options;
    // The client works with this very clock, so pauses made inside it can be read from clock_
    // afterwards. clock_ is declared before client_ and is therefore destroyed after it.
    options.clock = &clock_;
    auto made = newDynamicClient(config_, access_test::DiscardLogger(), options);
    // A fatal failure in SetUp makes the framework skip the test body, so tests can use client_
    // without checking it.
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    client_ = std::move(*made);
  }

  // A foreground delete always goes through the garbage collector, which
  // takes real time: each pause of the fallback's poll lasts until the
  // object at `path` is gone, so the poll's count of seconds stays fake.
  void PausesWaitForTheCollector(const std::string& path) {
    // The path is captured by value because the hook runs long after this method has returned.
    clock_.OnSleep(
        [path](base::Duration) { access_test::Eventually([&] { return Live(path).is_null(); }); });
  }

  // A running total, so tests take a reading before a call and subtract it afterwards.
  uint64_t Requests() const { return client_->transport()->Stats().requests; }

  // A manifest with the test's namespace filled in for "NS".
  kube::Unstructured Manifest(std::string text) {
    // Replaces every "NS" in the text, in names as well as in the namespace field: "g-NS" becomes
    // "g-" plus the test's namespace. The search starts over from the beginning each time and ends
    // because a Kubernetes namespace name is lower case and cannot bring in a new "NS". A manifest
    // must not contain those two capitals for any other purpose.
    for (size_t at; (at = text.find("NS")) != std::string::npos;) text.replace(at, 2, ns());
    return Obj(text);
  }

  // Covers the core v1 group alone; paths in other groups are spelled out where they are used.
  std::string Path(const std::string& rest) { return "/api/v1/namespaces/" + ns() + "/" + rest; }

  base::FakeClock clock_;
  kube::RestConfig config_;
  std::unique_ptr<dynamicClient> client_;
};

// The annotations map must exist, because indexing a const json object with a missing key is
// undefined. A missing record inside that map gives an empty string.
std::string LastApplied(const json& obj) {
  return obj["metadata"]["annotations"].value(std::string(kLastAppliedConfigAnnotation), "");
}

TEST_F(DynamicTest, CreatesAppliesAndWritesStatusOfSchemalessObjects) {
  struct Case {
    std::string name;
    std::string manifest;  // with data.v / spec.v = "1"
    std::string path;      // of the live object
  };
  // Only the manifests pass through Manifest, so the paths insert ns() themselves.
  const Case cases[] = {
      {"configmap",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm","namespace":"NS"},"data":{"v":"1"}})",
       Path("configmaps/cm")},
      {"namespaced custom kind",
       R"({"apiVersion":"test.quillon.dev/v1","kind":"Widget","metadata":{"name":"w","namespace":"NS"},"spec":{"v":"1"}})",
       "/apis/test.quillon.dev/v1/namespaces/" + ns() + "/widgets/w"},
      // The namespace a cluster-scoped object names is ignored throughout:
      // not sent, not recorded as applied, not compared.
      {"cluster-scoped custom kind naming a namespace",
       R"({"apiVersion":"test.quillon.dev/v1","kind":"Gadget","metadata":{"name":"g-NS","namespace":"NS"},"spec":{"v":"1"}})",
       "/apis/test.quillon.dev/v1/gadgets/g-" + ns()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kube::Unstructured obj = Manifest(c.manifest);
    // Copied before Create, which fills obj with the server's reply. The expected record has to be
    // computed from the manifest as it was written.
    kube::Unstructured without = obj;
    ASSERT_TRUE(client_->Create(obj).has_value());
    json live = Live(c.path);
    ASSERT_TRUE(live.is_object());
    EXPECT_EQ(obj.GetUID(), live["metadata"]["uid"]);
    EXPECT_EQ(LastApplied(live), LastApplied(obj.Object()));
    // The expected record for the cluster-scoped kind must lack the namespace, so it is removed
    // before encoding.
    if (c.name.starts_with("cluster")) dropNamespace(without);
    auto encoded = GetModifiedConfiguration(without, false, SchemalessJSONEncoder());
    EXPECT_EQ(LastApplied(live), *encoded);

    // The same configuration again: one read, no patch.
    const uint64_t before = Requests();
    kube::Unstructured same = Manifest(c.manifest);
    ASSERT_TRUE(client_->Update(same).has_value());
    EXPECT_EQ(Requests() - before, 1u);
    // Even without a patch the caller's object takes on the live state that was read.
    EXPECT_EQ(same.GetResourceVersion(), live["metadata"]["resourceVersion"]);

    // A change: one read and one patch.
    kube::Unstructured changed = Manifest(c.manifest);
    // A reference into changed, so the assignment below edits the manifest itself. The ConfigMap
    // keeps its value under data, the custom kinds under spec.
    json& field = c.name == "configmap" ? changed.Object()["data"] : changed.Object()["spec"];
    field["v"] = "2";
    const uint64_t before_change = Requests();
    // Update options are not consulted: a dry run still writes.
    kube::UpdateOptions dry_run;
    dry_run.dry_run = true;
    ASSERT_TRUE(client_->Update(changed, dry_run).has_value());
    EXPECT_EQ(Requests() - before_change, 2u);
    json after = Live(c.path);
    EXPECT_EQ(c.name == "configmap" ? after["data"]["v"] : after["spec"]["v"], "2");
    EXPECT_EQ(changed.GetResourceVersion(), after["metadata"]["resourceVersion"]);
    // The record is compact JSON, so the search text has no space after the colon.
    EXPECT_NE(LastApplied(after).find("\"v\":\"2\""), std::string::npos);

    // A ConfigMap has no status, so this part is for the custom kinds.
    if (c.name != "configmap") {
      // changed already carries the resource version that the apply returned, so the status write
      // starts from the current object.
      changed.Object()["status"] = {{"phase", "Ready"}};
      ASSERT_TRUE(client_->Status()->Update(changed).has_value());
      EXPECT_EQ(Live(c.path)["status"]["phase"], "Ready");
      EXPECT_EQ(changed.Object()["status"]["phase"], "Ready");
      ASSERT_TRUE(client_->Status()
                      ->Patch(changed, kube::PatchData::Merge(R"({"status":{"phase":"Done"}})"))
                      .has_value());
      EXPECT_EQ(Live(c.path)["status"]["phase"], "Done");
      EXPECT_EQ(changed.Object()["status"]["phase"], "Done");
    }
  }
  // A cluster-scoped object does not go away with the test's namespace, so it is deleted by name.
  testing_support::RawRequest("DELETE", "/apis/test.quillon.dev/v1/gadgets/g-" + ns());
}

TEST_F(DynamicTest, RemovedFieldIsSentAsNullWhileAnotherWritersFieldSurvives) {
  const std::string manifest =
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm","namespace":"NS"},"data":{"a":"1","b":"2"}})";
  kube::Unstructured obj = Manifest(manifest);
  ASSERT_TRUE(client_->Create(obj).has_value());
  // Writes past the client, so the last-applied record still lists just a and b. That is what
  // marks c and the label as belonging to someone else.
  auto other = testing_support::RawRequest("PATCH", Path("configmaps/cm"),
                                           R"({"data":{"c":"3"},"metadata":{"labels":{"x":"y"}}})",
                                           "application/merge-patch+json");
  ASSERT_EQ(other.status, 200) << other.body;

  kube::Unstructured desired = Manifest(manifest);
  // The three inputs now differ: the record has a and b, the desired data has a, and the live data
  // has a, b and c. Key b is in the record but no longer desired, so it is removed; c is not in
  // the record, so it stays.
  desired.Object()["data"].erase("b");
  ASSERT_TRUE(client_->Update(desired).has_value());
  json live = Live(Path("configmaps/cm"));
  EXPECT_EQ(live["data"], json({{"a", "1"}, {"c", "3"}}));
  EXPECT_EQ(live["metadata"]["labels"]["x"], "y");
  // The caller's object ends up with the merged result, including c, which it never asked for.
  EXPECT_EQ(desired.Object()["data"], live["data"]);
}

// kubectl works out its own three-way difference from the record this client stored. It reports
// "unchanged" only when that difference is empty, so the test checks the record as well as the
// live fields.
TEST_F(DynamicTest, KubectlFindsNothingToChangeAfterAnApply) {
  const std::string manifest =
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"NS","labels":{"app":"web"}},
      "spec":{"replicas":1,"selector":{"matchLabels":{"app":"web"}},"template":{"metadata":{"labels":{"app":"web"}},
      "spec":{"containers":[{"name":"c","image":"registry.quillon.dev/web:1","ports":[{"containerPort":80}]}]}}}})";
  kube::Unstructured obj = Manifest(manifest);
  ASSERT_TRUE(client_->Create(obj).has_value());
  kube::Unstructured desired = Manifest(manifest);
  desired.Object()["spec"]["template"]["spec"]["containers"][0]["image"] =
      "registry.quillon.dev/web:2";
  ASSERT_TRUE(client_->Update(desired).has_value());

  // The namespace in the file name keeps tests that share the temporary directory apart.
  const std::string file = ::testing::TempDir() + "/access-kubectl-" + ns() + ".json";
  {
    // Built again from the manifest, because Update has replaced the content of desired with the
    // server's reply. The file must hold just what a user would have written.
    kube::Unstructured written = Manifest(manifest);
    written.Object()["spec"]["template"]["spec"]["containers"][0]["image"] =
        "registry.quillon.dev/web:2";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // kubectl opens it.
    std::ofstream(file) << written.Object().dump(2);
  }
  // Only standard output is compared: kubectl's discovery may warn on
  // standard error about a group version that another test's resource
  // definition is adding or removing at that moment.
  const std::string err_file = file + ".stderr";
  const std::string cmd = "kubectl --kubeconfig " + testing_support::GetControlPlane().kubeconfig +
                          " apply -f " + file + " 2>" + err_file;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  // Called after the output has been read to its end; it waits for kubectl to exit and returns its
  // status.
  const int status = pclose(pipe);
  std::string err;
  {
    std::ifstream in(err_file);
    err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Both files are removed before the checks, so they are cleaned up even when a check fails.
  std::remove(file.c_str());
  std::remove(err_file.c_str());
  EXPECT_EQ(status, 0) << out << err;
  EXPECT_EQ(out, "deployment.apps/web unchanged\n") << err;
}

TEST_F(DynamicTest, RefusedChangeFallsBackToForegroundDeleteAndRecreate) {
  // The garbage collector must remove the ReplicaSet that the deployment
  // controller made before the Deployment can go.
  PausesWaitForTheCollector("/apis/apps/v1/namespaces/" + ns() + "/deployments/web");
  dynamicClient& c = *client_;

  const std::string manifest =
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"NS"},
      "spec":{"replicas":1,"selector":{"matchLabels":{"app":"web"}},"template":{"metadata":{"labels":{"app":"web"}},
      "spec":{"containers":[{"name":"c","image":"registry.quillon.dev/web:1"}]}}}})";
  kube::Unstructured obj = Manifest(manifest);
  ASSERT_TRUE(c.Create(obj).has_value());
  // Kept as a copy, since it serves below to find the ReplicaSet and to tell the new Deployment
  // from the old.
  const std::string old_uid = obj.GetUID();
  std::string rs_path;
  // The controller works asynchronously. Without this wait the Deployment could be deleted before
  // it owned anything, and the final check on the ReplicaSet would prove nothing.
  ASSERT_TRUE(access_test::Eventually([&] {
    json list = Live("/apis/apps/v1/namespaces/" + ns() + "/replicasets");
    for (const json& rs : list.value("items", json::array())) {
      // Ownership is matched by UID, not by name, because the controller chooses the ReplicaSet's
      // name.
      if (rs["metadata"]["ownerReferences"][0]["uid"] == old_uid) {
        rs_path = "/apis/apps/v1/namespaces/" + ns() + "/replicasets/" +
                  rs["metadata"]["name"].get<std::string>();
        return true;
      }
    }
    return false;
  })) << "the deployment controller made no ReplicaSet";

  // The selector of a Deployment cannot be changed: the patch is invalid.
  kube::Unstructured desired = Manifest(manifest);
  desired.Object()["spec"]["selector"]["matchLabels"]["app"] = "web2";
  // The template label must change along with the selector. A Deployment whose selector does not
  // match its own template is invalid, so the re-creation would be refused too.
  desired.Object()["spec"]["template"]["metadata"]["labels"]["app"] = "web2";
  auto updated = c.Update(desired);
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();

  json live = Live("/apis/apps/v1/namespaces/" + ns() + "/deployments/web");
  // A patch would have kept the UID; a different one shows that the object was deleted and created
  // again.
  EXPECT_NE(live["metadata"]["uid"], old_uid);
  EXPECT_EQ(live["spec"]["selector"]["matchLabels"]["app"], "web2");
  EXPECT_EQ(desired.GetUID(), live["metadata"]["uid"]);
  // In a foreground delete the owner stays until its blocking dependents are gone, so the
  // ReplicaSet must have vanished by the time Update returns.
  EXPECT_TRUE(Live(rs_path).is_null()) << "the old ReplicaSet survived";
}

// No hook waits for the collector here, because the finalizer keeps the object in place. The
// fallback's pauses simply add up on the fake clock until its limit is reached, and the desired
// Deployment is not created.
TEST_F(DynamicTest, ObjectHeldByAFinalizerMakesTheFallbackTimeOutAndCreateNothing) {
  const std::string manifest =
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"held","namespace":"NS","finalizers":["test.quillon.dev/hold"]},
      "spec":{"replicas":0,"selector":{"matchLabels":{"app":"a"}},"template":{"metadata":{"labels":{"app":"a"}},
      "spec":{"containers":[{"name":"c","image":"registry.quillon.dev/a:1"}]}}}})";
  kube::Unstructured obj = Manifest(manifest);
  ASSERT_TRUE(client_->Create(obj).has_value());

  kube::Unstructured desired = Manifest(manifest);
  desired.Object()["spec"]["selector"]["matchLabels"]["app"] = "b";
  desired.Object()["spec"]["template"]["metadata"]["labels"]["app"] = "b";
  auto updated = client_->Update(desired);
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(IsWaitTimeout(updated.error()));
  EXPECT_EQ(updated.error().Message(),
            "updating resource with dynamic client: patching resource: timed out waiting for the "
            "condition");
  // The total is checked rather than the single steps, so the poll interval may change while the
  // limit stays at five seconds. The mapper pauses on the same clock, but it knows Deployment and
  // adds nothing to the sum.
  base::Duration slept{0};
  for (auto d : clock_.Sleeps()) slept += d;
  EXPECT_EQ(slept, std::chrono::seconds(5));

  const std::string path = "/apis/apps/v1/namespaces/" + ns() + "/deployments/held";
  json live = Live(path);
  // The same UID together with a deletion timestamp means that the delete was accepted but is
  // still pending, and that no replacement was made.
  EXPECT_EQ(live["metadata"]["uid"], obj.GetUID());
  EXPECT_TRUE(live["metadata"].contains("deletionTimestamp"));
  EXPECT_EQ(live["spec"]["selector"]["matchLabels"]["app"], "a");
  // The desired content stays the caller's.
  EXPECT_EQ(desired.Object()["spec"]["selector"]["matchLabels"]["app"], "b");
  // Clearing the finalizers lets the pending delete finish; otherwise the object would also hold
  // up removal of its namespace.
  testing_support::RawRequest("PATCH", path, R"({"metadata":{"finalizers":null}})",
                              "application/merge-patch+json");
}

TEST_F(DynamicTest, FailedRecreationRestoresTheOldObject) {
  // An immutable ConfigMap refuses the change; the desired data key is
  // invalid, so its creation fails too, and the old object comes back.
  const std::string manifest =
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"frozen","namespace":"NS","labels":{"keep":"me"}},"immutable":true,"data":{"a":"1"}})";
  PausesWaitForTheCollector(Path("configmaps/frozen"));
  kube::Unstructured obj = Manifest(manifest);
  ASSERT_TRUE(client_->Create(obj).has_value());

  kube::Unstructured desired = Manifest(manifest);
  // The space and the exclamation mark are not allowed in a ConfigMap key. The patch is refused
  // first, then the old object is deleted, and only then does the creation fail, which leads to
  // the restore.
  desired.Object()["data"] = {{"bad key!", "2"}};
  auto updated = client_->Update(desired);
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(kube::IsInvalid(updated.error())) << updated.error().Message();
  // This text places the failure in the re-creation step and not in the patch, which is refused as
  // well.
  EXPECT_NE(updated.error().Message().find("creating resource"), std::string::npos)
      << updated.error().Message();

  json live = Live(Path("configmaps/frozen"));
  ASSERT_TRUE(live.is_object()) << "the old object was not restored";
  // The restore is a new creation, so the server assigns a new UID; the content is what must
  // match.
  EXPECT_NE(live["metadata"]["uid"], obj.GetUID());
  EXPECT_EQ(live["data"], json({{"a", "1"}}));
  EXPECT_EQ(live["metadata"]["labels"]["keep"], "me");
  // The record has to come back too, or the next apply would have no base for finding removed
  // fields.
  EXPECT_EQ(LastApplied(live), LastApplied(obj.Object()));
}

TEST_F(DynamicTest, UpdateOfAMissingObjectFailsAsNotFound) {
  kube::Unstructured obj = Manifest(
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"none","namespace":"NS"}})");
  // A deep copy, so later changes to obj do not reach it.
  const json before = obj.Object();
  auto updated = client_->Update(obj);
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(kube::IsNotFound(updated.error()));
  EXPECT_EQ(updated.error().Message(),
            "updating resource with dynamic client: getting current state: getting resource: "
            "configmaps \"none\" not found");
  // The caller's content stays, with an empty last-applied record.
  EXPECT_EQ(LastApplied(obj.Object()), "");
  EXPECT_EQ(obj.Object()["metadata"]["name"], before["metadata"]["name"]);
}

TEST_F(DynamicTest, CreateOfAnExistingObjectFailsAsAlreadyExists) {
  const std::string manifest =
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm","namespace":"NS"}})";
  kube::Unstructured first = Manifest(manifest);
  ASSERT_TRUE(client_->Create(first).has_value());
  kube::Unstructured second = Manifest(manifest);
  auto created = client_->Create(second);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(kube::IsAlreadyExists(created.error()));
  EXPECT_TRUE(
      created.error().Message().starts_with("creating resource interface with dynamic client: "));
  // The record is written into the caller's object before the request is sent, so it remains after
  // the failure. The empty UID below shows that nothing from the existing object was copied in.
  EXPECT_FALSE(LastApplied(second.Object()).empty());
  EXPECT_TRUE(second.GetUID().empty());
}

// A typed object is written without the last-applied record, so its metadata has no annotations
// even after an update.
TEST_F(DynamicTest, TypedObjectsTakeTheTypedPath) {
  kube::Secret secret;
  secret.SetName("s");
  secret.SetNamespace(ns());
  secret.data["k"] = "v";
  ASSERT_TRUE(client_->Create(secret).has_value());
  secret.data["k"] = "w";
  ASSERT_TRUE(client_->Update(secret).has_value());
  json live = Live(Path("secrets/s"));
  // Secret data travels as base64: the one byte "w" (0x77) gives "dw==".
  EXPECT_EQ(live["data"]["k"], "dw==");
  EXPECT_FALSE(live["metadata"].contains("annotations"));
}

TEST_F(DynamicTest, BadInputGivesAClearErrorAndChangesNothing) {
  kube::Unstructured live_cm = Manifest(
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm","namespace":"NS"},"data":{"a":"1"}})");
  ASSERT_TRUE(client_->Create(live_cm).has_value());
  // Corrupts the stored record past the client, in preparation for the last case in the table. The
  // doubled effect is that cm's resource version changes here, before it is noted.
  auto garbled = testing_support::RawRequest(
      "PATCH", Path("configmaps/cm"),
      R"({"metadata":{"annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{not json"}}})",
      "application/merge-patch+json");
  ASSERT_EQ(garbled.status, 200);
  // Read after the corruption, so any write made by a case below would show as a different
  // version.
  const std::string rv = Live(Path("configmaps/cm"))["metadata"]["resourceVersion"];

  struct Case {
    std::string name;
    std::string manifest;
    bool update;
    // Only the start of the message is fixed; what follows may carry details from the server or
    // the JSON parser.
    std::string want_prefix;
  };
  const Case cases[] = {
      {"no kind", R"({"apiVersion":"v1","metadata":{"name":"x","namespace":"NS"}})", false,
       "mapping resource to rest client: get rest mapping: object has no kind"},
      {"no apiVersion", R"({"kind":"ConfigMap","metadata":{"name":"x","namespace":"NS"}})", true,
       "updating resource with dynamic client: getting rest mapping for ConfigMap: object has "
       "no apiVersion"},
      {"no name", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"namespace":"NS"}})", true,
       "updating resource with dynamic client: getting current state: getting resource: "},
      {"no name on create",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"namespace":"NS"}})", false,
       "creating resource interface with dynamic client: "},
      {"annotations that are not text",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x","namespace":"NS","annotations":{"n":1}}})",
       false, "creating resource interface with dynamic client: "},
      {"annotations that are not a map",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm","namespace":"NS","annotations":["a"]}})",
       true, "updating resource with dynamic client: annotating resource in apply: "},
      {"last-applied record that is not JSON",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm","namespace":"NS"},"data":{"a":"2"}})",
       true,
       "updating resource with dynamic client: patching resource: failed for creating patch with "
       "original: {not json, modified: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kube::Unstructured obj = Manifest(c.manifest);
    // Both calls return the same result type, so one check serves the two entry points.
    auto result = c.update ? client_->Update(obj) : client_->Create(obj);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Message().starts_with(c.want_prefix)) << result.error().Message();
  }
  // The unchanged version shows that the cases naming cm wrote nothing to it, and the next line
  // shows that x was not created.
  EXPECT_EQ(Live(Path("configmaps/cm"))["metadata"]["resourceVersion"], rv);
  EXPECT_TRUE(Live(Path("configmaps/x")).is_null());
}

TEST_F(DynamicTest, KindTheServerDoesNotServeFailsAfterTheMappersReloads) {
  const std::string manifest =
      R"({"apiVersion":"nothere.quillon.dev/v1","kind":"Nothing","metadata":{"name":"x","namespace":"NS"}})";
  const std::string no_match =
      "no matches for kind \"Nothing\" in version \"nothere.quillon.dev/v1\"";
  kube::Unstructured created = Manifest(manifest);
  auto c = client_->Create(created);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "mapping resource to rest client: get rest mapping: " + no_match);
  EXPECT_TRUE(kube::IsNoMatchError(c.error()));
  const std::vector<base::Duration> pauses = {500ms, 1000ms, 1500ms};
  // Checked before the Update below, whose own lookup goes through the mapper again. The pauses
  // appear on clock_ because the client's clock option also reaches its mapper.
  EXPECT_EQ(clock_.Sleeps(), pauses);

  kube::Unstructured updated = Manifest(manifest);
  auto u = client_->Update(updated);
  ASSERT_FALSE(u.has_value());
  // The kind is followed by its group here, while the earlier case without an apiVersion shows the
  // bare "ConfigMap".
  EXPECT_EQ(u.error().Message(),
            "updating resource with dynamic client: getting rest mapping for "
            "Nothing.nothere.quillon.dev: " +
                no_match);

  // Calls apply directly to pass a null pointer, which Update cannot express because it takes an
  // object. The null is answered with an error instead of being dereferenced.
  auto nil = client_->apply(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "cannot apply nil object");
}

}  // namespace
}  // namespace client
