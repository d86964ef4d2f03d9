// The offline parts of the deployment: owner names and references, label
// removal, pull-secret binding, the conflict retry, and the fix-ups and
// ownership records over a small fake of the cluster facade.
#include "operations/ownership.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "api/agent.h"
#include "api/register.h"
#include "kube/discovery.h"
#include "kube/errors.h"
#include "kube/rest_mapper.h"
#include "operations/k8sutil.h"
#include "operations/keys.h"
#include "operations/retry.h"
#include "operations/service_account.h"

namespace operations {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Json::parse throws on malformed text, so a mistyped literal ends the test instead of yielding an
// empty object.
kube::Unstructured Obj(const char* text) { return kube::Unstructured(Json::parse(text)); }

// The group version of the system's kinds: "clusters.<domain>/v1alpha1".
const std::string kGroupVersion = api::SchemeGroupVersion().String();

// A reference to the ownership record `name`, as the system writes it.
Json OwnerRecordRef(const char* name, const char* uid) {
  // Carries no controller or blockOwnerDeletion flag; a test that expects a controller reference
  // adds both itself.
  return {{"apiVersion", kGroupVersion},
          {"kind", "ExtensionResourceOwner"},
          {"name", name},
          {"uid", uid}};
}

TEST(OwnerName, IsTheNamespaceAndTheFnv1aHashOfTheName) {
  // The hash covers the name alone, and the namespace goes in front in plain text. An empty name
  // mixes no byte into the hash, so the number is the 64-bit FNV-1a offset basis. The same name in
  // two namespaces has the same hash and differs by the prefix only.
  EXPECT_EQ(*ExtensionResourceOwnerName("ns", "foo"), "ns-15902901984413996407");
  EXPECT_EQ(*ExtensionResourceOwnerName("ns", ""), "ns-14695981039346656037");
  EXPECT_NE(*ExtensionResourceOwnerName("other", "foo"), *ExtensionResourceOwnerName("ns", "foo"));
}

// All four parameters are strings, so the compiler does not notice a swapped pair: the order is
// apiVersion, kind, name, uid. The controller flags keep their defaults.
kube::OwnerReference Ref(std::string api_version, std::string kind, std::string name,
                         std::string uid) {
  kube::OwnerReference r;
  r.api_version = std::move(api_version);
  r.kind = std::move(kind);
  r.name = std::move(name);
  r.uid = std::move(uid);
  return r;
}

// Each row departs from the base in one respect, so a wrong answer points at the part that was
// compared or overlooked. The version counts, not just the group: v1 and v1alpha1 of one kind are
// different owners here. An apiVersion with two slashes is no group and version, and gives false
// instead of an error.
TEST(ReferSameObject, ComparesGroupVersionKindAndUidButNotName) {
  const kube::OwnerReference base =
      Ref("clusters.quillon.dev/v1alpha1", "ExtensionResourceOwner", "a", "u1");
  struct Case {
    const char* name;
    kube::OwnerReference other;
    bool same;
  };
  const Case cases[] = {
      {"another name", Ref("clusters.quillon.dev/v1alpha1", "ExtensionResourceOwner", "b", "u1"),
       true},
      {"another uid", Ref("clusters.quillon.dev/v1alpha1", "ExtensionResourceOwner", "a", "u2"),
       false},
      {"another version", Ref("clusters.quillon.dev/v1", "ExtensionResourceOwner", "a", "u1"),
       false},
      {"another group", Ref("other.dev/v1alpha1", "ExtensionResourceOwner", "a", "u1"), false},
      {"another kind", Ref("clusters.quillon.dev/v1alpha1", "Agent", "a", "u1"), false},
      {"unparsable apiVersion", Ref("a/b/c", "ExtensionResourceOwner", "a", "u1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(referSameObject(base, c.other), c.same);
  }
}

// Sets no apiVersion or kind. UpdateControllerReference is handed the scheme beside the owner, and
// the tests expect the registered group version and kind in the reference it writes.
api::ExtensionResourceOwner Owner(const std::string& name, const std::string& uid) {
  api::ExtensionResourceOwner owner;
  owner.SetName(name);
  owner.SetUID(uid);
  return owner;
}

// gtest builds a new fixture for each test, so every test registers the kinds in a scheme of its
// own and none depends on what another has added.
class SchemeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(api::AddToScheme(scheme_).has_value()); }
  kube::Scheme scheme_;
};

TEST_F(SchemeTest, ControllerReferenceReplacesOtherControllersAndKeepsTheRest) {
  kube::Unstructured obj = Obj(R"({"metadata":{"ownerReferences":[
      {"apiVersion":"apps/v1","kind":"ReplicaSet","name":"other","uid":"x","controller":true},
      {"apiVersion":"v1","kind":"ConfigMap","name":"r","uid":"r"}]}})");
  // Kubernetes allows an object one controller at most, so the ReplicaSet marked as controller has
  // to go before the new owner can take its place. The ConfigMap is a plain owner and stays, with
  // the new reference after it.
  ASSERT_TRUE(UpdateControllerReference(Owner("own", "u1"), obj, scheme_).has_value());
  Json controller = OwnerRecordRef("own", "u1");
  controller["controller"] = true;
  controller["blockOwnerDeletion"] = true;
  EXPECT_EQ(obj.Object()["metadata"]["ownerReferences"],
            Json::array({{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "r"}, {"uid", "r"}},
                         controller}));

  // A reference to the same owner under another name stays as it is.
  kube::Unstructured same(
      Json{{"metadata", {{"ownerReferences", Json::array({OwnerRecordRef("old-name", "u1")})}}}});
  // The whole object is compared with this copy: neither the old name is updated nor the
  // controller flags added, because the reference already matches by group, version, kind and uid.
  const Json before = same.Object();
  ASSERT_TRUE(UpdateControllerReference(Owner("own", "u1"), same, scheme_).has_value());
  EXPECT_EQ(same.Object(), before);

  // A schemaless owner names its own kind.
  kube::Unstructured schemaless =
      Obj(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d","uid":"du"}})");
  // This owner carries its apiVersion and kind in its own content, and those are what must end up
  // in the reference, as a Deployment is not among the kinds this fixture adds to the scheme.
  kube::Unstructured target = Obj(R"({"metadata":{}})");
  ASSERT_TRUE(UpdateControllerReference(schemaless, target, scheme_).has_value());
  EXPECT_EQ(target.GetOwnerReferences().at(0).api_version, "apps/v1");
  EXPECT_EQ(target.GetOwnerReferences().at(0).kind, "Deployment");
}

