// The update operator against the local control plane: first deployments,
// unchanged runs, version changes with pruning, objects managed by stowd,
// the own namespace, ownership records, failures part-way and bad input.
#include "operations/update_operator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "api/register.h"
#include "kube/errors.h"
#include "kube/http_transport.h"
#include "kube/read_ahead_transport.h"
#include "operations/keys.h"
#include "operations/listed_records.h"
#include "operations/ownership.h"
#include "operations_support.h"

namespace operations {
namespace {

using operations_test::CountingTransport;
using operations_test::Json;
using operations_test::Live;
using operations_test::ResourceVersion;
using testing_support::CapturedLog;
using testing_support::RawRequest;

// Checks the operator by its effects: what the API server stores after a run, which requests went
// out and what was logged. Tests store an extension with raw requests, run Process, disturb the
// stored state or move the extension to another version, run Process again and read the objects
// back. The log gathers lines over a whole test, so later counts include earlier runs, whereas the
// recorded requests start afresh at a Reset. Raw requests bypass the recording transport, so a
// test's own edits neither count as the operator's writes nor re-enter a hook set on it.
const std::string kGroupVersion = api::SchemeGroupVersion().String();
// Assertions repeat this name as literal text inside expected JSON, so a change here has to be
// made there too.
constexpr char kPullSecret[] = "registry-pull";

// Holds one client, log, clock and recording transport for a test, while Process builds a new
// operator for each run. State that must carry over between runs therefore lives in the server,
// not in an operator object.
class UpdateOperatorTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    // The extension and its ownership records are custom resources, which the server can store
    // only once their definitions are installed. This has to come before a test posts the first
    // extension.
    testing_support::InstallSystemCRDs();
    operations_test::RegisterSystemKinds();
    auto config = kube::LoadKubeconfigFile(cp().kubeconfig);
    ASSERT_TRUE(config.has_value());
    auto inner = kube::NewHttpTransport(*config);
    ASSERT_TRUE(inner.has_value());
    // The fixture keeps a reference to the very transport the client sends through, so hooks and
    // counters set by a test act on the client's own requests. The HTTP transport inside it does
    // the actual sending.
    transport_ =
        std::make_shared<CountingTransport>(std::shared_ptr<kube::Transport>(std::move(*inner)));
    client::K8SClientOptions options;
    options.transport = transport_;
    options.clock = &clock_;
    auto k8s = client::NewK8SClient(&*config, log_.logger(), options);
    ASSERT_TRUE(k8s.has_value()) << k8s.error().Message();
    k8s_ = std::move(*k8s);
    // Drops whatever was recorded while the client was being built, so a test's record starts with
    // its own requests.
    transport_->Reset();
  }

  std::string ExtPath(const std::string& name) const {
    return "/apis/" + kGroupVersion + "/namespaces/" + ns() + "/extensions/" + name;
  }
  // Kubernetes serves the core group under /api/v1 and named groups under /apis. The default gives
  // /api/v1/namespaces/NS/configmaps/settings for a ConfigMap, while "apps/v1" gives
  // /apis/apps/v1/namespaces/NS/deployments/web.
  std::string NsPath(const std::string& resource, const std::string& name,
                     const std::string& group_version = "v1") const {
    const std::string root = group_version == "v1" ? "/api/v1" : "/apis/" + group_version;
    return root + "/namespaces/" + ns() + "/" + resource + "/" + name;
  }
  // Owner records are cluster-scoped, so the path has no namespace part, and the name alone has to
  // tell apart extensions of the same name in different namespaces.
  static std::string OwnerPath(const std::string& name) {
    return "/apis/" + kGroupVersion + "/extensionresourceowners/" + name;
  }

  // An extension as the server stores it; `annotations` may be empty.
  Json ExtensionJson(const std::string& name, const std::string& version,
                     const std::string& objects, const Json& annotations = Json::object()) {
    // The name inside the spec deliberately differs from the object's own name: extension "web"
    // has spec name "web-app". Assertions on labels can then tell which of the two was used. Tests
    // also dump this whole value into the previous-configuration annotation of a later version.
    Json ext = {{"apiVersion", kGroupVersion},
                {"kind", "Extension"},
                {"metadata", {{"name", name}, {"namespace", ns()}}},
                {"spec",
                 {{"version", version},
                  {"name", name + "-app"},
                  {"objects", objects},
                  {"imageRegistry", "registry.example.test"},
                  {"deploymentStrategy", {{"extensionLifecycleOwner", "quillon"}}}}}};
    // Without annotations the key is left out altogether, which ReplaceExtension relies on to tell
    // that there are none.
    if (!annotations.empty()) ext["metadata"]["annotations"] = annotations;
    return ext;
  }

