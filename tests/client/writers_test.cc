// Apply beside the cluster's other writers, against a control plane whose
// API server runs the ServiceAccount admission plugin: a Pod whose
// containers admission extends at creation (and which the server then
// refuses to change), a webhook configuration whose caBundle another writer
// fills in, a Deployment whose replicas another writer sets. Each object is
// applied again with its configuration unchanged or changed, with or without
// the ignore-fields annotation; the write requests, the refusal handed back,
// the fields kept and what the server holds are checked.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "access_support.h"
#include "client/apply_annotations.h"
#include "client/dynamic_client.h"
#include "client/ignore_fields.h"
#include "kube/errors.h"
#include "kube/http_transport.h"

namespace client {
namespace {

using access_test::Live;
using access_test::Obj;
using nlohmann::json;
using testing_support::RawRequest;

// Passes requests on and records "METHOD path" of each write.
class WriteRecorder : public kube::Transport {
 public:
  // The recorder shares ownership of the transport it wraps, and each request still goes to it, so
  // the client under test talks to the real API server.
  explicit WriteRecorder(std::shared_ptr<kube::Transport> inner) : inner_(std::move(inner)) {}
  // A write is recorded before it is passed on, so one the server refuses is listed as well. The
  // query is cut off: "/a/b?x=1" is kept as "/a/b", and without a '?' find gives npos and substr
  // keeps the whole path.
  base::Result<kube::Response> Do(const kube::Request& r) override {
    if (r.method != "GET") {
      // The lock ends with this block, so it is not held while the request itself runs.
      std::lock_guard<std::mutex> lock(mu_);
      writes_.push_back(r.method + " " + r.path.substr(0, r.path.find('?')));
    }
    return inner_->Do(r);
  }
  // The batch goes through Do one request at a time, in order. Handing it to the inner transport's
  // DoAll would leave its writes unrecorded.
  std::vector<base::Result<kube::Response>> DoAll(std::span<const kube::Request> rs) override {
    std::vector<base::Result<kube::Response>> out;
    for (const auto& r : rs) out.push_back(Do(r));
    return out;
  }
  kube::TransportStats Stats() const override { return inner_->Stats(); }
  // Returns the writes since the last call and empties the record. The tests call it twice: once
  // just before the apply, to drop the create's POST, and once after it, to read what the apply
  // sent.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(writes_, {});
  }

 private:
  std::shared_ptr<kube::Transport> inner_;
  // Guards writes_ alone; inner_ is set in the constructor and not changed afterwards.
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// Gives each test a client whose requests pass through the recorder. The tests' own raw requests,
// which play the other writer, are not given the recorder and so do not count among the client's
// writes.
class WritersTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    config_ = access_test::ControlPlaneConfig();
    auto inner = kube::NewHttpTransport(config_);
    ASSERT_TRUE(inner.has_value()) << inner.error().Message();
    // Kept under its own type as well as handed to the client, because Take is not part of the
    // Transport interface.
    recorder_ =
        std::make_shared<WriteRecorder>(std::shared_ptr<kube::Transport>(std::move(*inner)));
    DynamicClientOptions options;
    options.clock = &clock_;
    options.transport = recorder_;
    auto made = newDynamicClient(config_, access_test::DiscardLogger(), options);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    client_ = std::move(*made);
  }

  void TearDown() override {
    // These objects lie outside the test's namespace, so deleting the namespace would not remove
    // them. The loop also runs after a failed assertion, and the answers are not looked at.
    for (const std::string& path : cluster_scoped_) RawRequest("DELETE", path);
    ControlPlaneTest::TearDown();
  }

