/*
 * Reads the manifests in deploy/, adapts their names and namespaces to one test, and posts them
 * with the admin token. InstallDeployIdentity has to run first: WriteDeployKubeconfig asks for a
 * token of the ServiceAccount it creates, and RemoveDeployIdentity deletes the cluster-scoped
 * objects by the same suffixed name. Those two are outside the namespace and stay behind if the
 * removal is not called.
 */
#include "testing/deploy_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/cluster_objects.h"
#include "testing/controlplane.h"
#include "yaml/yaml.h"

namespace testing_support {
namespace {

using Json = nlohmann::json;

// Any 2xx status passes. A failure does not stop the test, and an answer that is not JSON comes
// back as a discarded value, so callers check is_object() before reading fields.
Json Must(const RawResponse& r, const std::string& what) {
  EXPECT_TRUE(r.status >= 200 && r.status < 300) << what << ": " << r.status << " " << r.body;
  return Json::parse(r.body, nullptr, false);
}

// Asks the server's authorizer about the ServiceAccount without acting as it. Only the first
// group, resource and verb of the rule are tried, and an answer without a verdict counts as not
// allowed.
bool Allowed(const std::string& ns, const Json& rule, bool namespaced) {
  Json attrs = {{"group", rule["apiGroups"][0]},
                {"resource", rule["resources"][0]},
                {"verb", rule["verbs"][0]}};
  // A rule limited to certain names grants nothing to a question without a name, so the first of
  // them is put in.
  if (rule.contains("resourceNames")) attrs["name"] = rule["resourceNames"][0];
  // Without a namespace the question is about access across the cluster, which a
  // ClusterRoleBinding can grant but a RoleBinding cannot.
  if (namespaced) attrs["namespace"] = ns;
  const Json review = {
      {"apiVersion", "authorization.k8s.io/v1"},
      {"kind", "SubjectAccessReview"},
      {"spec",
       {{"user", DeployServiceAccountUser(ns)},
        {"groups",
         {"system:serviceaccounts", "system:serviceaccounts:" + ns, "system:authenticated"}},
        {"resourceAttributes", attrs}}}};
  const Json r = Json::parse(
      RawRequest("POST", "/apis/authorization.k8s.io/v1/subjectaccessreviews", review.dump()).body,
      nullptr, false);
  return r.is_object() && r.value("status", Json::object()).value("allowed", false);
}

}  // namespace

std::vector<Json> DeployDocs(const std::string& file) {
  std::ifstream in(std::filesystem::path(QUILLON_SOURCE_DIR) / "deploy" / file);
  std::stringstream text;
  text << in.rdbuf();
  auto docs = yaml::ToJsonAll(text.str());
  EXPECT_TRUE(docs.has_value()) << file;
  std::vector<Json> out;
  if (!docs) return out;
  for (Json& d : *docs) {
    if (d.is_object()) out.push_back(std::move(d));
  }
  return out;
}

// The server gives a ServiceAccount's token this user name, so access reviews and impersonation
// must use the same form.
std::string DeployServiceAccountUser(const std::string& ns) {
  return "system:serviceaccount:" + ns + ":quillon-workload";
}

Json InstallDeployIdentity(const std::string& ns) {
  const std::string rbac = "/apis/rbac.authorization.k8s.io/v1";
  const std::string nsp = "/namespaces/" + ns;
  const std::string cluster_name = "quillon-workload-" + ns;
  Json role, cluster_role;
  for (Json d : DeployDocs("rbac.yaml")) {
    const std::string kind = d["kind"];
    // Cluster-scoped objects carry no namespace and must not gain one, hence the check.
    if (d["metadata"].contains("namespace")) d["metadata"]["namespace"] = ns;
    // Subjects name the account's namespace separately from the binding's own; left unchanged, the
    // binding would grant to an account elsewhere.
    if (d.contains("subjects")) {
      for (Json& s : d["subjects"]) s["namespace"] = ns;
    }
    if (kind == "ServiceAccount") {
      Must(RawRequest("POST", "/api/v1" + nsp + "/serviceaccounts", d.dump()), kind);
    } else if (kind == "Role") {
      role = d;
      Must(RawRequest("POST", rbac + nsp + "/roles", d.dump()), kind);
    } else if (kind == "RoleBinding") {
      Must(RawRequest("POST", rbac + nsp + "/rolebindings", d.dump()), kind);
    } else if (kind == "ClusterRole") {
      d["metadata"]["name"] = cluster_name;
      cluster_role = d;
      Must(RawRequest("POST", rbac + "/clusterroles", d.dump()), kind);
    } else if (kind == "ClusterRoleBinding") {
      d["metadata"]["name"] = cluster_name;
      // The reference has to follow the ClusterRole's new name, or the binding would point at a
      // role this function did not create.
      d["roleRef"]["name"] = cluster_name;
      Must(RawRequest("POST", rbac + "/clusterrolebindings", d.dump()), kind);
    } else {
      ADD_FAILURE() << "deploy/rbac.yaml holds an unexpected " << kind;
    }
  }
  Json cron;
  for (Json& d : DeployDocs("cronjob.yaml")) {
    if (d.value("kind", "") == "CronJob") cron = d;
  }
  const std::string version = CronJobApiVersion();
  // The manifest's version may not be served here, and it must agree with the path used for the
  // POST.
  cron["apiVersion"] = version;
  cron["metadata"]["namespace"] = ns;
  // Keeps a running cron job controller from starting Jobs while the test is under way.
  cron["spec"]["suspend"] = true;
  Json created =
      Must(RawRequest("POST", "/apis/" + version + nsp + "/cronjobs", cron.dump()), "CronJob");
  for (const auto& [rules, namespaced] :
       {std::pair{&role, true}, std::pair{&cluster_role, false}}) {
    // The first rule stands for its whole role. Each role gets its own wait, up to Eventually's
    // default of 30 seconds, because the two bindings can take effect at different moments.
    const Json& first = (*rules)["rules"][0];
    EXPECT_TRUE(Eventually([&] { return Allowed(ns, first, namespaced); })) << first;
  }
  return created;
}

std::string WriteDeployKubeconfig(const std::string& ns, const std::string& path) {
  const Json req = {{"apiVersion", "authentication.k8s.io/v1"},
                    {"kind", "TokenRequest"},
                    {"spec", {{"expirationSeconds", 3600}}}};
  // The token is valid for 3600 seconds from here, so a kubeconfig should be written per test and
  // not kept.
  const Json answer = Must(
      RawRequest("POST", "/api/v1/namespaces/" + ns + "/serviceaccounts/quillon-workload/token",
                 req.dump()),
      "token request");
  const std::string token =
      answer.is_object() ? answer.value("status", Json::object()).value("token", "") : "";
  EXPECT_FALSE(token.empty());
  const ControlPlane& cp = GetControlPlane();
  // The stream is a temporary, closed at the end of this statement, so the file is complete when
  // the path is returned. The CA is referred to by path and not embedded, so the control plane's
  // directory must still exist when the file is used.
  std::ofstream(path) << "apiVersion: v1\nkind: Config\nclusters:\n- name: local\n  cluster:\n"
                      << "    server: " << cp.server << "\n"
                      << "    certificate-authority: " << cp.ca_file << "\n"
                      << "users:\n- name: sa\n  user:\n    token: " << token << "\n"
                      << "contexts:\n- name: c\n  context: {cluster: local, user: sa}\n"
                      << "current-context: c\n";
  return path;
}

void RemoveDeployIdentity(const std::string& ns) {
  const std::string rbac = "/apis/rbac.authorization.k8s.io/v1";
  // The answers are ignored, so calling this after a partial install, or twice, does not fail the
  // test.
  for (const char* plural : {"clusterrolebindings", "clusterroles"}) {
    RawRequest("DELETE", rbac + "/" + plural + "/quillon-workload-" + ns);
  }
}

}  // namespace testing_support