  // A failed ASSERT leaves only this helper, not the test that called it, so the test runs on with
  // the failure recorded. The same holds for the other helpers that assert.
  void CreateExtension(const Json& ext) {
    auto r = RawRequest("POST", "/apis/" + kGroupVersion + "/namespaces/" + ns() + "/extensions",
                        ext.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // Moves the stored extension to `ext`'s spec and annotations.
  void ReplaceExtension(const std::string& name, const Json& ext) {
    // A merge patch merges maps key by key: annotations named by ext are set and stored ones it
    // does not name stay. When ext has no annotations the value sent is null, which removes the
    // stored map as a whole.
    Json patch = {{"spec", ext["spec"]},
                  {"metadata", {{"annotations", ext["metadata"].value("annotations", Json())}}}};
    auto r = RawRequest("PATCH", ExtPath(name), patch.dump(), "application/merge-patch+json");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // The previous version is part of the status, which is written through its own subresource,
  // hence a request separate from ReplaceExtension. The extension has to exist already, or the
  // patch is answered with something other than 200.
  void SetPreviousVersion(const std::string& name, const std::string& version) {
    Json patch = {{"status", {{"previousVersion", version}}}};
    auto r = RawRequest("PATCH", ExtPath(name) + "/status", patch.dump(),
                        "application/merge-patch+json");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // One Process of the extension as stored now, as a run does it; with
  // the ownership records as the run listed them, when given.
  base::Result<void> Process(const std::string& name, ListedRecords* listed = nullptr) {
    // Reading the extension anew is what lets a run see the spec, annotations and status that a
    // test patched since the last one. A failed read is returned as the run's own error.
    api::Extension ext;
    if (auto got = k8s_->CachingClient().Get({ns(), name}, ext); !got) return got;
    // The own namespace is taken from the field at the time of the call, so a test that changes it
    // must do so before Process.
    std::vector<OperatorOpt> opts{WithCurrentNamespace(own_namespace_),
                                  WithImagePullSecret(kPullSecret), WithClock(&clock_)};
    // Without listed records the operator reads the owner and the integration record itself. Those
    // are two of the eight reads counted for an unchanged run.
    if (listed != nullptr) opts.push_back(WithListedRecords(listed));
    auto op = NewUpdateOperator(ext, *k8s_, kube::DefaultScheme(), log_.logger(), opts);
    return op->Process();
  }

  // The result is dereferenced unchecked, so the namespace and extension name must be ones a
  // record name can be derived from. Tests also use this to plant a record under exactly the name
  // the operator will want.
  std::string OwnerName(const std::string& extension) const {
    return *ExtensionResourceOwnerName(ns(), extension);
  }

  CapturedLog log_;
  base::FakeClock clock_;
  std::shared_ptr<CountingTransport> transport_;
  // Declared after the log, clock and transport it was given, so it is destroyed before them.
  // Moving it above them would leave the client pointing at dead members during teardown.
  std::unique_ptr<client::K8SClient> k8s_;
  // By default this differs from the namespace the objects are deployed to. Tests about the own
  // namespace set it to ns() before their first run.
  std::string own_namespace_ = "quillon-system";
};

// A templated extension of several kinds: namespaced objects without a
// namespace, a cluster-scoped object whose manifest names one, a binding
// whose subjects lack namespaces, a service account.
std::string FirstVersionObjects(const std::string& ns) {
  // The ClusterRole is cluster-scoped, so no namespace keeps its name apart from others; it is
  // built from the test's namespace instead, and the roleRef in the binding must use the same
  // name. Expressions in double braces reach the server unrendered as part of the extension, and
  // the operator fills them in. The text holds five objects, the number the first test expects to
  // see created.
  return R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: settings
data:
  namespace: "{{ .Namespace }}"
  image: "{{ .ImageRegistry }}/web:1.0"
---
apiVersion: v1
kind: ServiceAccount
metadata:
  name: runner
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata:
  name: )" +
         ns + R"(-reader
  namespace: {{ .Namespace }}
rules:
- apiGroups: [""]
  resources: ["configmaps"]
  verbs: ["get"]
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
spec:
  selector:
    matchLabels: {app: web}
  template:
    metadata:
      labels: {app: web}
    spec:
      serviceAccountName: runner
      containers:
      - name: web
        image: "{{ .ImageRegistry }}/web:1.0"
        ports:
        - containerPort: 8080
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata:
  name: runner-binding
roleRef:
  apiGroup: rbac.authorization.k8s.io
  kind: ClusterRole
  name: )" +
         ns + R"(-reader
subjects:
- kind: ServiceAccount
  name: runner
- kind: User
  name: someone
  namespace: ""
)";
}

// Waits until the Deployment controller has observed `path` and stopped
// writing its status, so that a resource version read next is the one the
// run starts from.
void AwaitSettledDeployment(const std::string& path) {
  std::string last;
  int same = 0;
  ASSERT_TRUE(testing_support::Eventually([&] {
    const Json live = Live(path);
    // The defaults make an object without an observedGeneration count as not observed: 0 is below
    // the lowest generation, 1. Otherwise a Deployment its controller had not reached yet could
    // pass as settled.
    const bool observed =
        live["status"].value("observedGeneration", 0) >= live["metadata"].value("generation", 1);
    const std::string rv = live["metadata"].value("resourceVersion", "");
    // Counts reads in a row that found the same version. The first sight of a version gives 0 and
    // five more equal reads bring it to 5, so six equal reads are needed; one status write in
    // between starts the count again.
    same = observed && rv == last ? same + 1 : 0;
    last = rv;
    return same >= 5;
  })) << "deployment "
      << path << " never settled";
}

// Waits until the token controller has listed its token Secret on the
// service account at `path`: that is its last write to it.
void AwaitServiceAccountToken(const std::string& path) {
  ASSERT_TRUE(testing_support::Eventually([&] {
    const Json live = Live(path);
    // A missing list and an empty one both mean that the controller has not written yet.
    return live.contains("secrets") && !live["secrets"].empty();
  })) << "service account "
      << path << " never got its token";
}

// The first run is judged by the stored objects, the second by the requests it sends and by
// resource versions that stay put. Both checks are needed for the second run, since a patch can be
// sent and still change nothing.
TEST_F(UpdateOperatorTest, FirstDeploymentThenAnUnchangedRunWritesNothing) {
  CreateExtension(ExtensionJson("web", "1.0.0", FirstVersionObjects(ns())));
  ASSERT_TRUE(Process("web").has_value()) << log_.Text();

  // The owner record, with the extension's name and namespace.
  const Json owner = Live(OwnerPath(OwnerName("web")));
  // Live gives null for an object that does not exist, so this stops the test before fields are
  // looked up in nothing.
  ASSERT_TRUE(owner.is_object());
  EXPECT_EQ(owner["metadata"]["labels"]["corva-extension-name"], "web");
  EXPECT_EQ(owner["metadata"]["labels"]["corva-extension-namespace"], ns());
  // Kubernetes identifies an owner by uid, not by name alone. The references on the extension, the
  // objects and the integration record are therefore compared with this one value.
  const std::string owner_uid = owner["metadata"]["uid"];

  const Json ext = Live(ExtPath("web"));
  ASSERT_EQ(ext["metadata"]["ownerReferences"].size(), 1u);
  EXPECT_EQ(ext["metadata"]["ownerReferences"][0]["uid"], owner_uid);
  EXPECT_EQ(ext["metadata"]["ownerReferences"][0]["controller"], true);

  const Json cm = Live(NsPath("configmaps", "settings"));
  ASSERT_TRUE(cm.is_object());
  EXPECT_EQ(cm["data"]["namespace"], ns());
  EXPECT_EQ(cm["data"]["image"], "registry.example.test/web:1.0");
  // This label carries the spec's name, "web-app", while the label of the same key on the owner
  // record above carries the extension's own name, "web". The two are easily confused when the
  // labelling is changed.
  EXPECT_EQ(cm["metadata"]["labels"]["corva-extension-name"], "web-app");
  EXPECT_EQ(cm["metadata"]["labels"]["corva-extension-version"], "1.0.0");
  EXPECT_EQ(cm["metadata"]["annotations"][kExtensionVersionAnnotation], "1.0.0");
  ASSERT_EQ(cm["metadata"]["ownerReferences"].size(), 1u);
  const Json& ref = cm["metadata"]["ownerReferences"][0];
  EXPECT_EQ(ref["apiVersion"], kGroupVersion);
  EXPECT_EQ(ref["kind"], "ExtensionResourceOwner");
  EXPECT_EQ(ref["uid"], owner_uid);
  EXPECT_EQ(ref["blockOwnerDeletion"], true);

  const Json sa = Live(NsPath("serviceaccounts", "runner"));
  // The manifest names no pull secret, so the one entry can only come from the operator binding
  // the secret it was configured with. Comparing the whole list also shows that it was added once.
  EXPECT_EQ(sa["imagePullSecrets"], Json::parse(R"([{"name":"registry-pull"}])"));

  const Json role = Live("/apis/rbac.authorization.k8s.io/v1/clusterroles/" + ns() + "-reader");
  ASSERT_TRUE(role.is_object());
  // The manifest does give a namespace here. It has to be removed before the object is applied,
  // because a cluster-scoped object cannot carry one.
  EXPECT_FALSE(role["metadata"].contains("namespace"));

  const Json binding =
      Live(NsPath("rolebindings", "runner-binding", "rbac.authorization.k8s.io/v1"));
  ASSERT_TRUE(binding.is_object());
  // The first subject had no namespace and is given the extension's. The User subject, whose
  // namespace is an explicit empty string, must not be filled in the same way.
  EXPECT_EQ(binding["subjects"][0]["namespace"], ns());
  // Accepts both a missing namespace and an empty one. The contains test comes first so that a
  // missing key is not looked up in a const value.
  EXPECT_FALSE(binding["subjects"][1].contains("namespace") &&
               binding["subjects"][1]["namespace"] != "");

  const Json integration =
      Live("/apis/" + kGroupVersion + "/namespaces/" + ns() + "/extensionintegrations/web");
  ASSERT_TRUE(integration.is_object());
  EXPECT_EQ(integration["metadata"]["ownerReferences"][0]["uid"], owner_uid);
  // Five is the number of manifest objects. The owner and integration records were created in the
  // same run but are not logged with this message.
  EXPECT_EQ(log_.With("created resource").size(), 5u);
  const Json deployment = Live(NsPath("deployments", "web", "apps/v1"));
  EXPECT_EQ(deployment["spec"]["template"]["spec"]["containers"][0]["image"],
            "registry.example.test/web:1.0");

  // The second run: every object read once, nothing moved. The Deployment's
  // container list, which the server filled with defaults, differs from the
  // configured one only by them: nothing is sent. The binding's User subject
  // configures an empty namespace, which the server drops: that value is
  // one the live object lacks, so the binding is sent, and the server finds
  // nothing to change.
  const std::vector<std::string> paths = {
      ExtPath("web"),
      NsPath("configmaps", "settings"),
      NsPath("serviceaccounts", "runner"),
      "/apis/rbac.authorization.k8s.io/v1/clusterroles/" + ns() + "-reader",
      NsPath("rolebindings", "runner-binding", "rbac.authorization.k8s.io/v1"),
      NsPath("deployments", "web", "apps/v1"),
      OwnerPath(OwnerName("web"))};
  // The controllers' own writes (the Deployment's status, the token listed
  // on the service account) land before the resource versions are taken.
  AwaitSettledDeployment(NsPath("deployments", "web", "apps/v1"));
  AwaitServiceAccountToken(NsPath("serviceaccounts", "runner"));
  std::vector<std::string> before;
  for (const auto& p : paths) before.push_back(ResourceVersion(p));
  // Comes after the waits and version reads, so the record compared below holds the second run
  // alone.
  transport_->Reset();
  ASSERT_TRUE(Process("web").has_value()) << log_.Text();
  EXPECT_EQ(transport_->WriteRequests(),
            (std::vector<std::string>{"PATCH " + NsPath("rolebindings", "runner-binding",
                                                        "rbac.authorization.k8s.io/v1")}));
  // The extension, five objects, the owner and the integration record.
  EXPECT_EQ(transport_->Counts()["GET"], 8) << ::testing::PrintToString(transport_->Requests());
  // The server gives an object a new resource version when a stored change is made. Equal versions
  // therefore show that nothing was stored, even for the binding, which was sent a patch.
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(ResourceVersion(paths[i]), before[i]) << paths[i];
  }
}