TEST(RemoveExtensionOwnership, DropsOnlyTheExtensionsLabelsAndOwnerReferences) {
  const Json replica_set = {
      {"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"}, {"name", "b"}, {"uid", "2"}};
  // Both references of kind ExtensionResourceOwner go, the one under other/v9 included, so the
  // group does not protect a reference of that kind. The ReplicaSet and the managed label are not
  // the extension's to remove and stay.
  kube::Unstructured obj(Json{
      {"metadata",
       {{"labels",
         {{"corva-extension-name", "a"}, {"corva-extension-version", "1"}, {kManagedLabel, "x"}}},
        {"ownerReferences", Json::array({OwnerRecordRef("a", "1"),
                                         replica_set,
                                         {{"apiVersion", "other/v9"},
                                          {"kind", "ExtensionResourceOwner"},
                                          {"name", "c"},
                                          {"uid", "3"}}})}}}});
  EXPECT_TRUE(removeExtensionLabels(obj));
  EXPECT_TRUE(removeExtensionOwnerReference(obj));
  EXPECT_EQ(obj.Object()["metadata"], (Json{{"labels", {{kManagedLabel, "x"}}},
                                            {"ownerReferences", Json::array({replica_set})}}));
  // The return value tells whether anything was removed, so a second pass over the same object
  // gives false and changes nothing.
  EXPECT_FALSE(removeExtensionLabels(obj));
  EXPECT_FALSE(removeExtensionOwnerReference(obj));
  EXPECT_EQ(obj.GetLabels().size(), 1u);
}

