// Discovery, the typed client and the schemaless resource client against the
// real local control plane.
#include "kube/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "api/extension.h"
#include "api/register.h"
#include "json/json.h"
#include "kube/builtin_types.h"
#include "kube/discovery.h"
#include "kube/errors.h"
#include "kube/resource_client.h"
#include "kube_testing.h"
#include "testing/cluster_objects.h"

namespace kube {
namespace {

using testing_support::RawRequest;

// Reads through RawRequest rather than the client under test, so a fault in the client's own
// decoding cannot hide what the server stored. It returns a value, which rules out the ASSERT
// macros: a status other than 200 is recorded as a failure and the body is still parsed.
Json RawGet(const std::string& path) {
  const auto r = RawRequest("GET", path);
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return Json::parse(r.body);
}

// The one transport_ is shared by client_ and by the discovery and resource clients the tests
// build, so its request counter covers them together. The mapper is built from discovery at set-up
// time; a test that installs kinds afterwards needs a client with a mapper of its own.
class ClientTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    // The base fixture is set up before discovery below sends the first request.
    ControlPlaneTest::SetUp();
    transport_ = kube_testing::AdminTransport();
    auto mapper = NewMapperFromDiscovery(transport_);
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with a null
    // client_.
    ASSERT_TRUE(mapper.has_value()) << mapper.error().Message();
    client_ = std::make_unique<Client>(transport_, DefaultScheme(), *mapper);
  }
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, DiscoversTheRealServerConcurrently) {
  DiscoveryClient discovery(transport_);
  // SetUp has already sent discovery requests on this transport, so the test compares a difference
  // and not the total.
  const uint64_t before = transport_->Stats().requests;
  auto snapshot = discovery.ServerGroupsAndResources();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
  // Other tests add and remove their own definitions (groups under
  // example.com) meanwhile: one of those may be listed but gone, or not yet
  // served. Whatever else the server serves is read.
  for (const FailedGroupVersion& f : snapshot->failed) {
    // The leading dot matters: a group such as "x.example.com" is tolerated here, a bare
    // "example.com" is not.
    EXPECT_TRUE(f.group_version.group.ends_with(".example.com")) << f.group_version.String();
  }
  size_t group_versions = 0;
  for (const APIGroup& g : snapshot->groups) group_versions += g.versions.size();
  // Aggregated discovery (on by default since 1.27) answers in /api and
  // /apis; before it, one more request per group version.
  const int minor = kube_testing::ServerMinorVersion();
  // With groups serving 1, 1 and 2 versions, group_versions is 4: an older server costs 2 + 4 = 6
  // requests, a newer one 2. The sum runs over the listed versions, including those whose
  // resources could not be read, since they were asked for too.
  EXPECT_EQ(transport_->Stats().requests - before, minor >= 27 ? 2 : 2 + group_versions);
  // The core group has the empty name and comes from /api; it has to stay ahead of the groups read
  // from /apis.
  EXPECT_EQ(snapshot->groups.front().name, "");

  const APIResourceList* apps = snapshot->Find({"apps", "v1"});
  // Find answers with a pointer, null when the group version is absent, so the test stops here
  // before the loop dereferences it.
  ASSERT_NE(apps, nullptr);
  // The loop checks just the entries it meets. These flags make the test fail when an entry is
  // missing altogether, which the checks inside the loop would not notice.
  bool deployments = false, status = false;
  for (const APIResource& r : apps->resources) {
    if (r.name == "deployments") {
      deployments = true;
      EXPECT_TRUE(r.namespaced);
      EXPECT_EQ(r.kind, "Deployment");
      EXPECT_FALSE(r.IsSubresource());
      EXPECT_EQ(r.short_names, std::vector<std::string>{"deploy"});
    }
    // Subresources sit in the same list under "resource/subresource". The flag stays false both
    // when the entry is absent and when it is not recognised as a subresource.
    if (r.name == "deployments/status") status = r.IsSubresource();
  }
  EXPECT_TRUE(deployments);
  EXPECT_TRUE(status);

  // The mapper is built from the snapshot just checked, so a wrong mapping below points at the
  // mapper and not at a different discovery answer.
  auto mapper = NewDiscoveryRESTMapper(*snapshot);
  struct Case {
    GroupKind gk;
    std::string resource, version, scope;
  };
  // The cases cover both scopes, "root" for cluster-wide kinds and "namespace" for the others, as
  // well as the core group with its empty name.
  for (const Case& c :
       {Case{{"", "Namespace"}, "namespaces", "v1", "root"},
        Case{{"apps", "Deployment"}, "deployments", "v1", "namespace"},
        // batch/v1 since 1.21, batch/v1beta1 before.
        Case{{"batch", "CronJob"}, "cronjobs", minor >= 21 ? "v1" : "v1beta1", "namespace"},
        Case{{"rbac.authorization.k8s.io", "ClusterRoleBinding"},
             "clusterrolebindings",
             "v1",
             "root"}}) {
    // No version is given, so the mapper has to choose one. On a 1.22 server, which serves CronJob
    // as both v1 and v1beta1, the expected choice is v1.
    auto m = mapper->RESTMapping(c.gk);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(m->resource.resource, c.resource);
    EXPECT_EQ(m->resource.version, c.version);
    EXPECT_EQ(m->scope, c.scope);
  }
  // The version a server does not serve: batch/v1 before 1.21,
  // batch/v1beta1 from 1.25.
  if (minor < 21 || minor >= 25) {
    const std::string absent = minor < 21 ? "v1" : "v1beta1";
    auto missing = mapper->RESTMapping({"batch", "CronJob"}, {absent});
    ASSERT_FALSE(missing.has_value());
    // The message has to name the version asked for: on a 1.27 server it ends in "batch/v1beta1".
    EXPECT_EQ(missing.error().Message(),
              R"(no matches for kind "CronJob" in version "batch/)" + absent + "\"");
  }
}

