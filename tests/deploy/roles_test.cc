// The Roles that deploy/ ships for the people of the program's namespace
// (deploy/roles/extension-roles.yaml), against the real API server with
// RBAC enforced: each verb each Role grants is used once, by a user bound
// to that Role alone, and must succeed; what the Roles must not allow (an
// author writing a Secret or a Deployment directly, or the status the
// program keeps; a reader writing anything) must be refused. The table
// kGrants is checked against the file in both directions, so every rule the
// file holds is exercised.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/system.h"
#include "testing/cluster_objects.h"
#include "testing/controlplane.h"
#include "testing/deploy_identity.h"
#include "testing/extension_fixtures.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing_support::Eventually;
using testing_support::RawRequest;
using testing_support::RawResponse;

constexpr char kGroup[] = "clusters.quillon.dev";
constexpr char kAuthor[] = "quillon-extension-author";
constexpr char kReader[] = "quillon-extension-reader";

// One verb on one resource that a Role grants.
struct Grant {
  const char* role;
  const char* group;
  const char* resource;
  const char* verb;
};

const Grant kGrants[] = {
    {kAuthor, kGroup, "extensions", "create"},
    {kAuthor, kGroup, "extensions", "get"},
    {kAuthor, kGroup, "extensions", "list"},
    {kAuthor, kGroup, "extensions", "watch"},
    {kAuthor, kGroup, "extensions", "update"},
    {kAuthor, kGroup, "extensions", "patch"},
    {kAuthor, kGroup, "extensions/status", "get"},
    {kAuthor, kGroup, "extensionintegrations", "get"},
    {kAuthor, kGroup, "extensionintegrations", "list"},
    {kAuthor, kGroup, "extensionintegrations", "watch"},
    {kAuthor, "", "events", "get"},
    {kAuthor, "", "events", "list"},
    {kAuthor, "", "events", "watch"},
    {kAuthor, kGroup, "extensions", "delete"},  // last: it deletes the author's extension
    {kReader, kGroup, "extensions", "get"},
    {kReader, kGroup, "extensions", "list"},
    {kReader, kGroup, "extensions", "watch"},
    {kReader, kGroup, "extensions/status", "get"},
    {kReader, kGroup, "extensionintegrations", "get"},
    {kReader, kGroup, "extensionintegrations", "list"},
    {kReader, kGroup, "extensionintegrations", "watch"},
    {kReader, "", "events", "get"},
    {kReader, "", "events", "list"},
    {kReader, "", "events", "watch"},
};

// A request that a Role must not allow.
struct Refusal {
  const char* role;
  const char* what;
  const char* method;
  const char* path;  // {ns}: the test's namespace
  const char* body;
};

const Refusal kRefusals[] = {
    {kAuthor, "write a Secret directly", "POST", "/api/v1/namespaces/{ns}/secrets",
     R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"direct"},"stringData":{"k":"v"}})"},
    {kAuthor, "read a Secret", "GET", "/api/v1/namespaces/{ns}/secrets/held", ""},
    {kAuthor, "write a ConfigMap directly", "POST", "/api/v1/namespaces/{ns}/configmaps",
     R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"direct"}})"},
    {kAuthor, "write a Deployment directly", "POST", "/apis/apps/v1/namespaces/{ns}/deployments",
     R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"direct"}})"},
    {kAuthor, "bind a Role", "POST",
     "/apis/rbac.authorization.k8s.io/v1/namespaces/{ns}/rolebindings",
     R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding","metadata":{"name":"x"},"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"admin"},"subjects":[{"kind":"User","name":"x"}]})"},
    {kAuthor, "write the status the program keeps", "PATCH",
     "/apis/clusters.quillon.dev/v1alpha1/namespaces/{ns}/extensions/hello/status",
     R"({"status":{"state":4}})"},
    {kReader, "write an Extension", "POST",
     "/apis/clusters.quillon.dev/v1alpha1/namespaces/{ns}/extensions",
     R"({"apiVersion":"clusters.quillon.dev/v1alpha1","kind":"Extension","metadata":{"name":"by-reader"}})"},
    {kReader, "change an Extension", "PATCH",
     "/apis/clusters.quillon.dev/v1alpha1/namespaces/{ns}/extensions/hello",
     R"({"metadata":{"labels":{"a":"b"}}})"},
    {kReader, "delete an Extension", "DELETE",
     "/apis/clusters.quillon.dev/v1alpha1/namespaces/{ns}/extensions/hello", ""},
    {kReader, "read a Secret", "GET", "/api/v1/namespaces/{ns}/secrets/held", ""},
};

