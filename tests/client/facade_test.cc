// The K8SClient facade against the local control plane, and the apply
// path through a proxy that refuses every patch with a conflict.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access_support.h"
#include "client/client.h"
#include "kube/builtin_types.h"
#include "kube/errors.h"
#include "kube/http_transport.h"
#include "kube/rest_mapper.h"
#include "testing/http_stub.h"

namespace client {
namespace {

using access_test::Live;
using access_test::Obj;
using nlohmann::json;
using namespace std::chrono_literals;

// Forwards every request to the control plane, except PATCH requests of
// objects, which it answers with a conflict.
class ConflictProxy {
 public:
  // The handler sees each request first: returning false passes it on to the control plane,
  // returning true sends back the response filled in here. The lambda captures this and touches
  // the counters, so they have to exist for as long as the proxy can call it.
  explicit ConflictProxy(const kube::RestConfig& upstream)
      : proxy_(upstream, [this](const httplib::Request& req, kube::Request&,
                                httplib::Response& res) {
          // A DELETE is only counted and then forwarded like the rest, so the object really goes
          // away upstream while the test can tell that a delete has been sent.
          if (req.method == "DELETE") ++deletes_;
          if (req.method != "PATCH") return false;
          // Counted before the answer is filled in, so a client that has received n conflicts
          // finds patches() at n or more.
          ++patches_;
          res.status = 409;
          res.set_content(
              R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"Conflict","code":409,)"
              R"("message":"Operation cannot be fulfilled: the object has been modified"})",
              "application/json");
          return true;
        }) {}
  kube::RestConfig Config() const { return proxy_.Config(); }
  int patches() const { return patches_; }
  int deletes() const { return deletes_; }

 private:
  // Atomic because httplib runs handlers on its own threads while the test thread reads the
  // counts.
  std::atomic<int> patches_{0};
  std::atomic<int> deletes_{0};
  testing_support::ForwardingProxy proxy_;  // last: it ends before the counters
};

class FacadeTest : public testing_support::ControlPlaneTest {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so the tests may dereference
  // client_ without checking it.
  void SetUp() override {
    ControlPlaneTest::SetUp();
    config_ = access_test::ControlPlaneConfig();
    K8SClientOptions options;
    options.clock = &clock_;
    auto made = NewK8SClient(&config_, access_test::DiscardLogger(), options);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    client_ = std::move(*made);
  }

  // Creates the object through the facade's dynamic client. A null owner_refs leaves
  // metadata.ownerReferences out altogether, which differs from sending an empty list. A failed
  // create is recorded as a test failure but does not stop the caller.
  kube::Unstructured CreateConfigMap(const std::string& ns, const std::string& name,
                                     const json& owner_refs) {
    kube::Unstructured cm = Obj(R"({"apiVersion":"v1","kind":"ConfigMap"})");
    cm.SetNamespace(ns);
    cm.SetName(name);
    if (!owner_refs.is_null()) cm.Object()["metadata"]["ownerReferences"] = owner_refs;
    auto created = client_->DynamicClient().Create(cm);
    EXPECT_TRUE(created.has_value()) << name << ": " << created.error().Message();
    return cm;
  }

  // Members are destroyed in reverse order, so client_ goes before config_ and clock_, whose
  // addresses it was given. Keep it declared last.
  base::FakeClock clock_;
  kube::RestConfig config_;
  std::unique_ptr<K8SClient> client_;
};

// Builds one ownerReferences entry. The uid is read from the owner as it is now, so call this
// after the create that fills it in. The apiVersion is fixed at v1, so it fits owners of the core
// group only.
json Ref(const kube::Object& owner, const std::string& kind, bool controller) {
  return {{"apiVersion", "v1"},
          {"kind", kind},
          {"name", owner.GetName()},
          {"uid", owner.GetUID()},
          {"controller", controller}};
}

// A working transport is supplied along with the null configuration, so the refusal can only come
// from the configuration check, and the count shows that the check runs before anything is sent.
TEST(NewK8SClientTest, NoConfigurationFailsBeforeAnyRequest) {
  struct Counting : kube::Transport {
    int calls = 0;
    base::Result<kube::Response> Do(const kube::Request&) override {
      ++calls;
      return base::Fail("unreachable");
    }
    // A batch adds its full size, so requests sent together would not escape the zero check
    // either.
    std::vector<base::Result<kube::Response>> DoAll(std::span<const kube::Request> rs) override {
      calls += static_cast<int>(rs.size());
      return {};
    }
    kube::TransportStats Stats() const override { return {}; }
  };
  // The test keeps its own reference, so the count can still be read after the failed construction
  // has dropped the options' copy.
  auto transport = std::make_shared<Counting>();
  K8SClientOptions options;
  options.transport = transport;
  auto made = NewK8SClient(nullptr, access_test::DiscardLogger(), options);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "must provide a non-nil connection configuration");
  EXPECT_EQ(transport->calls, 0);
}