// The steps build on one another: the secret s1 created here is what the duplicate collides with
// and what the stale copy later conflicts over. Kubernetes answers both of those cases with HTTP
// 409, so the predicates have to tell them apart by more than the status code.
TEST_F(ClientTest, ServerErrorsAreClassified) {
  Secret missing;
  auto get = client_->Get({ns(), "nope"}, missing);
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(IsNotFound(get.error()));
  EXPECT_EQ(get.error().Message(), "secrets \"nope\" not found");

  Secret s;
  s.SetNamespace(ns());
  s.SetName("s1");
  // The length is passed because the literal starts with a NUL byte, at which the plain
  // constructor would stop and give an empty string. The five bytes are 00 01 72 61 77.
  s.data["k"] = std::string("\0\x01raw", 5);
  ASSERT_TRUE(client_->Create(s).has_value());
  // Create writes the server's answer back into its argument; the caller's object had no UID
  // before.
  EXPECT_FALSE(s.GetUID().empty());
  // Stored base64-encoded, read back decoded.
  EXPECT_EQ(RawGet("/api/v1/namespaces/" + ns() + "/secrets/s1")["data"]["k"], "AAFyYXc=");
  Secret again;
  ASSERT_TRUE(client_->Get({ns(), "s1"}, again).has_value());
  EXPECT_EQ(again.data.at("k"), std::string("\0\x01raw", 5));

  Secret dup;
  dup.SetNamespace(ns());
  dup.SetName("s1");
  auto create = client_->Create(dup);
  ASSERT_FALSE(create.has_value());
  EXPECT_TRUE(IsAlreadyExists(create.error()));

  // The copy is taken before the update, so it keeps the resource version that the update then
  // makes obsolete. The update has to change something: Kubernetes does not raise the version of
  // an object written back unchanged, and the stale write would then be accepted.
  Secret stale = again;
  again.string_data["x"] = "1";
  ASSERT_TRUE(client_->Update(again).has_value());
  stale.string_data["y"] = "2";
  auto conflict = client_->Update(stale);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(IsConflict(conflict.error()));

  Secret bad;
  bad.SetNamespace(ns());
  // Upper-case letters and an underscore are not allowed in a secret's name, so the server's
  // validation refuses the object.
  bad.SetName("Not_Valid");
  auto invalid = client_->Create(bad);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(IsInvalid(invalid.error()));
  // AsStatus may answer null, hence the fatal check before its code is read.
  ASSERT_NE(AsStatus(invalid.error()), nullptr);
  EXPECT_EQ(AsStatus(invalid.error())->code, 422);
}

