// Connection set-up and status errors against the real local control plane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "kube/config.h"
#include "kube/errors.h"
#include "kube/http_transport.h"
#include "kube_testing.h"
#include "testing/controlplane.h"
#include "testing/scoped_env.h"

namespace kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Returns the whole file as one string. A path that can't be opened gives an empty string instead
// of an error, so a wrong certificate path shows up only later, when the configuration is loaded
// or used.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The content type is set only when there is a body, so the GET requests built here carry neither.
Request Req(std::string method, std::string path, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  if (!r.body.empty()) r.content_type = "application/json";
  return r;
}

// The established TCP connections of this process to `port` (matched by the
// socket inodes of its descriptors in the kernel's tables).
int OwnConnectionsToPort(int port) {
  // A socket descriptor's link in /proc/self/fd reads like "socket:[12345]". Dropping the 8
  // leading characters and the closing bracket (14 - 9 = 5 characters) leaves the inode "12345",
  // which is the key into the tables read below.
  std::set<std::string> own;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code overload matters: a descriptor may be closed between the listing and this
    // call, and such an entry is skipped instead of throwing.
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) own.insert(target.substr(8, target.size() - 9));
  }
  int n = 0;
  // These tables list the sockets of the whole network namespace, including the server's own when
  // it runs in the same one. Only the inode check below narrows them down to this process.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // The fields are split on whitespace. The queue sizes and the timer are colon-joined pairs
      // that each read as one word, which makes the inode the tenth word.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const bool established = state == "01";
      // Addresses are written as hex address, colon, hex port: "0100007F:1F90" gives 0x1F90 =
      // 8080. The address part holds no colon even in the IPv6 table, so the first colon is the
      // right one.
      const int remote_port =
          static_cast<int>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
      if (established && remote_port == port && own.contains(inode)) ++n;
    }
  }
  return n;
}

using testing_support::ScopedEnv;

// Gives each test a scratch directory on top of the control plane fixture. The usual path is to
// write a kubeconfig there, load it into a RestConfig and read the test's own namespace with it,
// which shows that connection, TLS and credentials work together.
class ConnectionTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    std::string tmpl = (std::filesystem::temp_directory_path() / "kubeconn-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and not a literal. The
    // returned pointer refers to tmpl, and the assignment copies the text into dir_ before tmpl
    // goes away.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ControlPlaneTest::TearDown();
  }

  // Replaces a file of the same name. A name with a subdirectory, such as "sa/token", needs that
  // directory to exist first.
  std::string Write(const std::string& name, const std::string& text, bool exec = false) {
    const std::string p = dir_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before the mode changes or anyone reads or runs it.
    std::ofstream(p) << text;
    if (exec) ::chmod(p.c_str(), 0755);
    return p;
  }

  // A kubeconfig for the control plane's cluster with the given user body.
  std::string Kubeconfig(const std::string& user) {
    // The text of `user` lands directly under the "user:" key, so its lines must be indented by
    // four spaces. Each call overwrites the same file: load one configuration before building the
    // next.
    return Write("kubeconfig",
                 "apiVersion: v1\nkind: Config\ncurrent-context: t\n"
                 "contexts: [{name: t, context: {cluster: cp, user: u}}]\n"
                 "clusters:\n- name: cp\n  cluster:\n    server: " +
                     cp().server + "\n    certificate-authority: " + cp().ca_file +
                     "\n"
                     "users:\n- name: u\n  user:\n" +
                     user);
  }

  // GET of this test's namespace through a transport for `cfg`.
  base::Result<Response> GetNamespace(const RestConfig& cfg) {
    // Each call builds its own transport, which is gone on return. An error result means no
    // response was obtained; an HTTP status such as 401 or 403 still comes back as a value.
    auto t = NewHttpTransport(cfg);
    if (!t) return base::Fail(t.error());
    return (*t)->Do(Req("GET", "/api/v1/namespaces/" + ns()));
  }

  // The ASSERT macros return only from this helper, so after a failure here the calling test still
  // runs on.
  void ExpectNamespaceReadable(const base::Result<RestConfig>& cfg) {
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    auto r = GetNamespace(*cfg);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(nlohmann::json::parse(r->body)["metadata"]["name"], ns());
  }

  std::string dir_;
};

TEST_F(ConnectionTest, TokenKubeconfigThroughTheStandardLookup) {
  // The variable has to be set before LoadRestConfig() runs, since the call is given no path of
  // its own.
  ScopedEnv env("KUBECONFIG", cp().kubeconfig.c_str());
  ExpectNamespaceReadable(LoadRestConfig());
}