// Another writer edits deployed objects between runs while the extension's
// configuration stays as it is; the next run puts back what the
// configuration says, inside list elements as elsewhere, and keeps what no
// configuration names.
TEST_F(UpdateOperatorTest, DriftIsUndoneByTheNextRunAndOtherWritersOwnFieldsStay) {
  // The manifest sets several values that are easily taken for absent ones: an empty label, an
  // empty data entry and zero replicas. The cases below delete the two empty strings and expect
  // them back, which a comparison treating empty as unset would miss.
  const std::string objects = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: flags
  labels: {tier: ""}
data:
  FLAG: ""
  MODE: "on"
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
spec:
  replicas: 0
  selector:
    matchLabels: {app: web}
  template:
    metadata:
      labels: {app: web}
    spec:
      containers:
      - name: web
        image: "{{ .ImageRegistry }}/web:1.0"
        env:
        - {name: LEVEL, value: info}
        ports:
        - containerPort: 8080
)";
  CreateExtension(ExtensionJson("drift", "1.0.0", objects));
  ASSERT_TRUE(Process("drift").has_value()) << log_.Text();
  const std::string cm = NsPath("configmaps", "flags");
  const std::string web = NsPath("deployments", "web", "apps/v1");
  // Reads the server anew at each call, so a check that uses it after a run sees what that run
  // stored.
  auto container = [&] { return Live(web)["spec"]["template"]["spec"]["containers"][0]; };
  // This is the container as stored after the first run, server defaults included, not as written
  // in the manifest. Comparing with it later shows that both the configured fields and the
  // defaults came back.
  const Json configured = container();

  const std::string kStrategic = "application/strategic-merge-patch+json";
  const std::string kMerge = "application/merge-patch+json";
  auto edit_container = [&](const Json& fields) {
    // A strategic merge patch matches containers by name, so the name must be present for the
    // fields to land in the existing container. Env entries are matched by name too, which is why
    // EXTRA joins LEVEL instead of replacing it. A plain merge patch would replace the entire
    // list.
    Json c = fields;
    c["name"] = "web";
    return Json{{"spec", {{"template", {{"spec", {{"containers", Json::array({c})}}}}}}}}.dump();
  };
  // The cases run in order against the same two objects, and each starts from what the run before
  // it restored. The label of the last case is meant to stay, so it is still there for the checks
  // after the loop.
  struct Case {
    const char* name;
    std::string path, patch, content_type;
    std::function<void()> check;
  } cases[] = {
      {"a field added to a list element (kubectl set resources)", web,
       edit_container({{"resources", {{"limits", {{"cpu", "100m"}}}}}, {"command", {"sleep"}}}),
       kStrategic,
       [&] {
         EXPECT_FALSE(container().contains("command"));
         // Looks for the limits rather than for the resources key, because the server keeps an
         // empty resources object on a container that sets none.
         EXPECT_FALSE(container()["resources"].contains("limits"));
       }},
      {"a field of a list element changed", web,
       edit_container({{"env", Json::array({{{"name", "LEVEL"}, {"value", "debug"}}})}}),
       kStrategic, [&] { EXPECT_EQ(container()["env"], configured["env"]); }},
      {"a list element added (kubectl set env)", web,
       edit_container({{"env", Json::array({{{"name", "EXTRA"}, {"value", "1"}}})}}), kStrategic,
       [&] { EXPECT_EQ(container()["env"], configured["env"]); }},
      {"an empty data value deleted alone", cm, R"({"data":{"FLAG":null}})", kMerge,
       [&] { EXPECT_EQ(Live(cm)["data"], Json::parse(R"({"FLAG":"","MODE":"on"})")); }},
      {"an empty label deleted alone", cm, R"({"metadata":{"labels":{"tier":null}}})", kMerge,
       [&] { EXPECT_EQ(Live(cm)["metadata"]["labels"].value("tier", "absent"), ""); }},
      {"a scalar changed", cm, R"({"data":{"MODE":"off"}})", kMerge,
       [&] { EXPECT_EQ(Live(cm)["data"]["MODE"], "on"); }},
      {"the other writer's own label", cm, R"({"metadata":{"labels":{"team":"ops"}}})", kMerge,
       [&] { EXPECT_EQ(Live(cm)["metadata"]["labels"]["team"], "ops"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = RawRequest("PATCH", c.path, c.patch, c.content_type);
    ASSERT_EQ(edited.status, 200) << edited.body;
    // The extension is the same as before the edit, with no new version to announce a change. The
    // run has to find the drift by comparing the configuration with the live object.
    ASSERT_TRUE(Process("drift").has_value()) << log_.Text();
    c.check();
    // Checked after every case so that a restoring patch which rebuilt the container from too
    // little would show up as a lost image.
    EXPECT_EQ(container()["image"], "registry.example.test/web:1.0");
  }
  // Compares the whole container, so a leftover from an earlier case fails here even if that
  // case's own check looked at other fields.
  EXPECT_EQ(container(), configured);

  // No drift: nothing moves, and nothing is written. A configured list
  // holding the server's defaults differs from the configuration, but the
  // patch would store no change and is not sent.
  AwaitSettledDeployment(web);
  const std::vector<std::string> paths = {cm, web, ExtPath("drift")};
  std::vector<std::string> before;
  for (const auto& p : paths) before.push_back(ResourceVersion(p));
  transport_->Reset();
  ASSERT_TRUE(Process("drift").has_value()) << log_.Text();
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(ResourceVersion(paths[i]), before[i]) << paths[i];
  }
  // Unlike the first test, which expects one patch for the binding's empty namespace, this expects
  // no write whatsoever.
  EXPECT_EQ(transport_->WriteRequests(), std::vector<std::string>{});
}

// A cluster-scoped object named with a namespace in one version's text and
// without in the other is the same object: kept, never pruned as dropped.
TEST_F(UpdateOperatorTest, ClusterScopedObjectKeptAcrossVersionsWithOrWithoutANamespace) {
  // Gives the same ClusterRole with or without a namespace line. Matching the objects of two
  // versions by the namespace as written would take the two texts for different objects and prune
  // the role that was just applied.
  auto role = [&](bool with_namespace) {
    std::string text =
        "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\n"
        "metadata:\n  name: " +
        ns() + "-kept\n";
    if (with_namespace) text += "  namespace: {{ .Namespace }}\n";
    return text + "rules:\n- apiGroups: [\"\"]\n  resources: [pods]\n  verbs: [get]\n";
  };
  const std::string path = "/apis/rbac.authorization.k8s.io/v1/clusterroles/" + ns() + "-kept";
  // Both directions are tried, since the namespace may stand in the previous text or in the new
  // one. The mismatch must be harmless on either side of the comparison.
  for (bool first_names_namespace : {true, false}) {
    SCOPED_TRACE(first_names_namespace ? "namespace named first" : "namespace named second");
    const std::string name = first_names_namespace ? "named-first" : "named-second";
    const Json v1 = ExtensionJson(name, "1.0.0", role(first_names_namespace));
    CreateExtension(v1);
    ASSERT_TRUE(Process(name).has_value()) << log_.Text();
    ReplaceExtension(name, ExtensionJson(name, "2.0.0", role(!first_names_namespace),
                                         {{kPreviousConfigurationAnnotation, v1.dump()}}));
    SetPreviousVersion(name, "1.0.0");
    // The second run repeats the work once the new version is in place, so a role that survived
    // the version change but was pruned by the next pass would be noticed.
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(Process(name).has_value()) << log_.Text();
      EXPECT_TRUE(Live(path).is_object()) << "run " << run;
    }
    // The log covers both directions and all their runs so far, so one wrong deletion in the first
    // round would also fail the second.
    EXPECT_EQ(log_.With("deleted resource").size(), 0u) << log_.Text();
    // Both rounds use the same cluster-wide path. The role must go before the next round, or that
    // round would start with an object created for the other extension.
    ASSERT_EQ(RawRequest("DELETE", path).status, 200);
  }
}