// The object is created and checked with raw requests and changed through the typed client in
// between, so whatever the typed record drops on its way through shows up as a difference on the
// server.
TEST_F(ClientTest, TypedUpdateKeepsWhatOthersStored) {
  const Json deployment = Json::parse(R"({
    "apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},
    "spec":{"replicas":1,"selector":{"matchLabels":{"app":"d"}},
      "template":{"metadata":{"labels":{"app":"d"}},
        "spec":{"containers":[{"name":"c","image":"registry.example/c:1","args":["x"]}]}}}})");
  const std::string base = "/apis/apps/v1/namespaces/" + ns() + "/deployments";
  ASSERT_EQ(RawRequest("POST", base, deployment.dump()).status, 201);
  // Another component adds a finalizer and an annotation.
  ASSERT_EQ(RawRequest("PATCH", base + "/d",
                       R"({"metadata":{"finalizers":["example.com/keep"],
                           "annotations":{"other":"kept"}}})",
                       "application/merge-patch+json")
                .status,
            200);

  Deployment d;
  // The deployment controller writes the object too: read again on a
  // conflict, a bounded number of times.
  base::Result<void> updated = base::Fail("not tried");
  for (int attempt = 0; attempt < 5 && !updated; ++attempt) {
    // Reading inside the loop gives each attempt the current resource version. It also overwrites
    // d, which is why the replica count is set again after it.
    ASSERT_TRUE(client_->Get({ns(), "d"}, d).has_value());
    EXPECT_EQ(d.GetFinalizers(), std::vector<std::string>{"example.com/keep"});
    d.spec.replicas = 2;
    updated = client_->Update(d);
    if (!updated) {
      // A conflict is the one error worth another try. Anything else ends the test at once with
      // its message.
      ASSERT_TRUE(IsConflict(updated.error())) << updated.error().Message();
    }
  }
  ASSERT_TRUE(updated.has_value());

  Json live = RawGet(base + "/d");
  EXPECT_EQ(live["spec"]["replicas"], 2);
  // Comparing the whole array catches a finalizer that was duplicated as well as one that was
  // lost.
  EXPECT_EQ(live["metadata"]["finalizers"], Json::array({"example.com/keep"}));
  EXPECT_EQ(live["metadata"]["annotations"]["other"], "kept");
  EXPECT_EQ(live["spec"]["template"]["spec"]["containers"][0]["args"], Json::array({"x"}));
  // The server's record of which writer owns which field has to survive the typed update too.
  EXPECT_FALSE(live["metadata"]["managedFields"].empty());

  // Merge patch through the typed client; then let the namespace go.
  auto patched = client_->Patch(d, PatchData::Merge(R"({"metadata":{"finalizers":null}})"));
  // In a merge patch, null removes the member. The Deployment would otherwise stay in deletion
  // until someone cleared its finalizer, and its namespace with it. Patch also refreshes d, which
  // the next two checks read without another Get.
  ASSERT_TRUE(patched.has_value()) << patched.error().Message();
  EXPECT_TRUE(d.GetFinalizers().empty());
  EXPECT_EQ(d.GetAnnotations().at("other"), "kept");
}