TEST(BindImagePullSecret, AddsTheSecretOnceAndRefusesWrongShapes) {
  struct Case {
    const char* name;
    const char* object;
    const char* want;  // the whole list afterwards, or the error
  };
  // The list is searched from the front and the search ends at the match. Text after the match is
  // therefore never looked at, while text before it is an error. A name of 7 is not text but is no
  // error either: the entry counts as another secret, stays, and the new one is appended.
  const Case cases[] = {
      {"absent", R"({})", R"([{"name":"pull"}])"},
      {"another secret", R"({"imagePullSecrets":[{"name":"x"}]})",
       R"([{"name":"x"},{"name":"pull"}])"},
      {"already listed, text after it", R"({"imagePullSecrets":[{"name":"pull"},"t"]})",
       R"([{"name":"pull"},"t"])"},
      {"name not text", R"({"imagePullSecrets":[{"name":7}]})", R"([{"name":7},{"name":"pull"}])"},
      {"list is text", R"({"imagePullSecrets":"pull"})", "failed to get image pull secret list"},
      {"text before a match", R"({"imagePullSecrets":["t",{"name":"pull"}]})",
       "failed to get image pull secret value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kube::Unstructured sa = Obj(c.object);
    auto bound = BindCORVAImagePullSecretToSA(&sa, "pull");
    // The outcome decides how want is read. A row that ends in the wrong branch still fails: an
    // error message does not parse as JSON, and a JSON list equals no error message.
    if (bound) {
      EXPECT_EQ(sa.Object()["imagePullSecrets"], Json::parse(c.want));
    } else {
      EXPECT_EQ(bound.error().Message(), c.want);
    }
  }
  // A null object is answered with an error and is not dereferenced.
  auto none = BindCORVAImagePullSecretToSA(nullptr, "pull");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "received nil object");
}

// Made by the library's own constructor, so that kube::IsConflict, on which the retry depends,
// recognises it as it would a server's answer.
base::Error Conflict() { return kube::NewConflict({"", "configmaps"}, "x", "changed"); }