  // Puts the object's name and the test's namespace into a manifest: with "o3" and a namespace
  // "t1", "NAME-NS" becomes "o3-t1". Each loop runs until its placeholder is gone, so the name
  // must not contain "NAME" nor the namespace "NS", or the loop would not end. Other text in a
  // manifest must not contain these capitals either.
  std::string Fill(std::string text, const std::string& name) {
    for (size_t at; (at = text.find("NAME")) != std::string::npos;) text.replace(at, 4, name);
    for (size_t at; (at = text.find("NS")) != std::string::npos;) text.replace(at, 2, ns());
    return text;
  }

  // Declared before client_, which is given a plain pointer to it: members are destroyed in
  // reverse order, so the clock outlives the client.
  base::FakeClock clock_;
  kube::RestConfig config_;
  std::shared_ptr<WriteRecorder> recorder_;
  std::unique_ptr<dynamicClient> client_;
  std::vector<std::string> cluster_scoped_;
};

// Names no volumeMounts, so a token mount found later can only have come from the server's side.
constexpr char kPod[] = R"({"apiVersion":"v1","kind":"Pod",
  "metadata":{"name":"NAME","namespace":"NS","labels":{"app":"p"}},
  "spec":{"containers":[{"name":"c","image":"registry.quillon.dev/p:1"}]}})";

// The kind is cluster-scoped, so the namespace goes into the name to keep it apart from other
// tests' objects. No caBundle is configured, and failurePolicy Ignore keeps an unanswered webhook
// from blocking requests.
constexpr char kWebhooks[] = R"({"apiVersion":"admissionregistration.k8s.io/v1",
  "kind":"ValidatingWebhookConfiguration","metadata":{"name":"NAME-NS"},
  "webhooks":[{"name":"check.test.quillon.dev","failurePolicy":"Ignore","sideEffects":"None",
    "admissionReviewVersions":["v1"],"timeoutSeconds":5,
    "clientConfig":{"service":{"namespace":"NS","name":"hook","path":"/check"}},
    "rules":[{"apiGroups":["test.quillon.dev"],"apiVersions":["v1"],"operations":["CREATE"],
              "resources":["nothings"]}]}]})";

// Configures one replica; the other writer sets three, so the count shows whose value won.
constexpr char kDeployment[] = R"({"apiVersion":"apps/v1","kind":"Deployment",
  "metadata":{"name":"NAME","namespace":"NS"},
  "spec":{"replicas":1,"selector":{"matchLabels":{"app":"NAME"}},
    "template":{"metadata":{"labels":{"app":"NAME"}},
      "spec":{"containers":[{"name":"c","image":"registry.quillon.dev/d:1"}]}}}})";

const std::string kTokenMountPath = "/var/run/secrets/kubernetes.io/serviceaccount";

// Looks at the first container only. The Pod must have one, since operator[] on const json does
// not create what is absent; a container without volumeMounts counts as having an empty list.
bool HasTokenMount(const json& pod) {
  for (const json& m : pod["spec"]["containers"][0].value("volumeMounts", json::array())) {
    if (m.value("mountPath", "") == kTokenMountPath) return true;
  }
  return false;
}