// Each ConfigMap of the first version has one part to play: one stays in the new version, one is
// dropped, one is dropped but protected, and one is dropped but has already been deleted by
// someone else. The new version adds another, so applying and pruning happen in one run.
TEST_F(UpdateOperatorTest, VersionChangePrunesKeepsProtectedAndOtherWritersFields) {
  const std::string v1 = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: kept
data:
  a: "1"
  dropped: "x"
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: removed
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: protected
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: gone-already
)";
  const Json first = ExtensionJson("app", "1.0.0", v1);
  CreateExtension(first);
  ASSERT_TRUE(Process("app").has_value()) << log_.Text();

  // Another party labels one object and protects another; one disappears.
  auto r = RawRequest("PATCH", NsPath("configmaps", "kept"),
                      R"({"metadata":{"labels":{"team":"ops"}},"data":{"extra":"y"}})",
                      "application/merge-patch+json");
  ASSERT_EQ(r.status, 200) << r.body;
  // The annotation's value is in upper case, and the object must be preserved all the same.
  r = RawRequest("PATCH", NsPath("configmaps", "protected"),
                 Json{{"metadata", {{"annotations", {{kDoNotDeleteAnnotation, "TRUE"}}}}}}.dump(),
                 "application/merge-patch+json");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(RawRequest("DELETE", NsPath("configmaps", "gone-already")).status, 200);

  const std::string v2 = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: kept
data:
  a: "2"
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: added
)";
  // The annotation carries the entire first extension as JSON. The operator learns from it which
  // objects the old version had and, by comparison with the new text, which of them to prune.
  Json second =
      ExtensionJson("app", "2.0.0", v2, {{kPreviousConfigurationAnnotation, first.dump()}});
  ReplaceExtension("app", second);
  SetPreviousVersion("app", "1.0.0");
  ASSERT_TRUE(Process("app").has_value()) << log_.Text();

  const Json kept = Live(NsPath("configmaps", "kept"));
  // Three origins meet here. The stored data was a=1, dropped=x and extra=y; the new version
  // changes a to 2 and no longer names dropped, so that key goes, while extra was never in a
  // configuration and stays.
  EXPECT_EQ(kept["data"], Json::parse(R"({"a":"2","extra":"y"})"));
  EXPECT_EQ(kept["metadata"]["labels"]["team"], "ops");
  EXPECT_EQ(kept["metadata"]["labels"]["corva-extension-version"], "2.0.0");
  EXPECT_TRUE(Live(NsPath("configmaps", "added")).is_object());
  EXPECT_TRUE(Live(NsPath("configmaps", "protected")).is_object());
  // Deletion is asynchronous only for objects with finalizers; a ConfigMap
  // is gone once the delete is answered.
  EXPECT_TRUE(Live(NsPath("configmaps", "removed")).is_null());

  auto deleted = log_.With("deleted resource");
  // Three objects left the configuration but just one counts as deleted. The protected one and the
  // one already gone are reported by messages of their own.
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["resource_name"], "removed");
  EXPECT_EQ(deleted[0]["kind"], "ConfigMap");
  EXPECT_EQ(deleted[0]["extension_name"], "app");
  EXPECT_EQ(deleted[0]["sub-component"], "update-operator");
  ASSERT_EQ(log_.With("preserving as it is annotated with do-not-delete").size(), 1u);
  auto already = log_.With("resource already deleted");
  ASSERT_EQ(already.size(), 1u);
  EXPECT_EQ(already[0]["resource_name"], "gone-already");
  // An object that is already gone is what pruning wants to achieve, so it is logged as
  // information and the run still succeeds.
  EXPECT_EQ(already[0]["level"], "info");
}

TEST_F(UpdateOperatorTest, PreviousConfigurationInYamlAndNamespaceResolution) {
  // The previous text names no namespace: its objects are looked up in the
  // extension's namespace.
  const std::string v1 = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: old
)";
  CreateExtension(ExtensionJson("yamlprev", "1.0.0", v1));
  ASSERT_TRUE(Process("yamlprev").has_value()) << log_.Text();
  // The same annotation may hold YAML instead of JSON. This text also leaves out the namespace of
  // the extension itself, so the only source for the ConfigMap's namespace is the extension being
  // processed.
  const std::string previous = "apiVersion: " + kGroupVersion +
                               "\nkind: Extension\nmetadata:\n  name: yamlprev\nspec:\n"
                               "  version: 1.0.0\n  objects: |\n    apiVersion: v1\n"
                               "    kind: ConfigMap\n    metadata:\n      name: old\n";
  // Empty objects text renders to no objects, so the previous version's ConfigMap has no
  // counterpart and must be pruned. No previous version is set in the status here: the annotation
  // alone is enough for pruning.
  ReplaceExtension("yamlprev", ExtensionJson("yamlprev", "2.0.0", "",
                                             {{kPreviousConfigurationAnnotation, previous}}));
  ASSERT_TRUE(Process("yamlprev").has_value()) << log_.Text();
  EXPECT_TRUE(Live(NsPath("configmaps", "old")).is_null());
}

TEST_F(UpdateOperatorTest, StowdManagedObjectsAreCountedStrippedAndMarkTheExtension) {
  const std::string objects = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: one
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: two
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: three
)";
  CreateExtension(ExtensionJson("pkg", "1.0.0", objects));
  ASSERT_TRUE(Process("pkg").has_value()) << log_.Text();
  // Adds the label that marks an object as managed by stowd, in the way another tool would,
  // without touching the rest of the object. It takes effect at the next run.
  auto label = [&](const std::string& name) {
    auto r = RawRequest("PATCH", NsPath("configmaps", name),
                        R"({"metadata":{"labels":{"stowd.dev/app":"pkg"}}})",
                        "application/merge-patch+json");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  label("one");
  label("two");
  ASSERT_TRUE(Process("pkg").has_value()) << log_.Text();
  // With two of three objects labelled, the run strips just those two of their owner references.
  // The third still belongs to the extension, so the migration is not complete.
  auto counted = log_.With("2/3 objects are managed as package");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0]["level"], "info");
  EXPECT_EQ(log_.With("object is managed by stowd, removed owner reference").size(), 2u);
  EXPECT_FALSE(Live(NsPath("configmaps", "one"))["metadata"].contains("ownerReferences"));
  // The extension was created without annotations, so a missing map proves that it was not marked.
  // Marking it after a part of the objects would declare the migration complete too early.
  EXPECT_FALSE(Live(ExtPath("pkg"))["metadata"].contains("annotations"));

  label("three");
  ASSERT_TRUE(Process("pkg").has_value()) << log_.Text();
  EXPECT_EQ(log_.With("3/3 objects are managed as package").size(), 1u);
  const Json annotations = Live(ExtPath("pkg"))["metadata"]["annotations"];
  // Now that the last object is labelled, the extension gets both marks in the same run that logs
  // the completed migration.
  EXPECT_EQ(annotations[kOrphanResourceAnnotation], "true");
  EXPECT_EQ(annotations[kMigratedToPackageAnnotation], "true");
  EXPECT_EQ(log_.With("extension to package migration completed").size(), 1u);
  // Already stripped: the next run writes no object, yet counts them all.
  const std::string rv = ResourceVersion(NsPath("configmaps", "one"));
  ASSERT_TRUE(Process("pkg").has_value()) << log_.Text();
  EXPECT_EQ(ResourceVersion(NsPath("configmaps", "one")), rv);
  // Two lines, because the log still holds the one from the run before. An object that has nothing
  // left to strip must go on counting as managed, or the total would fall on later runs.
  EXPECT_EQ(log_.With("3/3 objects are managed as package").size(), 2u);
}