// Four attempts have three waits between them, and none follows the last attempt. The conflict
// itself comes back to the caller, who can still tell it from other errors.
TEST(RetryOnConflict, WaitsTenFiftyTwoHundredFiftyMillisecondsWithJitterThenGivesUp) {
  base::FakeClock clock;
  int calls = 0;
  auto r = RetryOnConflict(kConflictBackoff, clock, [&]() -> base::Result<void> {
    ++calls;
    return base::Fail(Conflict());
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(kube::IsConflict(r.error()));
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(clock.Sleeps().size(), 3u);
  // Each wait is five times the one before, and the jitter only lengthens it, by a tenth at most:
  // 10 to 11 ms, 50 to 55 ms and 250 to 275 ms.
  const base::Duration base_waits[] = {10ms, 50ms, 250ms};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(clock.Sleeps()[i], base_waits[i]);
    EXPECT_LE(clock.Sleeps()[i], base_waits[i] + base_waits[i] / 10);
  }

  // Another error ends it at once; success after two conflicts.
  calls = 0;
  r = RetryOnConflict(kConflictBackoff, clock, [&]() -> base::Result<void> {
    ++calls;
    return base::Fail("broken");
  });
  EXPECT_EQ(calls, 1);
  calls = 0;
  r = RetryOnConflict(kConflictBackoff, clock, [&]() -> base::Result<void> {
    // Calls one and two conflict and the third succeeds, so the count ends at 3, one short of the
    // four attempts allowed.
    if (++calls < 3) return base::Fail(Conflict());
    return base::Ok();
  });
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(calls, 3);
}

// The kinds the fake cluster serves: ConfigMaps, Deployments (two
// versions), ClusterRoles, bindings and Namespaces; no Widget.
kube::DiscoverySnapshot FakeDiscovery() {
  // Deployments are served under two versions of one group, so that a test can name the older one.
  // The namespaced flags repeat what FakeFacade::IsNamespaceScoped answers by kind; a kind added
  // here must get the same answer there.
  kube::DiscoverySnapshot s;
  s.groups = {{"", {"v1"}, "v1"},
              {"apps", {"v1", "v1beta1"}, "v1"},
              {"rbac.authorization.k8s.io", {"v1"}, "v1"}};
  const auto resource = [](const char* plural, const char* kind, bool namespaced) {
    kube::APIResource r;
    r.name = plural;
    r.kind = kind;
    r.namespaced = namespaced;
    return r;
  };
  s.resources = {
      {{"", "v1"},
       {resource("configmaps", "ConfigMap", true), resource("namespaces", "Namespace", false),
        resource("serviceaccounts", "ServiceAccount", true)}},
      {{"apps", "v1"}, {resource("deployments", "Deployment", true)}},
      {{"apps", "v1beta1"}, {resource("deployments", "Deployment", true)}},
      {{"rbac.authorization.k8s.io", "v1"},
       {resource("clusterroles", "ClusterRole", false),
        resource("rolebindings", "RoleBinding", true),
        resource("clusterrolebindings", "ClusterRoleBinding", false)}},
  };
  return s;
}

// The object client of the fake facade: answers reads from a queue of
// results and records writes.
class FakeObjectClient : public kube::ObjectClient {
 public:
  explicit FakeObjectClient(kube::Scheme& scheme)
      : scheme_(scheme), mapper_(kube::NewDiscoveryRESTMapper(FakeDiscovery())) {}
  kube::Scheme& Scheme() override { return scheme_; }
  kube::RESTMapper& RESTMapper() override { return *mapper_; }
  // The JSON is recorded before the UID is set, so created shows what the caller sent, while the
  // caller's object comes back with a UID as it would from a server.
  base::Result<void> Create(kube::Object& obj, const kube::CreateOptions&) override {
    created.push_back(obj.ToJson());
    obj.SetUID("created-uid");
    return base::Ok();
  }
  // Operations that no test plans for return an error, so that code which begins to use one fails
  // visibly instead of seeming to work.
  base::Result<void> Delete(kube::Object&, const kube::DeleteOptions&) override {
    return base::Fail("unexpected delete");
  }
  base::Result<void> DeleteAllOf(kube::Object&, const kube::DeleteAllOfOptions&) override {
    return base::Fail("unexpected delete");
  }
  // Answers in queue order whatever name is asked for, so a test must queue its results in the
  // order the code reads. Every call is counted, failed ones too, and a read beyond the queue is
  // an error.
  base::Result<void> Get(const kube::NamespacedName&, kube::Object& obj) override {
    ++gets;
    if (get_results.empty()) return base::Fail("unexpected get");
    // A copy, since pop_front destroys the element before the result is used.
    auto next = get_results.front();
    get_results.pop_front();
    if (!next) return base::Fail(next.error());
    return obj.FromJson(*next);
  }
  base::Result<void> List(kube::ObjectList&, const kube::ListOptions&) override {
    return base::Fail("unexpected list");
  }
  base::Result<void> Patch(kube::Object&, const kube::PatchData&,
                           const kube::PatchOptions&) override {
    return base::Fail("unexpected patch");
  }
  // The object is recorded before the queued error is returned, so updated holds the refused
  // attempts as well as the accepted ones.
  base::Result<void> Update(kube::Object& obj, const kube::UpdateOptions&) override {
    updated.push_back(obj.ToJson());
    if (update_errors.empty()) return base::Ok();
    base::Error next = update_errors.front();
    update_errors.pop_front();
    return base::Fail(std::move(next));
  }
  // There is no status writer behind this fake: code that asked for one would receive null.
  std::unique_ptr<kube::StatusWriter> Status() override { return nullptr; }

  std::deque<base::Result<Json>> get_results;
  // The errors of the next updates; later updates succeed.
  std::deque<base::Error> update_errors;
  std::vector<Json> created, updated;
  int gets = 0;

 private:
  // Only a reference: the scheme belongs to the base fixture, whose members are destroyed after
  // those of the derived one that holds the facade.
  kube::Scheme& scheme_;
  std::shared_ptr<kube::RESTMapper> mapper_;
};

// The facade: one object client for both roles, namespaced kinds by name.
class FakeFacade : public client::K8SClient {
 public:
  explicit FakeFacade(kube::Scheme& scheme) : objects(scheme) {}
  // The same object as DynamicClient returns, so reads and writes through either role share one
  // queue and one set of records.
  kube::ObjectClient& CachingClient() override { return objects; }
  const kube::RestConfig& Config() const override { return config_; }
  kube::ObjectClient& DynamicClient() override { return objects; }
  base::Result<void> GetOwnedResources(const kube::RuntimeObject*, kube::RuntimeObject*,
                                       const std::vector<const kube::ListOptions*>&) override {
    return base::Fail("unexpected");
  }
  // Widget gets the error that stands for a kind the cluster does not serve. Three kinds are
  // cluster-scoped, and any other name counts as namespaced, known to FakeDiscovery or not.
  base::Result<bool> IsNamespaceScoped(const kube::GroupVersionKind& gvk) override {
    if (gvk.kind == "Widget") return base::Fail(kube::NewNoKindMatchError(gvk.GK(), {gvk.version}));
    return gvk.kind != "ClusterRole" && gvk.kind != "ClusterRoleBinding" && gvk.kind != "Namespace";
  }
  const logging::Logger& Log() const override { return log_; }

  FakeObjectClient objects;

 private:
  kube::RestConfig config_;
  logging::Logger log_{std::make_shared<logging::Output>(sink_), logging::Level::kInfo,
                       std::make_shared<logging::JSONFormatter>()};
  std::ostringstream sink_;
};

// Joins the k8sutil under test to the fake facade, a captured log and one extension. Members are
// built in the order they are declared, so util_ must come after facade_ and logger_, which it is
// given.
class K8sUtilTest : public SchemeTest {
 protected:
  void SetUp() override {
    // The base goes first, as it registers the system's kinds in the scheme that the facade and
    // util_ share.
    SchemeTest::SetUp();
    extension_.SetName("ext");
    extension_.SetNamespace("team");
    // Differs from the object's own name, so that a test can tell which of the two was used:
    // labels on deployed objects carry ext-app, while the ownership record is labelled ext.
    extension_.Spec.Name = "ext-app";
    extension_.Spec.Version = "1.2.3";
  }
  // Must stay ahead of logger_, whose output writes into this stream; tests read the log back from
  // it.
  std::ostringstream out_;
  logging::Logger logger_{std::make_shared<logging::Output>(out_), logging::Level::kDebug,
                          std::make_shared<logging::JSONFormatter>()};
  FakeFacade facade_{scheme_};
  k8sutil util_{scheme_, facade_, logger_};
  api::Extension extension_;
};

TEST_F(K8sUtilTest, FixDesiredStateSetsOwnerLabelsAnnotationAndNamespace) {
  // Only the managed label is passed on to the objects; "other" must not turn up on them.
  extension_.SetLabels({{kManagedLabel, "yes"}, {"other", "x"}});
  kube::Unstructured cm = Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c",
      "annotations":{"a":"1"},"labels":{"l":"2"}}})");
  // The object names no namespace, so it gets the extension's, and the log says so. Its own label
  // and annotation are merged with the new ones, not replaced.
  ASSERT_TRUE(util_.fixDesiredState(extension_, Owner("o", "u"), cm).has_value());
  EXPECT_EQ(cm.GetNamespace(), "team");
  EXPECT_EQ(cm.GetAnnotations(), (std::map<std::string, std::string>{
                                     {"a", "1"}, {kExtensionVersionAnnotation, "1.2.3"}}));
  EXPECT_EQ(cm.GetLabels(),
            (std::map<std::string, std::string>{{"corva-extension-name", "ext-app"},
                                                {"corva-extension-version", "1.2.3"},
                                                {"l", "2"},
                                                {kManagedLabel, "yes"}}));
  EXPECT_EQ(cm.GetOwnerReferences().size(), 1u);
  EXPECT_NE(
      out_.str().find("setting namespace for resource: c, of kind ConfigMap for extension ext"),
      std::string::npos);

  // Orphans get everything but the owner reference; "yes" is no orphan.
  for (const auto& [value, refs] :
       std::vector<std::pair<std::string, size_t>>{{"True", 0}, {"yes", 1}}) {
    // "True" marks an orphan in spite of the capital letter, although the migration mark writes
    // the value in lower case. The managed label is still on the extension from above, which makes
    // the third label.
    kube::Unstructured o = Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}})");
    o.SetAnnotations({{kOrphanResourceAnnotation, value}});
    ASSERT_TRUE(util_.fixDesiredState(extension_, Owner("o", "u"), o).has_value());
    EXPECT_EQ(o.GetOwnerReferences().size(), refs) << value;
    EXPECT_EQ(o.GetLabels().size(), 3u);  // the two and the managed label
  }

  // A cluster-scoped object keeps the namespace it names, or none.
  kube::Unstructured role = Obj(
      R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole","metadata":{"name":"r"}})");
  ASSERT_TRUE(util_.fixNamespace(extension_, role).has_value());
  EXPECT_EQ(role.GetNamespace(), "");
}