TEST_F(WritersTest, AppliedBesideOtherWriters) {
  // Admission refuses a Pod until the namespace's default service account
  // has its token.
  ASSERT_TRUE(access_test::Eventually([&] {
    const json sa = Live("/api/v1/namespaces/" + ns() + "/serviceaccounts/default");
    // The type is tested first because value() throws on json that is not an object, such as null
    // for an account not yet there.
    return sa.is_object() && !sa.value("secrets", json::array()).empty();
  })) << "the token controllers never gave the default service account a token";

  const std::string pods = "/api/v1/namespaces/" + ns() + "/pods/";
  const std::string webhooks =
      "/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations/";
  const std::string deployments = "/apis/apps/v1/namespaces/" + ns() + "/deployments/";
  // The "*" covers each member of the list, while the kept fields are reported with the index they
  // were found at, as in /webhooks/0/clientConfig/caBundle.
  const std::string caBundlePointer = "/webhooks/*/clientConfig/caBundle";
  // A failed assertion inside this lambda ends the lambda, not the test; the case then goes on
  // with the failure recorded.
  const auto set_replicas = [](const std::string& path) {
    auto r =
        RawRequest("PATCH", path, R"({"spec":{"replicas":3}})", "application/merge-patch+json");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  // A JSON patch reaches into the list by index. A merge patch would replace the whole webhooks
  // list.
  const auto set_ca_bundle = [](const std::string& path) {
    auto r =
        RawRequest("PATCH", path,
                   R"([{"op":"add","path":"/webhooks/0/clientConfig/caBundle","value":"Q0E="}])",
                   "application/json-patch+json");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  // Gives "" when the field is absent, which is how a case tells that the bundle was taken away.
  const auto ca_bundle = [](const json& live) {
    return live["webhooks"][0]["clientConfig"].value("caBundle", "");
  };

  struct Case {
    std::string name;
    const char* manifest;
    std::string collection;                         // path of the object's kind
    std::function<void(const std::string&)> other;  // another writer, after the create
    std::string ignore;                             // ignore-fields annotation; "" none
    std::function<void(json&)> change;              // of the configuration; null: none
    std::vector<std::string> want_writes;           // methods of the apply's writes
    std::string want_refused;                       // status reason; "" none
    // Pointers to the fields the apply reports as left to another writer, with real indexes in
    // place of "*".
    std::vector<std::string> want_kept;
    // `before` is the object as read after the other writer and ahead of the apply; `after` is
    // read back from the server once the apply is done.
    std::function<void(const json& before, const json& after)> check;
  };
  // A Pod's labels may be changed in place, but the patch carrying this label also carries the
  // configured containers, which lack admission's mount. The server refuses that change to the
  // Pod, hence PATCH, then DELETE and POST.
  const auto label = [](json& c) { c["metadata"]["labels"]["tier"] = "web"; };
  const Case cases[] = {
      {"pod extended by admission, unchanged: kept as it is, nothing sent",
       kPod,
       pods,
       nullptr,
       "",
       nullptr,
       {},
       "",
       {},
       [](const json& before, const json& after) {
         // The mount admission added when this client created the Pod is
         // the server's: the patch would store nothing and is not sent, so
         // the server has nothing to refuse.
         EXPECT_EQ(after["metadata"]["resourceVersion"], before["metadata"]["resourceVersion"]);
         EXPECT_TRUE(HasTokenMount(after));
       }},
      {"pod extended by admission, changed: deleted and created anew",
       kPod,
       pods,
       nullptr,
       "",
       label,
       {"PATCH", "DELETE", "POST"},
       "",
       {},
       [](const json& before, const json& after) {
         // A new uid proves that the Pod was replaced and not altered in place.
         EXPECT_NE(after["metadata"]["uid"], before["metadata"]["uid"]);
         EXPECT_EQ(after["metadata"]["labels"]["tier"], "web");
         // Admission runs again on the second creation, so the new Pod has its mount too.
         EXPECT_TRUE(HasTokenMount(after));
       }},
      {"pod extended by admission, mounts left to it: kept, nothing sent",
       kPod,
       pods,
       nullptr,
       "/spec/containers/*/volumeMounts",
       nullptr,
       {},
       "",
       {"/spec/containers/0/volumeMounts"},
       [](const json& before, const json& after) {
         EXPECT_EQ(after["metadata"]["resourceVersion"], before["metadata"]["resourceVersion"]);
         EXPECT_TRUE(HasTokenMount(after));
       }},
      {"webhook caBundle filled in by another writer, unchanged: taken away",
       kWebhooks,
       webhooks,
       set_ca_bundle,
       "",
       nullptr,
       {"PATCH"},
       "",
       {},
       [&](const json&, const json& after) { EXPECT_EQ(ca_bundle(after), ""); }},
      {"webhook caBundle left to the other writer, unchanged: kept, nothing sent",
       kWebhooks,
       webhooks,
       set_ca_bundle,
       caBundlePointer,
       nullptr,
       {},
       "",
       {"/webhooks/0/clientConfig/caBundle"},
       [&](const json& before, const json& after) {
         EXPECT_EQ(ca_bundle(after), "Q0E=");
         // An equal resourceVersion shows that nothing was stored, beyond the recorder having seen
         // no write.
         EXPECT_EQ(after["metadata"]["resourceVersion"], before["metadata"]["resourceVersion"]);
       }},
      {"webhook caBundle left to the other writer, changed: kept beside the change",
       kWebhooks,
       webhooks,
       set_ca_bundle,
       caBundlePointer,
       [](json& c) { c["webhooks"][0]["timeoutSeconds"] = 7; },
       {"PATCH"},
       "",
       {"/webhooks/0/clientConfig/caBundle"},
       [&](const json&, const json& after) {
         // A merge patch replaces the webhooks list as a whole, so a changed timeout would wipe
         // the bundle unless the patch carried the live value along.
         EXPECT_EQ(ca_bundle(after), "Q0E=");
         EXPECT_EQ(after["webhooks"][0]["timeoutSeconds"], 7);
       }},
      {"replicas set by another writer, unchanged: put back",
       kDeployment,
       deployments,
       set_replicas,
       "",
       nullptr,
       {"PATCH"},
       "",
       {},
       [](const json&, const json& after) { EXPECT_EQ(after["spec"]["replicas"], 1); }},
      {"replicas left to the other writer, unchanged: kept, nothing sent",
       kDeployment,
       deployments,
       set_replicas,
       "/spec/replicas",
       nullptr,
       {},
       "",
       {"/spec/replicas"},
       [](const json& before, const json& after) {
         EXPECT_EQ(after["spec"]["replicas"], 3);
         // The generation is compared and not the resourceVersion, because the deployment
         // controller's status writes move the latter but leave the generation alone.
         EXPECT_EQ(after["metadata"]["generation"], before["metadata"]["generation"]);
       }},
      {"replicas left to the other writer, changed: kept beside the change",
       kDeployment,
       deployments,
       set_replicas,
       "/spec/replicas",
       [](json& c) {
         c["spec"]["template"]["spec"]["containers"][0]["image"] = "registry.quillon.dev/d:2";
       },
       {"PATCH"},
       "",
       {"/spec/replicas"},
       [](const json&, const json& after) {
         EXPECT_EQ(after["spec"]["replicas"], 3);
         EXPECT_EQ(after["spec"]["template"]["spec"]["containers"][0]["image"],
                   "registry.quillon.dev/d:2");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own name (o0, o1 and so on), since objects of earlier cases are still
    // there when the next is created.
    const std::string name = "o" + std::to_string(n++);
    json configured = Obj(Fill(c.manifest, name)).Object();
    if (!c.ignore.empty()) {
      // Set ahead of the create, so the live object already carries the annotation and adding it
      // is not itself a change that would need a patch.
      configured["metadata"]["annotations"][IgnoreFieldsAnnotation()] = c.ignore;
    }
    const bool cluster_scoped = c.collection == webhooks;
    // Must match what Fill made of the manifest's name: the first webhook case is o3 followed by
    // "-" and the namespace, while namespaced objects have the bare name.
    const std::string path = c.collection + name + (cluster_scoped ? "-" + ns() : "");
    // Noted before the create, so that TearDown removes the object even if an assertion below ends
    // the test.
    if (cluster_scoped) cluster_scoped_.push_back(path);

    kube::Unstructured created(configured);
    ASSERT_TRUE(client_->Create(created).has_value());
    // Runs between the create and the Get, so the live object handed to the apply already holds
    // the other writer's value.
    if (c.other) c.other(path);
    // The fallback's pauses last until the deleted object is gone (its
    // foreground deletion goes through the garbage collector).
    clock_.OnSleep(
        [&](base::Duration) { access_test::Eventually([&] { return Live(path).is_null(); }); });

    json desired_json = configured;
    if (c.change) c.change(desired_json);
    kube::Unstructured desired(desired_json);
    kube::Unstructured live;
    // The key below has only a namespace and a name; the empty object has to say which kind to
    // fetch.
    live.SetGVK(desired.GetGVK());
    ASSERT_TRUE(client_->Get({created.GetNamespace(), created.GetName()}, live).has_value());
    const json before = live.Object();
    // Drops the create's POST, which would otherwise stand first among the apply's writes.
    recorder_->Take();
    auto applied = client_->UpdateOver(desired, live);
    ASSERT_TRUE(applied.has_value()) << applied.error().Message();

    // Keeps the part before the space: "PATCH /apis/..." becomes "PATCH".
    std::vector<std::string> methods;
    for (const std::string& w : recorder_->Take()) methods.push_back(w.substr(0, w.find(' ')));
    EXPECT_EQ(methods, c.want_writes);
    // A refusal comes back inside a successful result, not as its error, so it is checked apart
    // from has_value above. No refusal compares as "".
    EXPECT_EQ(std::string(applied->refused ? kube::ReasonOf(*applied->refused) : ""),
              c.want_refused)
        << (applied->refused ? applied->refused->Message() : "");
    EXPECT_EQ(applied->kept, c.want_kept);
    const json after = Live(path);
    ASSERT_TRUE(after.is_object()) << "the object is gone";
    // The apply must leave the stored object's uid in `desired`; after a delete and create that is
    // the new object's uid, not the one read before.
    EXPECT_EQ(desired.GetUID(), after["metadata"]["uid"]);
    c.check(before, after);
  }
}

// Whether a patch is sent: a Deployment and a Service, created by this
// client, whose configured lists the server filled with its defaults, are
// applied again with their configuration unchanged or changed, or after
// another writer added to a configured list member. A patch goes out when,
// and only when, it changes what the server stores.
TEST_F(WritersTest, APatchIsSentOnlyWhenItChangesWhatTheServerStores) {
  // The port leaves out its protocol, which the server fills in with TCP.
  constexpr char kService[] = R"({"apiVersion":"v1","kind":"Service",
    "metadata":{"name":"NAME","namespace":"NS"},
    "spec":{"selector":{"app":"NAME"},"ports":[{"name":"http","port":80}]}})";
  // With no replicas, no Pods are made. imagePullPolicy is set to something other than the
  // server's default for this image, so that removing it has a visible result.
  constexpr char kWorker[] = R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"NAME","namespace":"NS"},
    "spec":{"replicas":0,"selector":{"matchLabels":{"app":"NAME"}},
      "template":{"metadata":{"labels":{"app":"NAME"}},
        "spec":{"containers":[{"name":"c","image":"registry.quillon.dev/d:1",
          "imagePullPolicy":"Always","workingDir":"/w",
          "env":[{"name":"LEVEL","value":"info"}],"ports":[{"containerPort":8080}]}]}}}})";
  // The return type is spelled out to give a reference; a plain lambda would return a copy and the
  // edits made through it would be lost.
  const auto container = [](json& c) -> json& {
    return c["spec"]["template"]["spec"]["containers"][0];
  };
  // Returns a copy, which is enough for reading.
  const auto live_container = [](const json& live) {
    return live["spec"]["template"]["spec"]["containers"][0];
  };
  const std::string deployments = "/apis/apps/v1/namespaces/" + ns() + "/deployments/";
  const std::string services = "/api/v1/namespaces/" + ns() + "/services/";

  struct Case {
    std::string name;
    const char* manifest;
    std::string collection;
    std::function<void(const std::string&)> other;  // another writer, after the create
    std::function<void(json&)> change;              // of the configuration; null: none
    bool want_patch;
    std::function<void(const json& after)> check;
  };
  const Case cases[] = {
      {"deployment unchanged: the server's defaults in its containers are no change", kWorker,
       deployments, nullptr, nullptr, false,
       [&](const json& after) {
         // Shows that the server did add a default to the container, so the case really tests that
         // such a field is not taken for a change.
         EXPECT_EQ(live_container(after).value("terminationMessagePath", ""),
                   "/dev/termination-log");
       }},
      {"service unchanged: the server's defaults in its ports are no change", kService, services,
       nullptr, nullptr, false,
       [](const json& after) { EXPECT_EQ(after["spec"]["ports"][0]["protocol"], "TCP"); }},
      {"a list member's field changed in the configuration", kWorker, deployments, nullptr,
       [&](json& c) { container(c)["env"][0]["value"] = "debug"; }, true,
       [&](const json& after) { EXPECT_EQ(live_container(after)["env"][0]["value"], "debug"); }},
      {"a field removed from the configuration", kWorker, deployments, nullptr,
       [&](json& c) { container(c).erase("workingDir"); }, true,
       [&](const json& after) { EXPECT_FALSE(live_container(after).contains("workingDir")); }},
      {"a configured value the server would default otherwise, removed", kWorker, deployments,
       nullptr, [&](json& c) { container(c).erase("imagePullPolicy"); }, true,
       [&](const json& after) {
         // With the field gone from the configuration the server applies its own default,
         // IfNotPresent for an image tagged other than latest.
         EXPECT_EQ(live_container(after)["imagePullPolicy"], "IfNotPresent");
       }},
      {"a field another writer added to a list member, unchanged configuration", kWorker,
       deployments,
       [](const std::string& path) {
         // A strategic merge patch finds the container by its name and adds the command beside the
         // other fields. The command then belongs to another manager, so dropping it is a change
         // and a patch goes out although the configuration is the same.
         auto r = RawRequest(
             "PATCH", path,
             R"({"spec":{"template":{"spec":{"containers":[{"name":"c","command":["sleep"]}]}}}})",
             "application/strategic-merge-patch+json");
         ASSERT_EQ(r.status, 200) << r.body;
       },
       nullptr, true,
       [&](const json& after) { EXPECT_FALSE(live_container(after).contains("command")); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "w" + std::to_string(n++);
    const json configured = Obj(Fill(c.manifest, name)).Object();
    const std::string path = c.collection + name;
    kube::Unstructured created(configured);
    ASSERT_TRUE(client_->Create(created).has_value());
    if (c.other) c.other(path);

    json desired_json = configured;
    // Only the desired object is edited. What was applied at the create still names a field
    // removed here, which is what sets it apart from a default of the server's that the
    // configuration never had.
    if (c.change) c.change(desired_json);
    kube::Unstructured desired(desired_json);
    kube::Unstructured live;
    live.SetGVK(desired.GetGVK());
    ASSERT_TRUE(client_->Get({created.GetNamespace(), created.GetName()}, live).has_value());
    const json before = live.Object();
    recorder_->Take();
    auto applied = client_->UpdateOver(desired, live);
    ASSERT_TRUE(applied.has_value()) << applied.error().Message();

    // The path is compared along with the method, so a write to another object would fail the case
    // too.
    const std::vector<std::string> want_writes =
        c.want_patch ? std::vector<std::string>{"PATCH " + path} : std::vector<std::string>{};
    EXPECT_EQ(recorder_->Take(), want_writes);
    const json after = Live(path);
    ASSERT_TRUE(after.is_object()) << "the object is gone";
    if (!c.want_patch) {
      // The deployment controller writes the status meanwhile: the rest
      // stays as it was.
      EXPECT_EQ(after["spec"], before["spec"]);
      // An object without a generation counts as 0 on both sides, so the comparison holds for
      // kinds that do not have one.
      EXPECT_EQ(after["metadata"].value("generation", 0),
                before["metadata"].value("generation", 0));
    }
    c.check(after);
  }
}

}  // namespace
}  // namespace client