// Races with another writer that the real server answers as it would in a
// cluster: a controller writing the object between the run's read and its
// ownership strip (a Conflict), and a previous-version object deleted by
// someone else between the run's read and its delete (NotFound).
TEST_F(UpdateOperatorTest, RacesWithAnotherWriterBetweenReadAndWrite) {
  const std::string v1 =
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: packaged\n"
      "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: dropped\n";
  const Json first = ExtensionJson("race", "1.0.0", v1);
  CreateExtension(first);
  ASSERT_TRUE(Process("race").has_value()) << log_.Text();
  const std::string packaged = NsPath("configmaps", "packaged");
  const std::string dropped = NsPath("configmaps", "dropped");
  auto r = RawRequest("PATCH", packaged, R"({"metadata":{"labels":{"stowd.dev/app":"race"}}})",
                      "application/merge-patch+json");
  ASSERT_EQ(r.status, 200) << r.body;

  // Cutting the text at the first separator leaves just the ConfigMap "packaged". The other one is
  // thereby dropped from the new version, and the run will try to delete it.
  ReplaceExtension("race", ExtensionJson("race", "2.0.0", v1.substr(0, v1.find("---")),
                                         {{kPreviousConfigurationAnnotation, first.dump()}}));
  SetPreviousVersion("race", "1.0.0");
  int strips = 0;
  transport_->BeforeEach([&](const kube::Request& request) {
    // Compares the path without its query, as the client may add parameters. When there is no
    // question mark, find gives npos and substr keeps the entire path.
    const std::string path = request.path.substr(0, request.path.find('?'));
    // The counter is last in the condition, so it moves only for patches of this object. It reads
    // 0 once, so the other writer steps in before the first strip and leaves the second alone.
    if (request.method == "PATCH" && path == packaged && strips++ == 0) {
      // A controller labels the object: the strip's resource version is stale.
      auto other = RawRequest("PATCH", packaged, R"({"metadata":{"labels":{"team":"ops"}}})",
                              "application/merge-patch+json");
      EXPECT_EQ(other.status, 200) << other.body;
    }
    if (request.method == "DELETE" && path == dropped) {
      // Runs before the operator's own delete is sent, so that one finds nothing. The raw request
      // does not pass through this hook, or it would call itself again.
      EXPECT_EQ(RawRequest("DELETE", dropped).status, 200);
    }
  });
  ASSERT_TRUE(Process("race").has_value()) << log_.Text();
  // The hook refers to local variables of this test, so it is detached before they go out of
  // scope.
  transport_->BeforeEach(nullptr);

  // One strip met the conflict and one followed it. A count of 1 would mean no second attempt, and
  // more than 2 would mean that the attempt after the fresh read did not succeed.
  EXPECT_EQ(strips, 2);
  const Json live = Live(packaged);
  EXPECT_FALSE(live["metadata"].contains("ownerReferences")) << live;
  // The other writer's label must survive, which shows that the second attempt did not put back
  // the object as first read.
  EXPECT_EQ(live["metadata"]["labels"]["team"], "ops");
  // The object is gone whatever the run does (the hook deleted it): what
  // shows the run's part is that it sent its DELETE once, had 404 for an
  // answer, and counted the object as done.
  std::vector<int> delete_answers;
  for (const auto& [request, status] : transport_->WriteAnswers()) {
    if (request.substr(0, request.find('?')) == "DELETE " + dropped) {
      delete_answers.push_back(status);
    }
  }
  EXPECT_EQ(delete_answers, std::vector<int>{404}) << log_.Text();
  auto already = log_.With("resource already deleted");
  ASSERT_EQ(already.size(), 1u) << log_.Text();
  EXPECT_EQ(already[0]["resource_name"], "dropped");
}

TEST_F(UpdateOperatorTest, OwnNamespaceIsNeverWrittenOnlyStripped) {
  // This test's namespace plays the program's own namespace.
  own_namespace_ = ns();
  const std::string with_namespace = "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: " + ns() +
                                     "\n---\napiVersion: v1\nkind: ConfigMap\n"
                                     "metadata:\n  name: c\n";
  const Json first = ExtensionJson("nsx", "1.0.0", with_namespace);
  CreateExtension(first);
  ASSERT_TRUE(Process("nsx").has_value()) << log_.Text();
  // The Namespace object is in the extension's text, yet it is skipped and the run succeeds with
  // the objects after it.
  EXPECT_EQ(
      log_.With("nsx extension has namespace object with name " + ns() + ", ignoring it").size(),
      1u);
  Json live_ns = Live("/api/v1/namespaces/" + ns());
  EXPECT_FALSE(live_ns["metadata"]["labels"].contains("corva-extension-name"));

  // Someone gave the namespace the extension's labels and owner (no apply
  // recorded them): the next run, whose version no longer has the
  // namespace, strips both and keeps the namespace and its other labels.
  const Json owner = Live(OwnerPath(OwnerName("nsx")));
  // The merge patch replaces the list of owner references as a whole and merges the labels. The
  // real uid of the owner record is used, so the namespace looks just like an object that belongs
  // to this extension.
  Json patch = {{"metadata",
                 {{"labels",
                   {{"corva-extension-name", "nsx-app"},
                    {"corva-extension-version", "1.0.0"},
                    {"keep", "me"}}},
                  {"ownerReferences",
                   {{{"apiVersion", kGroupVersion},
                     {"kind", "ExtensionResourceOwner"},
                     {"name", owner["metadata"]["name"]},
                     {"uid", owner["metadata"]["uid"]}}}}}}};
  auto r = RawRequest("PATCH", "/api/v1/namespaces/" + ns(), patch.dump(),
                      "application/merge-patch+json");
  ASSERT_EQ(r.status, 200) << r.body;
  ReplaceExtension("nsx", ExtensionJson("nsx", "2.0.0",
                                        "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n",
                                        {{kPreviousConfigurationAnnotation, first.dump()}}));
  ASSERT_TRUE(Process("nsx").has_value()) << log_.Text();
  live_ns = Live("/api/v1/namespaces/" + ns());
  ASSERT_TRUE(live_ns.is_object());
  // Only the two labels of the extension are taken away. The comparison covers the entire map, so
  // losing the foreign label or keeping one of the others fails.
  EXPECT_EQ(live_ns["metadata"]["labels"], Json::parse(R"({"keep":"me"})"));
  EXPECT_FALSE(live_ns["metadata"].contains("ownerReferences"));
  EXPECT_FALSE(live_ns["metadata"].contains("annotations"));
  EXPECT_EQ(log_.With("fixed ownership / labels of CORVA namespace").size(), 1u);
  // Deleting a namespace takes time, and the object can still be read while it is terminating. Its
  // being there proves nothing; the absent deletion timestamp shows that no delete was requested.
  EXPECT_TRUE(live_ns["metadata"].value("deletionTimestamp", "").empty());
}

// The own namespace changed by another writer between the read and the
// write: the copy read again is stripped only when it still carries both
// the extension's owner reference and its labels, as the first read is.
TEST_F(UpdateOperatorTest, OwnNamespaceReadAgainAfterAConflictIsWrittenOnlyWhenItHasBoth) {
  own_namespace_ = ns();
  const std::string nsPath = "/api/v1/namespaces/" + ns();
  // The first patch always runs into a conflict made by the case's own change. The wanted fields
  // say whether a second patch follows and what the namespace then holds. A null inside the merge
  // patch removes that key.
  struct Case {
    const char* name;
    Json meanwhile;  // the other writer's merge patch, just before ours
    bool want_written;
    Json want_labels;
    bool want_refs;
  } cases[] = {
      {"the labels removed meanwhile",
       {{"metadata",
         {{"labels", {{"corva-extension-name", nullptr}, {"corva-extension-version", nullptr}}}}}},
       false,
       {{"keep", "me"}},
       true},
      {"the owner reference removed meanwhile",
       {{"metadata", {{"ownerReferences", nullptr}}}},
       false,
       {{"corva-extension-name", "x-app"}, {"corva-extension-version", "1.0.0"}, {"keep", "me"}},
       false},
      {"another label added meanwhile",
       {{"metadata", {{"labels", {{"touched", "yes"}}}}}},
       true,
       {{"keep", "me"}, {"touched", "yes"}},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has an extension and ConfigMap of its own, since the namespace is the one object
    // shared between the rounds.
    const std::string ext = "r3-" + std::to_string(n++);
    const Json first = ExtensionJson(
        ext, "1.0.0",
        "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: " + ns() +
            "\n---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + ext + "\n");
    CreateExtension(first);
    ASSERT_TRUE(Process(ext).has_value()) << log_.Text();
    const Json owner = Live(OwnerPath(OwnerName(ext)));
    // Brings the shared namespace to the same starting point in each round: the labels are set
    // again, the reference list is replaced and the extra label is removed by its null.
    Json mark = {{"metadata",
                  {{"labels",
                    {{"corva-extension-name", "x-app"},
                     {"corva-extension-version", "1.0.0"},
                     {"keep", "me"},
                     {"touched", nullptr}}},
                   {"ownerReferences",
                    {{{"apiVersion", kGroupVersion},
                      {"kind", "ExtensionResourceOwner"},
                      {"name", owner["metadata"]["name"]},
                      {"uid", owner["metadata"]["uid"]}}}}}}};
    auto r = RawRequest("PATCH", nsPath, mark.dump(), "application/merge-patch+json");
    ASSERT_EQ(r.status, 200) << r.body;
    ReplaceExtension(
        ext, ExtensionJson(ext, "2.0.0",
                           "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + ext + "\n",
                           {{kPreviousConfigurationAnnotation, first.dump()}}));

    bool acted = false;
    transport_->BeforeEach([&](const kube::Request& q) {
      // Steps in once, before the first patch of the namespace, so that a second attempt goes
      // through undisturbed. Other requests of the run pass by.
      if (acted || q.method != "PATCH" || q.path != nsPath) return;
      acted = true;
      auto other = RawRequest("PATCH", nsPath, c.meanwhile.dump(), "application/merge-patch+json");
      EXPECT_EQ(other.status, 200) << other.body;
    });
    transport_->Reset();
    // The log is not cleared between rounds, so the count from before the run is subtracted from
    // the one after it.
    const size_t fixed = log_.With("fixed ownership / labels of CORVA namespace").size();
    auto processed = Process(ext);
    // Detached before the assertions, since a failing one leaves the function while the hook still
    // refers to the variables of this round.
    transport_->BeforeEach(nullptr);
    ASSERT_TRUE(processed.has_value()) << log_.Text();
    ASSERT_TRUE(acted) << "the namespace was never patched";

    const auto writes = transport_->WriteRequests();
    // The patch that met the conflict always counts as one. In the third case the copy read again
    // still has both marks and a second patch goes out; in the first two a mark is missing, and
    // nothing more is sent.
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "PATCH " + nsPath), c.want_written ? 2 : 1);
    EXPECT_EQ(log_.With("fixed ownership / labels of CORVA namespace").size() - fixed,
              c.want_written ? 1u : 0u);
    const Json live = Live(nsPath);
    // When no second patch follows, the remaining mark stays as the other writer left it: the
    // reference in the first case, the labels in the second. In the third both are gone and the
    // new label is kept.
    EXPECT_EQ(live["metadata"]["labels"], c.want_labels);
    EXPECT_EQ(live["metadata"].contains("ownerReferences"), c.want_refs);
  }
}