TEST_F(ConnectionTest, ClientCertificateKubeconfig) {
  // File names relative to the kubeconfig, and the same as inline data.
  std::filesystem::copy_file(cp().client_cert, dir_ + "/admin.crt");
  std::filesystem::copy_file(cp().client_key, dir_ + "/admin.key");
  ExpectNamespaceReadable(LoadKubeconfigFile(
      Kubeconfig("    client-certificate: admin.crt\n    client-key: admin.key\n")));
  ExpectNamespaceReadable(LoadKubeconfigFile(
      Kubeconfig("    client-certificate-data: " + EncodeBase64(ReadAll(cp().client_cert)) +
                 "\n    client-key-data: " + EncodeBase64(ReadAll(cp().client_key)) + "\n")));
}

TEST_F(ConnectionTest, ExecPluginReturningTheAdminToken) {
  // The token reaches the script only through ADMIN_TOKEN, so a successful read also shows that
  // the env entries of the exec section are passed on to the plugin.
  const std::string plugin =
      Write("plugin.sh",
            "#!/bin/sh\n"
            "printf "
            "'{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\",\"kind\":\"ExecCredential\","
            "\"status\":{\"token\":\"%s\"}}' \"$ADMIN_TOKEN\"\n",
            true);
  ExpectNamespaceReadable(LoadKubeconfigFile(
      Kubeconfig("    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n      "
                 "command: ./plugin.sh\n"
                 "      env: [{name: ADMIN_TOKEN, value: " +
                 cp().token + "}]\n")));
}

TEST_F(ConnectionTest, InClusterServiceAccount) {
  const std::string server = cp().server;  // https://127.0.0.1:PORT
  const std::string port = server.substr(server.rfind(':') + 1);
  std::filesystem::create_directories(dir_ + "/sa");
  // The token file ends in a newline, which must not end up in the Authorization header.
  Write("sa/token", cp().token + "\n");
  std::filesystem::copy_file(cp().ca_file, dir_ + "/sa/ca.crt");
  ScopedEnv no_kubeconfig("KUBECONFIG", nullptr);
  ScopedEnv host("KUBERNETES_SERVICE_HOST", "127.0.0.1");
  ScopedEnv port_env("KUBERNETES_SERVICE_PORT", port.c_str());
  LoadOptions options;
  options.service_account_dir = dir_ + "/sa";
  auto cfg = LoadRestConfig(options);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // The host must be put together again from the two variables, scheme included, to equal the
  // control plane's URL.
  EXPECT_EQ(cfg->host, server);
  ExpectNamespaceReadable(cfg);
}

TEST_F(ConnectionTest, ServerCertificateIsVerified) {
  auto base = LoadKubeconfigFile(cp().kubeconfig);
  ASSERT_TRUE(base.has_value()) << base.error().Message();
  // A TLS session of the right configuration exists from here on; the wrong
  // ones below must not resume it.
  ExpectNamespaceReadable(*base);
  // The serving certificate names kubernetes.default, not 127.0.0.1 alone.
  RestConfig named = *base;
  // Only the name checked against the certificate changes; the connection still goes to the same
  // host.
  named.tls_server_name = "kubernetes.default";
  ExpectNamespaceReadable(named);

  RestConfig wrong_name = *base;
  wrong_name.tls_server_name = "wrong.example";
  RestConfig wrong_ca = *base;
  wrong_ca.ca_data = ReadAll(cp().client_cert);  // not the issuer
  RestConfig no_ca = *base;
  no_ca.ca_data.clear();  // system store: does not know the test CA
  for (const RestConfig& cfg : {wrong_name, wrong_ca, no_ca}) {
    auto r = GetNamespace(cfg);
    ASSERT_FALSE(r.has_value());
    // The message names the request that failed, but must not give away the bearer token.
    EXPECT_THAT(r.error().Message(), HasSubstr("Get \"https://"));
    EXPECT_THAT(r.error().Message(), Not(HasSubstr(cp().token)));
  }

  RestConfig insecure = *base;
  // With the CA cleared as in no_ca above, the skip flag alone makes the difference between
  // failure and success.
  insecure.ca_data.clear();
  insecure.insecure_skip_tls_verify = true;
  ExpectNamespaceReadable(insecure);
}

TEST_F(ConnectionTest, RefusedTokenIsUnauthorizedAndNotShown) {
  auto cfg = LoadKubeconfigFile(cp().kubeconfig);
  ASSERT_TRUE(cfg.has_value());
  cfg->token = "wrong-token-4711";
  auto r = GetNamespace(*cfg);
  // TLS still succeeds with a wrong token, so the refusal arrives as a response and not as a
  // transport error.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  base::Error err = ErrorFromResponse(*r);
  EXPECT_TRUE(IsUnauthorized(err)) << err.Message();
  EXPECT_THAT(err.Message(), Not(HasSubstr("wrong-token-4711")));
}