std::string GrantName(const Grant& g) {
  std::string s =
      std::string(g.role == kAuthor ? "author" : "reader") + "_" + g.resource + "_" + g.verb;
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

std::vector<Json> RoleDocs() { return testing_support::DeployDocs("roles/extension-roles.yaml"); }

// One request as `user`, as `kubectl --as` makes it.
RawResponse RequestAs(const std::string& user, const std::string& method, const std::string& path,
                      const std::string& body = "",
                      const std::string& content_type = "application/json") {
  return testing_support::RawRequestAs(user, method, path, body, content_type);
}

// deploy/roles grants exactly the verbs of kGrants.
TEST(DeployRolesTable, EveryGrantedVerbIsExercisedAndEveryExercisedVerbIsGranted) {
  std::set<std::tuple<std::string, std::string, std::string, std::string>> granted;
  for (const Json& d : RoleDocs()) {
    ASSERT_EQ(d.value("kind", ""), "Role") << "deploy/roles holds a " << d.value("kind", "");
    const std::string role = d["metadata"]["name"];
    for (const Json& rule : d["rules"]) {
      EXPECT_FALSE(rule.contains("resourceNames")) << rule;
      for (const Json& g : rule["apiGroups"]) {
        for (const Json& r : rule["resources"]) {
          for (const Json& v : rule["verbs"]) {
            granted.insert(
                {role, g.get<std::string>(), r.get<std::string>(), v.get<std::string>()});
          }
        }
      }
    }
  }
  for (const Grant& g : kGrants) {
    EXPECT_EQ(granted.erase({g.role, g.group, g.resource, g.verb}), 1u)
        << GrantName(g) << " is exercised here but not granted by deploy/roles";
  }
  for (const auto& [role, g, r, v] : granted) {
    ADD_FAILURE() << role << " grants " << v << " on " << r << " (group \"" << g
                  << "\"), which no test exercises";
  }
}

class DeployRolesTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    if (testing::Test::HasFatalFailure()) return;
    if (base::kSystemDomain != "quillon.dev") {
      GTEST_SKIP() << "deploy/ is written for the system domain quillon.dev";
    }
    testing_support::InstallSystemCRDs();
    const std::string rbac = "/apis/rbac.authorization.k8s.io/v1/namespaces/" + ns();
    for (Json role : RoleDocs()) {
      const std::string name = role["metadata"]["name"];
      role["metadata"]["namespace"] = ns();
      Must(RawRequest("POST", rbac + "/roles", role.dump()), "role " + name);
      const Json binding = {
          {"apiVersion", "rbac.authorization.k8s.io/v1"},
          {"kind", "RoleBinding"},
          {"metadata", {{"name", name}}},
          {"roleRef",
           {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Role"}, {"name", name}}},
          {"subjects",
           {{{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "User"}, {"name", User(name)}}}}};
      Must(RawRequest("POST", rbac + "/rolebindings", binding.dump()), "binding " + name);
    }
    // What the users find: an extension with its integration record and an
    // event on it, and a Secret.
    Must(RawRequest("POST", Extensions(), testing_support::OwnedExtension(kGroup, "hello").dump()),
         "extension");
    Must(RawRequest("POST", Group() + "/extensionintegrations",
                    Json{{"apiVersion", std::string(kGroup) + "/v1alpha1"},
                         {"kind", "ExtensionIntegration"},
                         {"metadata", {{"name", "hello"}}}}
                        .dump()),
         "integration");
    Must(RawRequest("POST", "/api/v1/namespaces/" + ns() + "/events",
                    Json{{"apiVersion", "v1"},
                         {"kind", "Event"},
                         {"metadata", {{"name", "hello.1"}}},
                         {"involvedObject",
                          {{"apiVersion", std::string(kGroup) + "/v1alpha1"},
                           {"kind", "Extension"},
                           {"name", "hello"},
                           {"namespace", ns()}}},
                         {"type", "Normal"},
                         {"reason", "Applied"},
                         {"message", "version 1.0.0: created 1 object"}}
                        .dump()),
         "event");
    Must(RawRequest("POST", "/api/v1/namespaces/" + ns() + "/secrets",
                    R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"held"}})"),
         "secret");
  }

  static void Must(const RawResponse& r, const std::string& what) {
    ASSERT_TRUE(r.status >= 200 && r.status < 300) << what << ": " << r.status << " " << r.body;
  }

  std::string User(const std::string& role) const { return role + "@" + ns(); }
  std::string Group() const {
    return std::string("/apis/") + kGroup + "/v1alpha1/namespaces/" + ns();
  }
  std::string Extensions() const { return Group() + "/extensions"; }

  // The request that uses `g`, as the role's user. The author works on an
  // extension of its own, which its create makes and its delete removes.
  RawResponse Use(const Grant& g) {
    const std::string user = User(g.role);
    const std::string resource = g.resource;
    const std::string verb = g.verb;
    const std::string name = g.role == kAuthor && resource == "extensions" ? "by-author" : "hello";
    std::string collection =
        resource == "events" ? "/api/v1/namespaces/" + ns() + "/events" : Group() + "/" + resource;
    if (resource == "extensions/status")
      return RequestAs(user, "GET", Extensions() + "/hello/status");
    const std::string item = collection + "/" + (resource == "events" ? "hello.1" : name);
    if (verb == "get") return RequestAs(user, "GET", item);
    if (verb == "list") return RequestAs(user, "GET", collection);
    // A watch that the server ends after a second, with what it holds.
    if (verb == "watch") return RequestAs(user, "GET", collection + "?watch=1&timeoutSeconds=1");
    if (verb == "create") {
      return RequestAs(user, "POST", collection,
                       testing_support::OwnedExtension(kGroup, name).dump());
    }
    if (verb == "update") {
      Json live = Json::parse(RawRequest("GET", item).body, nullptr, false);
      if (!live.is_object()) return {};
      live["spec"]["version"] = "1.0.1";
      return RequestAs(user, "PUT", item, live.dump());
    }
    if (verb == "patch") {
      return RequestAs(user, "PATCH", item, R"({"spec":{"version":"1.0.2"}})",
                       "application/merge-patch+json");
    }
    if (verb == "delete") return RequestAs(user, "DELETE", item);
    ADD_FAILURE() << "no request for " << verb;
    return {};
  }
};