// The record carries the very name the operator derives, but its labels name another extension.
// The labels decide whose record it is, and taking it over would tie these objects to the life of
// a different owner.
TEST_F(UpdateOperatorTest, OwnerNameCollisionWritesNothing) {
  Json owner = {
      {"apiVersion", kGroupVersion},
      {"kind", "ExtensionResourceOwner"},
      {"metadata",
       {{"name", OwnerName("clash")},
        {"labels", {{"corva-extension-name", "other"}, {"corva-extension-namespace", ns()}}}}}};
  auto r = RawRequest("POST", "/apis/" + kGroupVersion + "/extensionresourceowners", owner.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  CreateExtension(
      ExtensionJson("clash", "1.0.0", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n"));
  auto processed = Process("clash");
  ASSERT_FALSE(processed.has_value());
  EXPECT_EQ(processed.error().Message(), "name collision while creating extension resource owner");
  EXPECT_TRUE(Live(NsPath("configmaps", "c")).is_null());
  // The run has to stop before it links the extension to the record, not merely before it writes
  // the ConfigMap.
  EXPECT_FALSE(Live(ExtPath("clash"))["metadata"].contains("ownerReferences"));
}

// The ownership records come from the run's lists; what a list did not show
// is created without a read, and a create that meets a record made after the
// list reads it (by a list of its name) and goes on as with a record read:
// the same extension's owner is taken, another extension's of the same name
// is a collision that writes nothing, and an integration without the owner
// reference gets it.
TEST_F(UpdateOperatorTest, RecordsMadeAfterTheListAreReadWhenTheirCreateMeetsThem) {
  // Says which owner record appears between the list and the run: none, one for this extension, or
  // one of the same name labelled for another.
  enum class Owner { kNone, kSame, kOther };
  struct Case {
    const char* name;
    Owner owner_after_list;
    bool integration_after_list;
    const char* want_error;  // nullptr: the pass succeeds
  };
  const Case cases[] = {
      {"nothing-after-list", Owner::kNone, false, nullptr},
      {"owner-after-list", Owner::kSame, false, nullptr},
      {"collision-after-list", Owner::kOther, false,
       "name collision while creating extension resource owner"},
      {"integration-after-list", Owner::kNone, true, nullptr},
  };
  const std::string records = "/apis/" + kGroupVersion;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateExtension(
        ExtensionJson(c.name, "1.0.0", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm}\n"));
    // Taken after the extension is stored but before the records are made, so the lists lack
    // anything created below. That gap is what forces the operator's create to meet an existing
    // record.
    auto listed = ListedRecords::List(k8s_->CachingClient(), ns());
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    std::string made_owner_uid;
    if (c.owner_after_list != Owner::kNone) {
      const Json owner = {
          {"apiVersion", kGroupVersion},
          {"kind", "ExtensionResourceOwner"},
          {"metadata",
           {{"name", OwnerName(c.name)},
            {"labels",
             {{"corva-extension-name", c.owner_after_list == Owner::kSame ? c.name : "other"},
              {"corva-extension-namespace", ns()}}}}}};
      auto r = RawRequest("POST", records + "/extensionresourceowners", owner.dump());
      ASSERT_EQ(r.status, 201) << r.body;
      // Remembered so that the record found after the run can be shown to be this one, taken over
      // rather than deleted and made again.
      made_owner_uid = Json::parse(r.body)["metadata"]["uid"];
    }
    if (c.integration_after_list) {
      const Json integration = {{"apiVersion", kGroupVersion},
                                {"kind", "ExtensionIntegration"},
                                {"metadata", {{"name", c.name}}}};
      auto r = RawRequest("POST", records + "/namespaces/" + ns() + "/extensionintegrations",
                          integration.dump());
      ASSERT_EQ(r.status, 201) << r.body;
    }
    transport_->Reset();
    auto processed = Process(c.name, &*listed);
    const auto requests = transport_->Requests();
    // Neither record is read on its own.
    for (const std::string& r : requests) {
      EXPECT_FALSE(r == "GET " + OwnerPath(OwnerName(c.name))) << r;
      EXPECT_FALSE(r.ends_with("/extensionintegrations/" + std::string(c.name)) &&
                   r.starts_with("GET "))
          << r;
    }
    if (c.want_error != nullptr) {
      ASSERT_FALSE(processed.has_value());
      EXPECT_EQ(processed.error().Message(), c.want_error);
      // This case runs after two that deployed a ConfigMap of the same name. The delete at the end
      // of the loop is what makes a null here mean that this run wrote nothing.
      EXPECT_TRUE(Live(NsPath("configmaps", "cm")).is_null());
      EXPECT_FALSE(Live(ExtPath(c.name))["metadata"].contains("ownerReferences"));
      RawRequest("DELETE", OwnerPath(OwnerName(c.name)));
      continue;
    }
    ASSERT_TRUE(processed.has_value()) << processed.error().Message() << "\n" << log_.Text();
    const Json owner = Live(OwnerPath(OwnerName(c.name)));
    ASSERT_TRUE(owner.is_object());
    if (!made_owner_uid.empty()) {
      EXPECT_EQ(owner["metadata"]["uid"], made_owner_uid);
    }
    const std::string uid = owner["metadata"]["uid"];
    EXPECT_EQ(Live(ExtPath(c.name))["metadata"]["ownerReferences"][0]["uid"], uid);
    EXPECT_EQ(Live(NsPath("configmaps", "cm"))["metadata"]["ownerReferences"][0]["uid"], uid);
    const Json integration =
        Live(records + "/namespaces/" + ns() + "/extensionintegrations/" + c.name);
    ASSERT_TRUE(integration.is_object());
    // The default keeps a missing list from throwing, so the size check reports it instead. In the
    // last case the record was posted without references, and the one entry must have been added
    // by the run.
    const Json refs = integration["metadata"].value("ownerReferences", Json::array());
    ASSERT_EQ(refs.size(), 1u) << integration;
    EXPECT_EQ(refs[0]["uid"], uid);
    EXPECT_EQ(refs[0]["controller"], true);
    // The rounds share this ConfigMap's name and namespace, so it is removed before the next
    // extension deploys its own.
    RawRequest("DELETE", NsPath("configmaps", "cm"));
  }
}

// Objects are applied in the order of the text, and pruning waits until they have all been
// applied. A failure at the second object thus leaves the first in place, the third untried and
// the old version's ConfigMap alive. Pruning earlier would leave neither version complete.
TEST_F(UpdateOperatorTest, FailureAtTheKthObjectKeepsEarlierObjectsAndDeletesNothing) {
  const Json first =
      ExtensionJson("part", "1.0.0", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: old\n");
  CreateExtension(first);
  ASSERT_TRUE(Process("part").has_value()) << log_.Text();
  const std::string objects = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: first
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: Not_A_Valid_Name
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: third
)";
  // Upper case and underscores are not allowed in a ConfigMap name, so the server refuses the
  // second object. The manifest itself still parses, which lets the run get as far as the first.
  ReplaceExtension("part", ExtensionJson("part", "2.0.0", objects,
                                         {{kPreviousConfigurationAnnotation, first.dump()}}));
  auto processed = Process("part");
  ASSERT_FALSE(processed.has_value());
  EXPECT_NE(
      processed.error().Message().find("create resource Not_A_Valid_Name for extension part: "),
      std::string::npos)
      << processed.error().Message();
  EXPECT_TRUE(Live(NsPath("configmaps", "first")).is_object());
  EXPECT_TRUE(Live(NsPath("configmaps", "third")).is_null());
  EXPECT_TRUE(Live(NsPath("configmaps", "old")).is_object());
  auto failed = log_.With("reconcile resource");
  // The objects that were never tried must not be reported as failures, so there is one line, and
  // it names the object that stopped the run.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["resource_name"], "Not_A_Valid_Name");
  EXPECT_EQ(failed[0]["kind"], "ConfigMap");
  EXPECT_EQ(failed[0]["extension_name"], "part");
  EXPECT_FALSE(failed[0].value("error", "").empty());
}

TEST_F(UpdateOperatorTest, LabelsAndAnnotationsThatAreNotAllTextAreReplaced) {
  // YAML reads 1 as a number and true as a boolean, while Kubernetes wants strings in both maps.
  // One wrong value discards its whole map: the valid text annotation "note" is lost along with
  // "flag", and the operator's own entries are put in their place.
  CreateExtension(ExtensionJson("odd", "1.0.0", R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: c
  labels:
    n: 1
  annotations:
    flag: true
    note: text
)"));
  ASSERT_TRUE(Process("odd").has_value()) << log_.Text();
  const Json meta = Live(NsPath("configmaps", "c"))["metadata"];
  EXPECT_EQ(meta["labels"],
            Json::parse(R"({"corva-extension-name":"odd-app","corva-extension-version":"1.0.0"})"));
  EXPECT_EQ(meta["annotations"][kExtensionVersionAnnotation], "1.0.0");
  EXPECT_FALSE(meta["annotations"].contains("note"));
}

// Bad input: each case fails with its message and writes no object.
TEST_F(UpdateOperatorTest, BadInputFailsBeforeWritingTheObject) {
  // An empty previous version means that the status is left alone, as on a first deployment. The
  // wanted text is a part of the message because the rest may come from a parser or the server.
  struct Case {
    std::string name;
    std::string objects;
    Json annotations;
    std::string previous_version;
    std::string want;  // a part of the error text
  };
  const std::string cm = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n";
  // The render-bound text would print 1000 x 1000 x 10 x 10 = 100,000,000 bytes, far past the
  // limit of 2,097,152. In the prev-render-bound text a template calls itself without end, so the
  // bound on nesting stops it, not the one on output.
  const std::vector<Case> cases = {
      {"prev-not-json",
       cm,
       {{kPreviousConfigurationAnnotation, "{not json"}},
       "1.0.0",
       "get previous version objects for extension prev-not-json, with previous version 1.0.0: "
       "decode previous-configuration for extension: "},
      {"prev-not-yaml",
       cm,
       {{kPreviousConfigurationAnnotation, "a: [b"}},
       "1.0.0",
       "decode previous-configuration for extension: "},
      {"prev-missing", cm, Json::object(), "1.0.0",
       "previous-configuration not found for extension"},
      {"prev-unserved",
       cm,
       {{kPreviousConfigurationAnnotation,
         Json{{"kind", "Extension"},
              {"spec",
               {{"objects",
                 "apiVersion: no.such/v1\nkind: Widget\nmetadata:\n"
                 "  name: w\n"}}}}
             .dump()}},
       "1.0.0",
       "identify whether object is namespace scoped: "},
      {"subjects-not-list",
       "apiVersion: rbac.authorization.k8s.io/v1\nkind: RoleBinding\nmetadata:\n  name: c\n"
       "roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: r}\nsubjects: x\n",
       Json::object(), "", "subjects field is expected to be of type array"},
      {"pull-secrets-shape",
       "apiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: c\nimagePullSecrets: x\n",
       Json::object(), "",
       "bind CORVA image pull secret to c for extension pull-secrets-shape: failed to get image "
       "pull secret list"},
      {"render-fails", "{{ .Nope }}", Json::object(), "",
       "parse kubernetes yamls definitions: template execute: "},
      // Past a bound of rendering (kManifestLimits), for this version or
      // the previous one: the same failure, naming the bound.
      {"render-bound",
       cm + "data:\n  x: '{{range 1000}}{{range 1000}}{{range "
            "10}}0123456789{{end}}{{end}}{{end}}'\n",
       Json::object(), "",
       "parse kubernetes yamls definitions: template execute: template output exceeds the limit "
       "of 2097152 bytes"},
      {"prev-render-bound",
       cm,
       {{kPreviousConfigurationAnnotation,
         Json{{"kind", "Extension"},
              {"spec",
               {{"objects", R"({{define "a"}}{{if 1}}{{template "a"}}{{end}}{{end}})"
                            R"({{template "a"}})"}}}}
             .dump()}},
       "1.0.0",
       "parse yamls definitions for previous configuration: template execute: template: "
       "extension:1:33: executing \"a\" at <{{template \"a\"}}>: templates nest too deeply: their "
       "calls hold more than the limit of 2097152 bytes of stack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateExtension(ExtensionJson(c.name, "2.0.0", c.objects, c.annotations));
    // A previous version in the status makes the previous configuration mandatory. Without this
    // step the prev-missing case would look like a first deployment, which needs no such
    // annotation.
    if (!c.previous_version.empty()) SetPreviousVersion(c.name, c.previous_version);
    auto processed = Process(c.name);
    ASSERT_FALSE(processed.has_value());
    EXPECT_NE(processed.error().Message().find(c.want), std::string::npos)
        << processed.error().Message();
    // The cases name their objects "c", either as a ConfigMap or as a ServiceAccount, so both are
    // checked. As no case may create one, the rounds need no cleanup between them.
    EXPECT_TRUE(Live(NsPath("configmaps", "c")).is_null());
    EXPECT_TRUE(Live(NsPath("serviceaccounts", "c")).is_null());
  }
}

// Reads made ahead, side by side, must not hide what an earlier write of the
// same pass did: a ServiceAccount named twice is applied the second time
// over what the first created (with the image pull secret bound), and the
// object in a Namespace the pass creates is read again after the create.
TEST_F(UpdateOperatorTest, ALaterObjectIsReadAgainAfterAnEarlierWriteOfThePass) {
  // Namespaces are cluster-scoped, so the name borrows the last six characters of the test's own.
  // That needs ns() to have at least six, as substr throws when the start lies past the end.
  const std::string apps = "apps-" + ns().substr(ns().size() - 6);
  // Deletes the extra namespace from a destructor, so it is removed even when a failing assertion
  // leaves the test early.
  struct DropNamespace {
    std::string name;
    ~DropNamespace() { RawRequest("DELETE", "/api/v1/namespaces/" + name); }
  } drop{apps};
  // The order matters: the Namespace stands before the ConfigMap inside it, and the two
  // ServiceAccounts differ in the label that the second one adds.
  const std::string objects = "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: " + apps +
                              "\n---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: "
                              "settings\n  namespace: " +
                              apps + R"(
---
apiVersion: v1
kind: ServiceAccount
metadata:
  name: runner
---
apiVersion: v1
kind: ServiceAccount
metadata:
  name: runner
  labels:
    tier: second
)";
  CreateExtension(ExtensionJson("deps", "1.0.0", objects));
  ASSERT_TRUE(Process("deps").has_value()) << log_.Text();

  const Json sa = Live(NsPath("serviceaccounts", "runner"));
  ASSERT_TRUE(sa.is_object());
  EXPECT_EQ(sa["metadata"]["labels"].value("tier", ""), "second") << sa.dump();
  // The second manifest names no pull secret either. The list must still have one entry, neither
  // lost nor doubled when the second manifest is applied over the first.
  EXPECT_EQ(sa["imagePullSecrets"], Json::parse(R"([{"name":"registry-pull"}])")) << sa.dump();
  EXPECT_TRUE(Live("/api/v1/namespaces/" + apps + "/configmaps/settings").is_object());
  std::vector<std::string> created;
  for (const Json& line : log_.With("created resource")) {
    created.push_back(line.value("kind", "") + " " + line.value("resource_name", ""));
  }
  // The ServiceAccount appears once. Had the second manifest been judged by the read made ahead,
  // when there was no such account, the run would have tried to create it again.
  EXPECT_EQ(created, (std::vector<std::string>{"Namespace " + apps, "ConfigMap settings",
                                               "ServiceAccount runner"}));

  // The order on the wire: the reads went out ahead of the first write, and
  // the ones that write could have changed went out again after it.
  const std::vector<std::string> sent = transport_->Requests();
  // Gives the position of the first such request, or the size of the record when there is none.
  const auto first = [&](const std::string& r) {
    return std::find(sent.begin(), sent.end(), r) - sent.begin();
  };
  // Searches from the back and turns the reverse position into a forward index: with five requests
  // and the match at index 3, the distance to rend is 4, less 1 gives 3. A request that was never
  // sent gives -1.
  const auto last = [&](const std::string& r) {
    auto it = std::find(sent.rbegin(), sent.rend(), r);
    return it == sent.rend() ? -1 : sent.rend() - it - 1;
  };
  const std::string saGet = "GET " + NsPath("serviceaccounts", "runner");
  const std::string cmGet = "GET /api/v1/namespaces/" + apps + "/configmaps/settings";
  const auto nsCreate = first("POST /api/v1/namespaces");
  const auto saCreate = first("POST /api/v1/namespaces/" + ns() + "/serviceaccounts");
  // Both creates must be in the record before positions are compared. A missing one would give the
  // record's size, and the checks that a read came before it would then pass without meaning.
  ASSERT_LT(nsCreate, static_cast<long>(sent.size()));
  ASSERT_LT(saCreate, static_cast<long>(sent.size()));
  // These two show that the reads were made ahead. The next two show that each was repeated after
  // the create it depends on; a read that was never sent gives -1 and fails them.
  EXPECT_LT(first(saGet), nsCreate);
  EXPECT_LT(first(cmGet), nsCreate);
  EXPECT_GT(last(cmGet), nsCreate);
  EXPECT_GT(last(saGet), saCreate);
}

// Fails the read of one path, whether it comes alone or among others, with
// the server's 500 or with no answer at all, and says how it came.
class FailOneRead : public kube::Transport {
 public:
  FailOneRead(std::shared_ptr<kube::Transport> inner, std::string path, bool answered)
      : inner_(std::move(inner)), path_(std::move(path)), answered_(answered) {}
  // A single matching read is answered here and never reaches the server.
  base::Result<kube::Response> Do(const kube::Request& request) override {
    if (Hit(request)) return Fault(request);
    return inner_->Do(request);
  }
  std::vector<base::Result<kube::Response>> DoAll(
      std::span<const kube::Request> requests) override {
    // The batch goes to the inner transport first and the one answer is replaced afterwards, so
    // the other reads keep their real results at their own positions.
    std::vector<base::Result<kube::Response>> out = inner_->DoAll(requests);
    for (size_t i = 0; i < requests.size(); ++i) {
      if (!Hit(requests[i])) continue;
      // Once set, this stays set. A batch of one does not count, since it is no different from a
      // request sent alone.
      in_batch = in_batch || requests.size() > 1;
      out[i] = Fault(requests[i]);
    }
    return out;
  }
  kube::TransportStats Stats() const override { return inner_->Stats(); }
  bool in_batch = false;

 private:
  bool Hit(const kube::Request& r) const { return r.method == "GET" && r.path == path_; }
  base::Result<kube::Response> Fault(const kube::Request& r) const {
    // No status comes with this error, so the caller cannot classify it by a code; the test
    // records that as code 0. The other branch is a proper answer whose body is a Kubernetes
    // Status with code 500.
    if (!answered_) return base::Fail("GET \"" + r.path + "\": connection reset by peer");
    kube::Response answer;
    answer.status = 500;
    answer.body =
        R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"etcd is away",)"
        R"("reason":"InternalError","code":500})";
    return answer;
  }
  std::shared_ptr<kube::Transport> inner_;
  std::string path_;
  bool answered_;
};

// A read that fails among several read side by side fails its object as the
// same read fails when every request waits for the one before it: the
// same error, classified alike, the objects before it written, the ones
// after it not, the same line in the log.
TEST_F(UpdateOperatorTest, AReadThatFailsAmongSeveralFailsAsItWouldAlone) {
  const std::string objects = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: a
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: b
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: c
)";
  CreateExtension(ExtensionJson("faulty", "1.0.0", objects));
  auto config = kube::LoadKubeconfigFile(cp().kubeconfig);
  ASSERT_TRUE(config.has_value());
  // Gathers what a caller can observe of a failed run, so that two runs can be compared as a whole
  // with the defaulted equality. A field added here takes part in that comparison by itself.
  struct Outcome {
    std::string error;
    int code = 0;  // the status error's code; 0 for none
    bool a = false, c = false;
    std::vector<std::string> failedObjects;
    bool operator==(const Outcome&) const = default;
  };
  for (const bool answered : {true, false}) {
    std::map<size_t, Outcome> byBound;
    // With a bound of 1 the requests wait for one another, while the default bound lets the reads
    // go out together. The same fault is then met in both ways.
    for (const size_t bound : {size_t{1}, kube::kDefaultMaxConcurrentRequests}) {
      SCOPED_TRACE((answered ? "500, " : "no answer, ") + std::to_string(bound));
      // An earlier round leaves this ConfigMap behind. Removing it first means that finding it
      // later proves this round wrote it. On the first round there is nothing to delete, and the
      // answer is not looked at.
      RawRequest("DELETE", NsPath("configmaps", "a"));
      // The log spans the rounds, so the lines of this one are those from this index on.
      const size_t loggedBefore = log_.With("reconcile resource").size();
      auto http = kube::NewHttpTransport(*config);
      ASSERT_TRUE(http.has_value());
      auto faulty = std::make_shared<FailOneRead>(
          std::shared_ptr<kube::Transport>(std::move(*http)), NsPath("configmaps", "b"), answered);
      client::K8SClientOptions options;
      options.transport = faulty;
      options.clock = &clock_;
      options.max_concurrent_requests = bound;
      auto k8s = client::NewK8SClient(&*config, log_.logger(), options);
      ASSERT_TRUE(k8s.has_value());
      api::Extension ext;
      // This read passes through the faulty transport as well, but its path is a different one and
      // it is answered normally.
      ASSERT_TRUE((*k8s)->CachingClient().Get({ns(), "faulty"}, ext).has_value());
      auto processed = NewUpdateOperator(ext, **k8s, kube::DefaultScheme(), log_.logger(),
                                         {WithCurrentNamespace(own_namespace_), WithClock(&clock_)})
                           ->Process();
      ASSERT_FALSE(processed.has_value());
      // Guards the comparison itself: if the reads were never sent together under the larger
      // bound, the two rounds would agree without having tested anything.
      EXPECT_EQ(faulty->in_batch, bound > 1);
      Outcome o;
      o.error = processed.error().Message();
      if (const kube::StatusError* status = kube::AsStatus(processed.error()))
        o.code = status->code;
      o.a = Live(NsPath("configmaps", "a")).is_object();
      o.c = Live(NsPath("configmaps", "c")).is_object();
      const std::vector<Json> logged = log_.With("reconcile resource");
      for (size_t i = loggedBefore; i < logged.size(); ++i) {
        o.failedObjects.push_back(logged[i].value("resource_name", ""));
      }
      EXPECT_TRUE(o.error.starts_with("get resource b for extension faulty: ")) << o.error;
      EXPECT_EQ(o.code, answered ? 500 : 0);
      // The objects are applied in order even when they are read together. The one before the
      // failed read is written, and the one after it is not, although its own read had succeeded.
      EXPECT_TRUE(o.a);
      EXPECT_FALSE(o.c);
      EXPECT_EQ(o.failedObjects, std::vector<std::string>{"b"});
      byBound[bound] = o;
    }
    // The checks above look at the start of the error and at single fields. This one requires the
    // complete error text and the rest of the outcome to be identical under both bounds.
    EXPECT_TRUE(byBound[1] == byBound[kube::kDefaultMaxConcurrentRequests]);
  }
}

}  // namespace
}  // namespace operations