// The typed records the job collector and the update operator write: each
// is created with members and metadata the record does not model, read,
// changed in a modelled field and updated; the server must still hold every
// member it was given.
TEST_F(ClientTest, TypedRecordsKeepUnmodelledMembersThroughAnUpdate) {
  // CronJob moved from v1beta1 to v1 in 1.21, so its path, body and record below use whichever
  // version fits the server.
  const std::string cronjob_version = kube_testing::ServerMinorVersion() >= 21 ? "v1" : "v1beta1";
  // This is a run of members without braces, to be spliced into the metadata object of each body.
  // The name is left out and added in the loop.
  const std::string metadata = R"("labels":{"app":"x","tier":"t"},
      "annotations":{"example.com/note":"kept"},
      "finalizers":["example.com/hold"])";
  // Unlike the metadata fragment this is a complete object, used as a pod's spec and inside the
  // Job and CronJob templates. The restart policy has to be given: a Job refuses the default,
  // Always.
  const std::string pod_spec = R"({"restartPolicy":"Never","terminationGracePeriodSeconds":3,
      "containers":[{"name":"c","image":"registry.example/c:1","args":["--flag"],
        "env":[{"name":"E","value":"v"}],
        "resources":{"requests":{"cpu":"10m"}}}],
      "volumes":[{"name":"v","emptyDir":{}}]})";
  // One row per kind. make and change work on the base Object, so a single loop can drive all four
  // kinds, and change casts down to the type that make of the same row produced.
  struct Case {
    std::string name;
    std::string collection;  // path of the collection
    std::string body;        // without metadata.name
    std::function<std::unique_ptr<Object>()> make;
    std::function<void(Object&)> change;
    std::string changed_pointer;
    Json changed_value;
    // These are compared with the server's answer to the create, not with the body sent. That way
    // a row can list members the server fills in, such as the Job's /spec/selector, which the body
    // does not contain.
    std::vector<std::string> kept;  // pointers into the live object
  };
  const std::string core = "/api/v1/namespaces/" + ns();
  const std::string batch = "/apis/batch/v1/namespaces/" + ns();
  const std::vector<Case> cases = {
      {"job",
       batch + "/jobs",
       R"({"apiVersion":"batch/v1","kind":"Job","metadata":{)" + metadata + R"(},
          "spec":{"parallelism":1,"backoffLimit":0,
            "template":{"metadata":{"labels":{"app":"x"}},"spec":)" +
           pod_spec + "}}}",
       [] { return std::make_unique<Job>(); },
       [](Object& o) { dynamic_cast<Job&>(o).spec.parallelism = 2; },
       "/spec/parallelism",
       2,
       {"/spec/selector", "/spec/template/metadata/labels/app", "/spec/backoffLimit",
        "/spec/template/spec/containers/0/args", "/spec/template/spec/containers/0/env",
        "/spec/template/spec/volumes/0/emptyDir"}},
      {"cronjob",
       "/apis/batch/" + cronjob_version + "/namespaces/" + ns() + "/cronjobs",
       R"({"apiVersion":"batch/)" + cronjob_version + R"(","kind":"CronJob","metadata":{)" +
           metadata + R"(},
          "spec":{"schedule":"0 0 1 1 *","suspend":false,"concurrencyPolicy":"Forbid",
            "successfulJobsHistoryLimit":1,
            "jobTemplate":{"metadata":{"labels":{"app":"x"}},
              "spec":{"backoffLimit":2,"template":{"spec":)" +
           pod_spec + "}}}}}",
       [&] {
         // The version is known just at run time, so the record is told it and agrees with the
         // collection path of this row. The lambda captures cronjob_version by reference, which
         // outlives the table.
         auto c = std::make_unique<CronJob>();
         c->SetGVK({"batch", cronjob_version, "CronJob"});
         return c;
       },
       [](Object& o) { dynamic_cast<CronJob&>(o).spec.suspend = true; },
       "/spec/suspend",
       true,
       {"/spec/jobTemplate/metadata/labels/app", "/spec/jobTemplate/spec/backoffLimit",
        "/spec/jobTemplate/spec/template/spec/containers/0/env",
        "/spec/jobTemplate/spec/template/spec/volumes/0/emptyDir", "/spec/concurrencyPolicy",
        "/spec/successfulJobsHistoryLimit"}},
      {"pod",
       core + "/pods",
       R"({"apiVersion":"v1","kind":"Pod","metadata":{)" + metadata + R"(},"spec":)" + pod_spec +
           "}",
       [] { return std::make_unique<Pod>(); },
       [](Object& o) {
         // The image is one of the few fields of a pod's spec that the server lets an update
         // change.
         dynamic_cast<Pod&>(o).spec.containers.at(0).image = "registry.example/c:2";
       },
       "/spec/containers/0/image",
       "registry.example/c:2",
       {"/spec/containers/0/args", "/spec/containers/0/env", "/spec/containers/0/resources",
        "/spec/volumes/0/emptyDir", "/spec/terminationGracePeriodSeconds", "/spec/restartPolicy"}},
      {"serviceaccount",
       core + "/serviceaccounts",
       R"({"apiVersion":"v1","kind":"ServiceAccount","metadata":{)" + metadata + R"(},
          "automountServiceAccountToken":false,
          "imagePullSecrets":[{"name":"first"}]})",
       [] { return std::make_unique<ServiceAccount>(); },
       [](Object& o) {
         // Appending to the list that was read shows that the existing entry survives: the
         // expected value is "first" followed by "pull", in that order.
         dynamic_cast<ServiceAccount&>(o).image_pull_secrets.push_back(
             LocalObjectReference{"pull"});
       },
       "/imagePullSecrets",
       Json::array({Json{{"name", "first"}}, Json{{"name", "pull"}}}),
       {"/automountServiceAccountToken"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = Json::parse(c.body);
    // The row's name is also the object's name, and so the last part of the URL used to read and
    // patch it later.
    body["metadata"]["name"] = c.name;
    const auto created = RawRequest("POST", c.collection, body.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    // The answer to the create holds the defaults and the identity the server assigned, which
    // makes it the baseline for the comparisons below.
    const Json before = Json::parse(created.body);

    // Controllers write some of these objects too (the Job's status, the
    // ServiceAccount's token secret): read again on a conflict.
    std::unique_ptr<Object> obj = c.make();
    base::Result<void> updated = base::Fail("not tried");
    for (int attempt = 0; attempt < 5 && !updated; ++attempt) {
      ASSERT_TRUE(client_->Get({ns(), c.name}, *obj).has_value());
      // The change is applied again after each read, so a retry starts from the stored object. For
      // the service account this keeps "pull" from being appended twice.
      c.change(*obj);
      updated = client_->Update(*obj);
      if (!updated) {
        ASSERT_TRUE(IsConflict(updated.error())) << updated.error().Message();
      }
    }
    ASSERT_TRUE(updated.has_value()) << updated.error().Message();

    const Json live = RawGet(c.collection + "/" + c.name);
    EXPECT_EQ(live.at(Json::json_pointer(c.changed_pointer)), c.changed_value);
    for (const std::string& p : c.kept) {
      const Json::json_pointer ptr(p);
      // Looking up a missing pointer in a const document throws, so its presence is asserted first
      // and the message names the member that was lost.
      ASSERT_TRUE(live.contains(ptr)) << p << " lost: " << live.dump();
      EXPECT_EQ(live.at(ptr), before.at(ptr)) << p;
    }
    const Json& meta = live["metadata"];
    EXPECT_EQ(meta["labels"], before["metadata"]["labels"]);
    EXPECT_EQ(meta["annotations"], before["metadata"]["annotations"]);
    EXPECT_EQ(meta["finalizers"], Json::array({"example.com/hold"}));
    EXPECT_EQ(meta["uid"], before["metadata"]["uid"]);
    EXPECT_EQ(meta["creationTimestamp"], before["metadata"]["creationTimestamp"]);
    // The answer replaced the record (controllers may have written since).
    EXPECT_EQ(obj->GetUID(), meta["uid"]);
    // A stored change raises the resource version, so the record must no longer carry the one from
    // the create.
    EXPECT_NE(obj->GetResourceVersion(), before["metadata"]["resourceVersion"]);
    EXPECT_EQ(obj->GetLabels().at("tier"), "t");

    // Let the namespace go.
    ASSERT_EQ(RawRequest("PATCH", c.collection + "/" + c.name,
                         R"({"metadata":{"finalizers":null}})", "application/merge-patch+json")
                  .status,
              200);
  }
}

// The steps depend on their order: a and b carry tier=y and c carries tier=x, then a is deleted by
// name, the rest of tier=y by selector, and c last. Both clients work on the same objects, so each
// sees the effect of the other.
TEST_F(ClientTest, ListSelectAndDelete) {
  ResourceClient configmaps(transport_, {"", "v1", "configmaps"}, ns());
  for (const char* name : {"a", "b", "c"}) {
    Unstructured cm(
        Json{{"apiVersion", "v1"},
             {"kind", "ConfigMap"},
             {"metadata", {{"name", name}, {"labels", {{"tier", name[0] == 'c' ? "x" : "y"}}}}},
             {"data", {{"k", name}}}});
    auto created = configmaps.Create(cm);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    EXPECT_FALSE(created->GetUID().empty());
  }
  // A merge patch names just the members it changes; k2 is added next to the existing k.
  auto patched = configmaps.Patch("a", kMergePatchType, R"({"data":{"k2":"v"}})");
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ(patched->Object()["data"]["k2"], "v");

  UnstructuredList list;
  // An untyped list says nothing about what it should hold, so its kind has to be set before List
  // can work out which resource to ask for.
  list.SetGVK({"", "v1", "ConfigMapList"});
  ListOptions selected;
  selected.namespace_ = ns();
  selected.label_selector = "tier=y";
  ASSERT_TRUE(client_->List(list, selected).has_value());
  ASSERT_EQ(list.items.size(), 2u);
  // The server leaves the kind out of the items of a list, so the client has to supply it; Delete
  // below depends on it. The steps that follow take the first item to be a.
  EXPECT_EQ(list.items[0].GetKind(), "ConfigMap");
  NamespaceList namespaces;
  ASSERT_TRUE(client_->List(namespaces).has_value());
  // A cluster starts with default, kube-system, kube-public and kube-node-lease. It is a lower
  // bound because other namespaces, such as the test's own, are listed as well.
  EXPECT_GE(namespaces.items.size(), 4u);

  // A dry-run delete deletes nothing.
  Unstructured a = list.items[0];
  DeleteOptions dry_run;
  dry_run.dry_run = true;
  ASSERT_TRUE(client_->Delete(a, dry_run).has_value());
  // The object is read through the other client, so the check does not rest on what the dry run
  // reported.
  ASSERT_TRUE(configmaps.Get("a").has_value());
  DeleteOptions foreground;
  foreground.propagation_policy = "Foreground";
  foreground.grace_period_seconds = 0;
  ASSERT_TRUE(client_->Delete(a, foreground).has_value());
  // Foreground deletion: gone, or still held by the garbage collector's
  // finalizer until its dependents are gone.
  auto after = configmaps.Get("a");
  // Either outcome is correct, depending on whether the garbage collector has run yet, so the test
  // accepts both but nothing in between.
  if (after.has_value()) {
    EXPECT_EQ(after->GetFinalizers(), std::vector<std::string>{"foregroundDeletion"});
  } else {
    EXPECT_TRUE(IsNotFound(after.error()));
  }

  // The object carries the kind and no name; which objects go is decided by the list options, here
  // the test's namespace and tier=y.
  Unstructured kind;
  kind.SetGVK({"", "v1", "ConfigMap"});
  DeleteAllOfOptions all_of;
  all_of.list = selected;
  ASSERT_TRUE(client_->DeleteAllOf(kind, all_of).has_value());
  auto rest = configmaps.List();
  ASSERT_TRUE(rest.has_value());
  std::vector<std::string> left;
  for (const auto& item : rest->items) {
    // An object that is being deleted but still held by a finalizer is listed with a deletion
    // timestamp. It counts as deleted here.
    if (item.GetDeletionTimestamp().empty()) left.push_back(item.GetName());
  }
  EXPECT_EQ(left, std::vector<std::string>{"c"});
  ListOptions tier_x;
  tier_x.label_selector = "tier=x";
  // The first argument holds the delete options, left at their defaults, and the second selects
  // the objects. No namespace is set in it because this client is already bound to one.
  ASSERT_TRUE(configmaps.DeleteCollection({}, tier_x).has_value());
  auto none = configmaps.List(tier_x);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->items.empty());
}

TEST_F(ClientTest, SetBasedAndFieldSelectorsAndDeletePreconditionsReachTheServer) {
  ResourceClient configmaps(transport_, {"", "v1", "configmaps"}, ns());
  std::map<std::string, std::string> uids;
  for (const auto& [name, labels] :
       std::vector<std::pair<std::string, Json>>{{"a", {{"tier", "a"}}},
                                                 {"b", {{"tier", "b"}, {"skip", "yes"}}},
                                                 {"c", {{"tier", "c"}}},
                                                 {"d", {{"tier", "b"}}}}) {
    Unstructured cm(Json{{"apiVersion", "v1"},
                         {"kind", "ConfigMap"},
                         {"metadata", {{"name", name}, {"labels", labels}}}});
    auto created = configmaps.Create(cm);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    // The UIDs are kept from the create for the delete with a matching precondition at the end.
    uids[name] = created->GetUID();
  }
  struct Case {
    std::string label, field;
    std::vector<std::string> want;
  };
  // In the first row a, b and d match the set and b drops out because it has the skip label. In
  // the fourth the label selector leaves a and c and the field selector removes a. In the last, a,
  // b and d match by label and two names are excluded, leaving a.
  const Case cases[] = {
      {"tier in (a,b),!skip", "", {"a", "d"}},
      {"tier notin (a, b)", "", {"c"}},
      {"tier,skip", "", {"b"}},
      {"tier!=b", "metadata.name!=a", {"c"}},
      {"", "metadata.name=d", {"d"}},
      {"tier in (a,b)", "metadata.name!=b,metadata.name!=d", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " | " + c.field);
    ListOptions options;
    options.label_selector = c.label;
    options.field_selector = c.field;
    auto list = configmaps.List(options);
    ASSERT_TRUE(list.has_value()) << list.error().Message();
    std::vector<std::string> names;
    for (const auto& item : list->items) {
      // "notin" and "!=" also match objects that lack the label. The certificate bundle the
      // control plane publishes into each namespace therefore turns up in some results, and is
      // left out by name.
      if (item.GetName() != "kube-root-ca.crt") names.push_back(item.GetName());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.want);
  }

  // A delete whose preconditions do not hold deletes nothing.
  DeleteOptions wrong_uid;
  wrong_uid.precondition_uid = "00000000-0000-0000-0000-000000000000";
  auto refused = configmaps.Delete("a", wrong_uid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsConflict(refused.error())) << refused.error().Message();
  DeleteOptions wrong_version;
  // The version is set without a UID, so that this refusal comes from the version check alone.
  wrong_version.precondition_resource_version = "1";
  refused = configmaps.Delete("a", wrong_version);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsConflict(refused.error())) << refused.error().Message();
  ASSERT_TRUE(configmaps.Get("a").has_value());

  auto live = configmaps.Get("a");
  ASSERT_TRUE(live.has_value());
  DeleteOptions right;
  right.precondition_uid = uids["a"];
  // Both preconditions have to hold together. The version is the one just read, the UID the one
  // recorded at creation.
  right.precondition_resource_version = live->GetResourceVersion();
  ASSERT_TRUE(configmaps.Delete("a", right).has_value());
  auto gone = configmaps.Get("a");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotFound(gone.error()));
}

// A name or namespace becomes part of the URL path, so one with path syntax in it could address a
// different object. The test covers both ways of dealing with that: refusing the name, and
// escaping it.
TEST_F(ClientTest, NamesNeverReachAnotherPath) {
  ResourceClient configmaps(transport_, {"", "v1", "configmaps"}, ns());
  Unstructured cm(Json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "a"}}}});
  ASSERT_TRUE(configmaps.Create(cm).has_value());
  // Refused before sending: the URL would name the namespace, or a
  // sub-resource "b" of "a".
  struct Case {
    ResourceClient client;
    std::string name;
    std::string error;
  };
  // The first three rows have a bad name, the last two a bad namespace with an ordinary name.
  // Namespace() itself returns a client without complaint, so the refusal shows up at the first
  // call made through it.
  const Case refused[] = {
      {configmaps, "..", "invalid resource name \"..\": [may not be '..']"},
      {configmaps, ".", "invalid resource name \".\": [may not be '.']"},
      {configmaps, "a/b", "invalid resource name \"a/b\": [may not contain '/']"},
      {configmaps.Namespace(".."), "a", "may not be '.' or '..'"},
      {configmaps.Namespace(ns() + "/configmaps/a"), "x", "nor contain '/'"},
  };
  for (Case c : refused) {
    SCOPED_TRACE(c.name);
    auto got = c.client.Get(c.name);
    ASSERT_FALSE(got.has_value()) << got->Object().dump();
    // The expected text is searched for as a fragment, because the namespace rows give just part
    // of the message.
    EXPECT_EQ(got.error().Message().find(c.error) != std::string::npos, true)
        << got.error().Message();
    // Delete has to refuse as well, since there a wrong path would do damage. The namespace is
    // read afterwards to show it is still there.
    auto deleted = c.client.Delete(c.name);
    ASSERT_FALSE(deleted.has_value());
  }
  EXPECT_TRUE(RawRequest("GET", "/api/v1/namespaces/" + ns()).status == 200);
  // "?" and "#" stay inside the name.
  for (const char* name : {"a?x=1", "a#b"}) {
    SCOPED_TRACE(name);
    auto got = configmaps.Get(name);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(IsNotFound(got.error())) << got.error().Message();
  }
  EXPECT_TRUE(configmaps.Get("a").has_value());
}