TEST_F(K8sUtilTest, FixNamespaceOfBindingSubjects) {
  kube::Unstructured rb = Obj(R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding",
      "metadata":{"name":"b","namespace":"elsewhere"},
      "subjects":[{"kind":"ServiceAccount","name":"s"},{"kind":"User","name":"u","namespace":""},
                  {"kind":"Group","name":"g","namespace":"x"}]})");
  // Only a ServiceAccount subject without a namespace is filled in, and with the extension's
  // namespace, not that of the binding: "team", not "elsewhere". A user with an empty namespace
  // and a group with its own are left as they are. The binding keeps the namespace it names.
  ASSERT_TRUE(util_.fixNamespace(extension_, rb).has_value());
  EXPECT_EQ(rb.GetNamespace(), "elsewhere");
  EXPECT_EQ(rb.Object()["subjects"], Json::parse(R"([
      {"kind":"ServiceAccount","name":"s","namespace":"team"},
      {"kind":"User","name":"u","namespace":""},{"kind":"Group","name":"g","namespace":"x"}])"));

  struct Case {
    const char* object;
    const char* want;
  };
  // A binding without subjects is refused in the same way as one whose subjects are no list. For
  // an unknown kind the lookup of its scope fails, and that error comes back under a prefix.
  const Case bad[] = {
      {R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRoleBinding","metadata":{"name":"b"}})",
       "subjects field is expected to be of type array"},
      {R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding","metadata":{"name":"b"},"subjects":["s"]})",
       "subject field under subjects array should be of type map[string]interface {}"},
      {R"({"apiVersion":"x/v1","kind":"Widget","metadata":{"name":"w"}})",
       "identify whether object is namespace scoped: no matches for kind \"Widget\" in version "
       "\"x/v1\""},
  };
  for (const Case& c : bad) {
    kube::Unstructured o = Obj(c.object);
    auto r = util_.fixNamespace(extension_, o);
    ASSERT_FALSE(r.has_value()) << c.object;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(K8sUtilTest, OwnerRecordOnAClusterWithoutTheOwnerKind) {
  const auto noMatch =
      kube::NewNoKindMatchError({api::GroupName(), "ExtensionResourceOwner"}, {"v1alpha1"});
  // Only "keelson" goes on, with a bare owner and no write of the extension.
  extension_.SetName("keelson");
  // The read of the record is answered as by a cluster that does not know the kind. The owner that
  // comes back then has the computed name but no UID, as no server has stored it.
  facade_.objects.get_results.push_back(base::Fail(noMatch));
  auto owner = util_.extensionResourceOwner(extension_);
  ASSERT_TRUE(owner.has_value()) << owner.error().Message();
  EXPECT_EQ(owner->GetName(), *ExtensionResourceOwnerName("team", "keelson"));
  EXPECT_EQ(owner->GetUID(), "");
  EXPECT_TRUE(facade_.objects.updated.empty());

  // A wrapped no-match, or another extension, fails.
  facade_.objects.get_results.push_back(base::Fail(base::Wrap(noMatch, "mapping")));
  // The extension is still named keelson here, so the wrapping alone makes the difference: the
  // no-match is recognised only as the outermost error.
  auto wrapped = util_.extensionResourceOwner(extension_);
  ASSERT_FALSE(wrapped.has_value());
  // Searching backwards from position 0 can match at the start only, so this is a test for a
  // prefix.
  EXPECT_EQ(wrapped.error().Message().rfind("get extension resource owner: mapping: ", 0), 0u);
  extension_.SetName("ext");
  facade_.objects.get_results.push_back(base::Fail(noMatch));
  ASSERT_FALSE(util_.extensionResourceOwner(extension_).has_value());
}

TEST_F(K8sUtilTest, OwnerRecordCollisionsAndCreation) {
  struct Case {
    const char* name;
    Json labels;
    const char* want;
  };
  // The record's name is made from a hash, so finding one does not prove whose it is; its labels
  // have to name this extension and this namespace. The last row has the right name but no
  // namespace label at all, and a missing label counts as a mismatch.
  const Case cases[] = {
      {"no labels", nullptr, "extension resource owner labels empty"},
      {"other extension",
       {{"corva-extension-name", "x"}, {"corva-extension-namespace", "team"}},
       "name collision while creating extension resource owner"},
      {"other namespace",
       {{"corva-extension-name", "ext"}},
       "name collision while creating extension resource owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json owner = {{"metadata", {{"name", "n"}, {"uid", "u"}}}};
    // A null in the table leaves the labels key out altogether, instead of storing a null under
    // it.
    if (!c.labels.is_null()) owner["metadata"]["labels"] = c.labels;
    facade_.objects.get_results.push_back(owner);
    auto r = util_.extensionResourceOwner(extension_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A refused record must not have become the extension's owner, so no update may have been sent
  // in any of the three cases.
  EXPECT_TRUE(facade_.objects.updated.empty());

  // Not found: created with both labels, then made the extension's
  // controller; an update only when the reference changes.
  facade_.objects.get_results.push_back(
      base::Fail(kube::NewNotFound({api::GroupName(), "extensionresourceowners"}, "n")));
  // The read fails as not found, Create stores the record and gives it the UID "created-uid", and
  // the extension is then updated once with a reference that carries this UID.
  auto created = util_.extensionResourceOwner(extension_);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  ASSERT_EQ(facade_.objects.created.size(), 1u);
  EXPECT_EQ(facade_.objects.created[0]["metadata"]["labels"],
            Json::parse(R"({"corva-extension-name":"ext","corva-extension-namespace":"team"})"));
  ASSERT_EQ(facade_.objects.updated.size(), 1u);
  EXPECT_EQ(extension_.GetOwnerReferences().at(0).uid, "created-uid");
  // Now the record is found, with the labels it was created with. The reference on the extension
  // already matches it, so the count of updates stays at one.
  facade_.objects.get_results.push_back(created->ToJson());
  ASSERT_TRUE(util_.extensionResourceOwner(extension_).has_value());
  EXPECT_EQ(facade_.objects.updated.size(), 1u);
}

TEST_F(K8sUtilTest, MigrationMarkRereadsOnEveryConflict) {
  const Json stored = {
      {"metadata", {{"name", "ext"}, {"namespace", "team"}, {"annotations", {{"keep", "1"}}}}}};
  // Each attempt reads the extension again before it writes, and a server refuses a write based on
  // an outdated copy, so a retry without a new read would go on conflicting. Two conflicts and one
  // success take three reads.
  for (int i = 0; i < 3; ++i) facade_.objects.get_results.push_back(stored);
  facade_.objects.update_errors = {Conflict(), Conflict()};
  base::FakeClock clock;
  auto r = RetryOnConflict(kConflictBackoff, clock,
                           [&] { return util_.updateExtensionMigrationAnn("ext", "team"); });
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(facade_.objects.gets, 3);
  // The last update is the accepted one. It keeps the annotation that was already stored and adds
  // both marks to it.
  EXPECT_EQ(facade_.objects.updated.back()["metadata"]["annotations"],
            (Json{{"keep", "1"},
                  {kOrphanResourceAnnotation, "true"},
                  {kMigratedToPackageAnnotation, "true"}}));
  EXPECT_NE(out_.str().find("extension to package migration completed"), std::string::npos);

  facade_.objects.get_results.push_back(
      base::Fail(kube::NewNotFound({api::GroupName(), "extensions"}, "ext")));
  auto gone = util_.updateExtensionMigrationAnn("ext", "team");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message().rfind("get extension object: ", 0), 0u);
  // The not-found error can still be recognised under the added prefix, so callers can treat a
  // deleted extension apart from other failures.
  EXPECT_TRUE(kube::IsNotFound(gone.error()));
}

TEST_F(K8sUtilTest, PreviousVersionObjectsAreKeyedWithoutVersion) {
  // Without a previous version there is nothing to look up: the result is an empty map, and the
  // missing annotation is no error. Once a version is recorded, the same missing annotation is.
  EXPECT_TRUE(util_.getPreviousVersionObjects(extension_)->empty());
  extension_.Status.PreviousVersion = "1.0.0";
  auto missing = util_.getPreviousVersionObjects(extension_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "previous-configuration not found for extension");

  // The annotation holds the earlier extension as JSON, with its objects as template text. The
  // Deployment names no namespace and is keyed under "team", the present extension's, not under
  // "old"; the ConfigMap keeps its "x".
  const Json previous = {
      {"kind", "Extension"},
      {"metadata", {{"namespace", "old"}}},
      {"spec",
       {{"objects",
         "apiVersion: apps/v1beta1\nkind: Deployment\nmetadata:\n  name: d\n---\n"
         "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n  namespace: x\n---\n"
         "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n"
         "  name: r\n  namespace: '{{ .Namespace }}'\n"}}}};
  extension_.SetAnnotations({{kPreviousConfigurationAnnotation, previous.dump()}});
  auto objects = util_.getPreviousVersionObjects(extension_);
  ASSERT_TRUE(objects.has_value()) << objects.error().Message();
  // The version is in the value and not in the key, so an object that moves from v1beta1 to v1
  // between two releases still has the same key.
  const PreviousVersionObjects want = {
      {typeKey{{"apps", "Deployment"}, "d", "team"}, {"apps", "v1beta1", "Deployment"}},
      {typeKey{{"", "ConfigMap"}, "c", "x"}, {"", "v1", "ConfigMap"}},
      // A cluster-scoped object has no namespace, whatever its text names.
      {typeKey{{"rbac.authorization.k8s.io", "ClusterRole"}, "r", ""},
       {"rbac.authorization.k8s.io", "v1", "ClusterRole"}},
  };
  EXPECT_EQ(*objects, want);

  // Recorded without its namespace: rendered for the extension's own.
  extension_.SetAnnotations(
      {{kPreviousConfigurationAnnotation,
        Json{{"kind", "Extension"},
             {"spec",
              {{"objects",
                "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: '{{ .Namespace }}-x'\n"}}}}
            .dump()}});
  // The name is itself a template, so "team-x" shows which namespace the text was rendered for,
  // and the key shows where the object is placed.
  auto unplaced = util_.getPreviousVersionObjects(extension_);
  ASSERT_TRUE(unplaced.has_value()) << unplaced.error().Message();
  EXPECT_EQ(*unplaced, (PreviousVersionObjects{{typeKey{{"", "ConfigMap"}, "team-x", "team"},
                                                {"", "v1", "ConfigMap"}}}));

  // An annotation that is present but holds no JSON fails to decode, which is a different error
  // from having no annotation.
  extension_.SetAnnotations({{kPreviousConfigurationAnnotation, ""}});
  auto empty = util_.getPreviousVersionObjects(extension_);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message().rfind("decode previous-configuration for extension: ", 0), 0u);
}

}  // namespace
}  // namespace operations