// Every verb granted works for its Role's user; then what the Roles must
// not allow is refused to them.
TEST_F(DeployRolesTest, AuthorsWriteExtensionsOnlyAndReadersReadOnly) {
  // The authorizer works from a cache of the RBAC objects: the first
  // request of each user is repeated until the binding is in it.
  std::set<std::string> bound;
  for (const Grant& g : kGrants) {
    RawResponse r;
    const auto ok = [&] {
      r = Use(g);
      return r.status >= 200 && r.status < 300;
    };
    const bool done = bound.insert(g.role).second ? Eventually(ok) : ok();
    EXPECT_TRUE(done) << GrantName(g) << ": " << r.status << " " << r.body;
  }
  EXPECT_EQ(RawRequest("GET", Extensions() + "/by-author").status, 404)
      << "the author's delete did not delete";
  EXPECT_EQ(Json::parse(RawRequest("GET", Extensions() + "/hello").body)["spec"]["version"],
            "1.0.0")
      << "a reader's request changed the extension";
  for (const Refusal& f : kRefusals) {
    std::string at = f.path;
    at.replace(at.find("{ns}"), 4, ns());
    const RawResponse r = RequestAs(
        User(f.role), f.method, at, f.body,
        std::string(f.method) == "PATCH" ? "application/merge-patch+json" : "application/json");
    EXPECT_EQ(r.status, 403) << f.role << " may " << f.what << " (" << f.method << " " << at
                             << "): " << r.body;
  }
}

}  // namespace