TEST_F(ConnectionTest, StatusErrorsOfTheRealServerAreClassified) {
  auto cfg = LoadKubeconfigFile(cp().kubeconfig);
  ASSERT_TRUE(cfg.has_value());
  auto t = NewHttpTransport(*cfg);
  ASSERT_TRUE(t.has_value());
  const std::string base = "/api/v1/namespaces/" + ns() + "/configmaps";
  auto post = [&](const std::string& name) {
    return (*t)->Do(Req(
        "POST", base,
        nlohmann::json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}}
            .dump()));
  };

  auto missing = (*t)->Do(Req("GET", base + "/nope"));
  ASSERT_TRUE(missing.has_value());
  // The added context goes in front of the message, yet IsNotFound and AsStatus must still find
  // the status inside the wrapped error.
  base::Error not_found = base::Wrap(ErrorFromResponse(*missing), "getting resource");
  EXPECT_TRUE(IsNotFound(not_found));
  EXPECT_EQ(not_found.Message(), "getting resource: configmaps \"nope\" not found");
  EXPECT_EQ(AsStatus(not_found)->details["kind"], "configmaps");

  auto created = post("cm");
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, 201) << created->body;
  auto again = post("cm");
  ASSERT_TRUE(again.has_value());
  base::Error exists = ErrorFromResponse(*again, "POST");
  EXPECT_TRUE(IsAlreadyExists(exists));
  // A duplicate name and a stale update both come back as 409, so the code alone can't tell them
  // apart.
  EXPECT_FALSE(IsConflict(exists));
  EXPECT_EQ(AsStatus(exists)->code, 409);

  nlohmann::json stale = nlohmann::json::parse(created->body);
  // Version "1" is older than the object just created, so the server refuses the update as a
  // conflict. This needs "cm" to exist already.
  stale["metadata"]["resourceVersion"] = "1";
  auto put = (*t)->Do(Req("PUT", base + "/cm", stale.dump()));
  ASSERT_TRUE(put.has_value());
  EXPECT_TRUE(IsConflict(ErrorFromResponse(*put, "PUT"))) << put->body;

  auto invalid = post("Not_A_Valid_Name");
  ASSERT_TRUE(invalid.has_value());
  base::Error inv = ErrorFromResponse(*invalid, "POST");
  EXPECT_TRUE(IsInvalid(inv));
  EXPECT_EQ(AsStatus(inv)->code, 422);
  EXPECT_THAT(inv.Message(), HasSubstr("ConfigMap \"Not_A_Valid_Name\" is invalid"));
}

TEST_F(ConnectionTest, ImpersonationInTheKubeconfigHoldsRequestsToThatIdentity) {
  // The admin user, acting as the namespace's default service account,
  // which has no rights of its own.
  const std::string sa = "system:serviceaccount:" + ns() + ":default";
  auto cfg = LoadKubeconfigFile(Kubeconfig("    token: " + cp().token + "\n    as: " + sa +
                                           "\n    as-groups: [system:serviceaccounts]\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->impersonate.user, sa);
  auto r = GetNamespace(*cfg);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  base::Error err = ErrorFromResponse(*r, "GET", {"", "namespaces"}, ns());
  EXPECT_TRUE(IsForbidden(err)) << err.Message();
  // The quoted name in the refusal shows that the server judged the service account and not the
  // admin whose token was sent.
  EXPECT_THAT(err.Message(), HasSubstr("\"" + sa + "\""));

  // Without it the same credentials read the namespace.
  ExpectNamespaceReadable(LoadKubeconfigFile(Kubeconfig("    token: " + cp().token + "\n")));
}

TEST_F(ConnectionTest, DoAllFansOutDiscovery) {
  auto cfg = LoadKubeconfigFile(cp().kubeconfig);
  ASSERT_TRUE(cfg.has_value());
  auto t = NewHttpTransport(*cfg);
  ASSERT_TRUE(t.has_value());
  std::vector<std::string> paths = {"/api/v1", "/apis/apps/v1", "/apis/batch/v1",
                                    "/apis/rbac.authorization.k8s.io/v1"};
  // batch/v1beta1 is served up to 1.24.
  if (kube_testing::ServerMinorVersion() < 25) paths.push_back("/apis/batch/v1beta1");
  std::vector<Request> requests;
  for (const std::string& p : paths) requests.push_back(Req("GET", p));
  auto results = (*t)->DoAll(requests);
  ASSERT_EQ(results.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().Message();
    ASSERT_EQ(results[i]->status, 200);
    // Results are matched to paths by index. Cutting the 6 characters of "/apis/" turns
    // "/apis/apps/v1" into "apps/v1"; the core API lives under "/api/" and reports plain "v1".
    EXPECT_EQ(nlohmann::json::parse(results[i]->body)["groupVersion"],
              paths[i] == "/api/v1" ? "v1" : paths[i].substr(6));
  }
  EXPECT_EQ((*t)->Stats().requests, paths.size());
  // The server speaks HTTP/2 over TLS: the requests went out side by side on
  // one connection, not one connection each.
  const std::string& host = cfg->host;
  // The transport must still be alive here, or its connection would be closed and not counted. The
  // count covers the whole process, so another open connection to this port would raise it too.
  EXPECT_EQ(OwnConnectionsToPort(std::stoi(host.substr(host.rfind(':') + 1))), 1) << host;
}

}  // namespace
}  // namespace kube