TEST_F(FacadeTest, SharesOneTransportAndHandsOutTheSameDynamicClient) {
  // The addresses are compared, not the contents: a client built anew for each call would fail
  // here.
  EXPECT_EQ(&client_->DynamicClient(), &client_->DynamicClient());
  // The cast reaches accessors of the concrete class; it relies on NewK8SClient returning a
  // k8sClient.
  auto& facade = static_cast<k8sClient&>(*client_);
  EXPECT_EQ(facade.typedClient().transport(), facade.dynamic().transport());
  EXPECT_EQ(client_->Config().host, config_.host);
}

// Building the facade discovers the server once: both clients' mappers
// start from that snapshot, and both answer for the kinds it holds.
TEST_F(FacadeTest, OneDiscoveryServesBothClients) {
  // Wraps the real transport and notes the method and path of each request before passing it on,
  // so the test sees exactly what building the facade asked the server for.
  struct Paths : kube::Transport {
    explicit Paths(std::shared_ptr<kube::Transport> inner) : inner(std::move(inner)) {}
    std::shared_ptr<kube::Transport> inner;
    // Guards got, since requests may arrive from several threads at once.
    std::mutex mu;
    std::vector<std::string> got;
    base::Result<kube::Response> Do(const kube::Request& r) override {
      Note(r);
      return inner->Do(r);
    }
    std::vector<base::Result<kube::Response>> DoAll(std::span<const kube::Request> rs) override {
      // Each request of a batch is noted separately, so the counts below hold whether paths are
      // fetched singly or together.
      for (const auto& r : rs) Note(r);
      return inner->DoAll(rs);
    }
    kube::TransportStats Stats() const override { return inner->Stats(); }
    void Note(const kube::Request& r) {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(r.method + " " + r.path);
    }
  };
  auto http = kube::NewHttpTransport(config_);
  ASSERT_TRUE(http.has_value());
  auto paths = std::make_shared<Paths>(std::shared_ptr<kube::Transport>(std::move(*http)));
  K8SClientOptions options;
  options.transport = paths;
  options.clock = &clock_;
  auto made = NewK8SClient(&config_, access_test::DiscardLogger(), options);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // Exactly one: if each client's mapper ran its own discovery, these paths would show up twice.
  EXPECT_EQ(std::count(paths->got.begin(), paths->got.end(), "GET /apis"), 1);
  EXPECT_EQ(std::count(paths->got.begin(), paths->got.end(), "GET /apis/apps/v1"), 1);
  // The baseline for the last check: lookups answered from the snapshot leave the list at this
  // length.
  const size_t discovered = paths->got.size();
  auto& facade = static_cast<k8sClient&>(**made);
  auto typed = facade.typedClient().IsNamespaced({"apps", "v1", "Deployment"});
  ASSERT_TRUE(typed.has_value());
  EXPECT_TRUE(*typed);
  auto dynamic = (*made)->IsNamespaceScoped({"rbac.authorization.k8s.io", "v1", "ClusterRole"});
  ASSERT_TRUE(dynamic.has_value());
  EXPECT_FALSE(*dynamic);
  EXPECT_EQ(paths->got.size(), discovered);
}