// The same Extension is written in turn by the typed client, its status client, a merge patch and
// the schemaless client. Each step checks which half of the object, spec or status, the write
// could reach.
TEST_F(ClientTest, StatusSubresourceOfTheExtensionKind) {
  const std::vector<Json> crds = testing_support::SystemCRDs();
  ASSERT_EQ(crds.size(), 4u);
  // The definitions have to be installed before the mapper below runs discovery, or it would not
  // know the kind. The scheme needs the type registered as well, for the typed client to translate
  // it.
  for (const Json& crd : crds) kube_testing::InstallCRD(crd);
  ASSERT_TRUE(api::AddToScheme(DefaultScheme()).has_value());
  // A fresh client: its mapper's snapshot predates nothing.
  auto mapper = NewMapperFromDiscovery(transport_);
  ASSERT_TRUE(mapper.has_value());
  Client client(transport_, DefaultScheme(), *mapper);

  api::Extension e;
  e.SetNamespace(ns());
  e.SetName("ext");
  e.Spec.Version = "1.0.0";
  e.Spec.Name = "demo";
  e.Status.State = api::EXTN_STATE_FAILED;  // ignored on create: status is a sub-resource
  ASSERT_TRUE(client.Create(e).has_value());
  // The answer to the create replaces the caller's status, so the FAILED set above is gone from e
  // as well as absent on the server.
  EXPECT_EQ(e.Status.State, api::EXTN_STATE_UNSPECIFIED);

  e.Status.State = api::EXTN_STATE_PROCESSING;
  e.Status.Version = "1.0.0";
  // This update is accepted because e took over the resource version from the answer to Create.
  ASSERT_TRUE(client.Status()->Update(e).has_value());
  api::Extension read;
  ASSERT_TRUE(client.Get({ns(), "ext"}, read).has_value());
  EXPECT_EQ(read.Status.State, api::EXTN_STATE_PROCESSING);
  EXPECT_EQ(read.Status.Version, "1.0.0");

  // A plain update does not touch the status; a status patch does.
  read.Status.State = api::EXTN_STATE_FAILED;
  read.Spec.Description = "changed";
  ASSERT_TRUE(client.Update(read).has_value());
  // The request carried FAILED and the new description. The server kept its own state and took the
  // description, and its answer overwrote read with both.
  EXPECT_EQ(read.Status.State, api::EXTN_STATE_PROCESSING);
  EXPECT_EQ(read.Spec.Description, "changed");
  ASSERT_TRUE(
      client.Status()->Patch(read, PatchData::Merge(R"({"status":{"health":1}})")).has_value());
  // The enum travels as a number: the 1 in the patch is read back as HEALTHY.
  EXPECT_EQ(read.Status.Health, api::EXTN_HEALTH_HEALTHY);

  // The schemaless status update of the same object.
  ResourceClient extensions(transport_, {api::GroupName(), "v1alpha1", "extensions"}, ns());
  auto u = extensions.Get("ext");
  ASSERT_TRUE(u.has_value());
  // The object was fetched after the patch, so its resource version is current. The 4 written here
  // as a bare number is what the typed list at the end reads as EXTN_STATE_PROCESSED.
  u->Object()["status"]["state"] = 4;
  auto updated = extensions.UpdateStatus(*u);
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ(updated->Object()["status"]["state"], 4);

  api::ExtensionList list;
  ListOptions in_ns;
  in_ns.namespace_ = ns();
  ASSERT_TRUE(client.List(list, in_ns).has_value());
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].Status.State, api::EXTN_STATE_PROCESSED);
}

}  // namespace
}  // namespace kube