TEST_F(FacadeTest, IsNamespaceScoped) {
  struct Case {
    kube::GroupVersionKind gvk;
    bool want;
  };
  // The empty group is the core API group. The cases cover both scopes and both core and named
  // groups.
  const Case cases[] = {{{"", "v1", "Namespace"}, false},
                        {{"apps", "v1", "Deployment"}, true},
                        {{"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding"}, false}};
  for (const Case& c : cases) {
    auto scoped = client_->IsNamespaceScoped(c.gvk);
    ASSERT_TRUE(scoped.has_value()) << c.gvk.String();
    EXPECT_EQ(*scoped, c.want) << c.gvk.String();
  }
  // The message carries a prefix added on the way up, yet IsNoMatchError must still recognise the
  // error, so wrapping has to preserve its kind.
  auto unknown = client_->IsNamespaceScoped({"nothere.quillon.dev", "v1", "Nothing"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(),
            "get rest mapping: no matches for kind \"Nothing\" in version "
            "\"nothere.quillon.dev/v1\"");
  EXPECT_TRUE(kube::IsNoMatchError(unknown.error()));
}

TEST_F(FacadeTest, GetOwnedResourcesChecksItsArgumentsInOrder) {
  kube::UnstructuredList list;
  list.SetGVK({"", "v1", "ConfigMapList"});
  kube::Unstructured owner = Obj(R"({"apiVersion":"v1","kind":"ConfigMap"})");
  kube::Secret secret;
  kube::Unstructured single;
  const kube::ListOptions a, b;
  struct Case {
    const kube::RuntimeObject* owner;
    kube::RuntimeObject* owned;
    std::vector<const kube::ListOptions*> opts;
    std::string want;
  };
  // The first case is wrong in three ways at once, with two options, no owner and no list, and the
  // option count is what gets reported. In the fifth, a null option pointer does not hide the list
  // type error. The last passes a real list, so only the owner is at fault: a list has no object
  // metadata.
  const Case cases[] = {
      {nullptr, nullptr, {&a, &b}, "method cannot accept more than one *client.ListOptions"},
      {nullptr, &list, {}, "nil owner instance passed"},
      {&owner, nullptr, {&a}, "nil owned-list passed"},
      {&owner, &secret, {}, "owned-list must be of type list, got *v1.Secret"},
      {&owner,
       &single,
       {nullptr},
       "owned-list must be of type list, got *unstructured.Unstructured"},
      {&list, &list, {}, "accessing owner meta: object does not implement the Object interfaces"},
  };
  auto* transport = static_cast<k8sClient&>(*client_).typedClient().transport().get();
  // Both clients share this transport, so an unchanged request count proves that every case was
  // refused without asking the server.
  const uint64_t before = transport->Stats().requests;
  for (const Case& c : cases) {
    auto got = client_->GetOwnedResources(c.owner, c.owned, c.opts);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_EQ(transport->Stats().requests, before);
}

TEST_F(FacadeTest, GetOwnedResourcesKeepsWhatTheOwnerControls) {
  // A cluster-scoped owner may control objects in any namespace.
  const std::string other_ns = ns() + "-2";
  // This Namespace plays two parts: its uid makes it the owner, and creating it provides the
  // second namespace that mine-elsewhere is put into.
  kube::Namespace owner;
  owner.SetName(other_ns);
  ASSERT_TRUE(client_->CachingClient().Create(owner).has_value());
  // Same kind and apiVersion as the owner, so a match on kind alone would wrongly keep the
  // stranger's objects.
  kube::Namespace stranger;
  stranger.SetName(ns() + "-3");
  ASSERT_TRUE(client_->CachingClient().Create(stranger).has_value());

  CreateConfigMap(ns(), "mine", json::array({Ref(owner, "Namespace", true)}));
  CreateConfigMap(other_ns, "mine-elsewhere", json::array({Ref(owner, "Namespace", true)}));
  CreateConfigMap(ns(), "same-kind-other-uid", json::array({Ref(stranger, "Namespace", true)}));
  CreateConfigMap(ns(), "not-controller", json::array({Ref(owner, "Namespace", false)}));
  // The owner is listed here but another object is the controller, so being mentioned is not
  // enough.
  CreateConfigMap(ns(), "other-controller-first",
                  json::array({Ref(stranger, "Namespace", true), Ref(owner, "Namespace", false)}));
  // The reverse: the controlling reference comes second, so a check that looked only at the first
  // entry would lose this object.
  CreateConfigMap(ns(), "controller-second",
                  json::array({Ref(stranger, "Namespace", false), Ref(owner, "Namespace", true)}));
  CreateConfigMap(ns(), "no-refs", nullptr);

  // Sorted so that the comparisons do not depend on the order in which the list comes back.
  auto names = [](const kube::ObjectList& l) {
    std::vector<std::string> out;
    for (size_t i = 0; i < l.Len(); ++i) out.push_back(l.ItemAt(i).GetName());
    std::sort(out.begin(), out.end());
    return out;
  };

  kube::UnstructuredList everywhere;
  everywhere.SetGVK({"", "v1", "ConfigMapList"});
  // With no options the list spans all namespaces, so mine-elsewhere is found too.
  ASSERT_TRUE(client_->GetOwnedResources(&owner, &everywhere, {}).has_value());
  EXPECT_EQ(names(everywhere),
            (std::vector<std::string>{"controller-second", "mine", "mine-elsewhere"}));

  kube::UnstructuredList here;
  here.SetGVK({"", "v1", "ConfigMapList"});
  kube::ListOptions only;
  // Limiting the list to one namespace drops mine-elsewhere and keeps the other two.
  only.namespace_ = ns();
  ASSERT_TRUE(client_->GetOwnedResources(&owner, &here, {&only}).has_value());
  EXPECT_EQ(names(here), (std::vector<std::string>{"controller-second", "mine"}));

  // Never created, so it has no uid and controls nothing. Finding nothing is a success with an
  // empty list, not an error.
  kube::Namespace nobody;
  nobody.SetName("nobody");
  kube::UnstructuredList empty;
  empty.SetGVK({"", "v1", "ConfigMapList"});
  ASSERT_TRUE(client_->GetOwnedResources(&nobody, &empty, {&only}).has_value());
  EXPECT_EQ(empty.Len(), 0u);

  testing_support::RawRequest("DELETE", "/api/v1/namespaces/" + other_ns);
  testing_support::RawRequest("DELETE", "/api/v1/namespaces/" + stranger.GetName());
}

TEST_F(FacadeTest, PatchConflictingOnEveryAttemptIsTriedRetriesPlusOneTimes) {
  ConflictProxy proxy(config_);
  // A clock of its own, shared by the client and the Patcher below, so that Sleeps() holds only
  // the pauses of this test's retries.
  base::FakeClock clock;
  DynamicClientOptions options;
  options.clock = &clock;
  auto made = newDynamicClient(proxy.Config(), access_test::DiscardLogger(), options);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  dynamicClient& c = **made;

  const std::string manifest =
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm","namespace":")" + ns() +
      R"("},"data":{"a":"1"}})";
  kube::Unstructured obj = Obj(manifest);
  // A create is a POST, which the proxy forwards. The uid that obj holds afterwards is compared at
  // the end of the test.
  ASSERT_TRUE(c.Create(obj).has_value());

  // Without the fallback: the last conflict comes back.
  kube::Unstructured desired = Obj(manifest);
  // The value has to differ from the live one, or there would be no change to patch.
  desired.Object()["data"]["a"] = "2";
  auto mapping = c.getRestMapping(desired);
  ASSERT_TRUE(mapping.has_value());
  auto modified = GetModifiedConfiguration(desired, true, SchemalessJSONEncoder());
  dynamicHelper h(&c, desired.GetGVK());
  auto live = h.Get(ns(), "cm", false);
  ASSERT_TRUE(live.has_value());
  Patcher p;
  p.Retries = applyRetries;
  p.Mapping = *mapping;
  p.Helper = &h;
  p.BackOff = &clock;
  PatchOutcome out = p.Patch(*live, *modified, "-", ns(), "cm");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(kube::IsConflict(*out.error));
  // The first attempt plus applyRetries more, each of which reached the proxy.
  EXPECT_EQ(proxy.patches(), applyRetries + 1);
  // The expected vector is {1s, 1s}: two pauses over all the attempts. The clock only records
  // them, so they take no real time. Check this before the update below, which uses the same
  // clock.
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>(2, 1s));

  // The apply path falls back to delete and re-create. The foreground
  // delete goes through the garbage collector, which takes real time: the
  // poll's pauses last until the object is gone.
  const std::string path = "/api/v1/namespaces/" + ns() + "/configmaps/cm";
  // During the conflict retries no DELETE has been sent yet and the hook does nothing. After it,
  // the hook holds each pause until the object is really gone; otherwise the fake clock could run
  // through the poll before the collector has finished.
  clock.OnSleep([&](base::Duration) {
    if (proxy.deletes() > 0) access_test::Eventually([&] { return Live(path).is_null(); });
  });
  kube::Unstructured applied = Obj(manifest);
  applied.Object()["data"]["a"] = "3";
  auto updated = c.Update(applied);
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  // The counter runs on from the first half: applyRetries + 1 from the direct Patch call and as
  // many again from Update.
  EXPECT_EQ(proxy.patches(), 2 * (applyRetries + 1));
  json after = Live(path);
  EXPECT_EQ(after["data"]["a"], "3");
  // A new uid shows that the object was deleted and created again rather than changed in place.
  EXPECT_NE(after["metadata"]["uid"], obj.GetUID());
}

}  // namespace
}  // namespace client
