/*
 * Checks how the settings for reaching a cluster are found, merged, decoded and refused, and how
 * credentials are obtained from an external plugin. Kubeconfig text, given as files or as a
 * string, ends up as one RestConfig with file contents already read in; the in-cluster loader
 * fills the same structure from a service account directory. An exec section in it describes a
 * plugin, which RunExecPlugin starts and whose answer follows the rules of ParseExecCredential,
 * while ExecAuthenticator keeps a credential until it expires or is refused. The tests work on
 * temporary directories and real shell scripts, and change environment variables of the process
 * for part of a test.
 */
#include "kube/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "kube/exec_credential.h"
#include "testing/scoped_env.h"

namespace kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// Owns a fresh directory for the life of one object and removes it with everything inside. Keep to
// one owner, since the destructor of a copy would delete the files from under the other.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not the
    // path itself. The result points into tmpl and is copied to path_ before tmpl goes away.
    std::string tmpl = (fs::temp_directory_path() / "kubecfg-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& rel, const std::string& text, bool exec = false) const {
    fs::path p = fs::path(path_) / rel;
    // Creating the parents lets callers write names such as "sa/token" without preparing the
    // directory.
    fs::create_directories(p.parent_path());
    // The unnamed stream is closed at the end of this statement. That flushes the text, and it
    // matters for scripts: Linux refuses to execute a file that is still open for writing. An
    // existing file is replaced, which lets a loop reuse one name.
    std::ofstream(p) << text;
    if (exec) ::chmod(p.c_str(), 0755);
    return p.string();
  }

 private:
  std::string path_;
};

using testing_support::ScopedEnv;

// Planted in configurations and in plugin output, so that a test can search an error message for
// it and fail if it was quoted.
constexpr const char* kSecret = "s3cr3t-value";

// First file: context a -> cluster c1 / user u1; also context b -> c2 / u1.
const char* kFileA = R"(apiVersion: v1
kind: Config
current-context: a
clusters:
- name: c1
  cluster:
    server: https://a.example:6443/
contexts:
- name: a
  context: {cluster: c1, user: u1, namespace: ns-a}
- name: b
  context: {cluster: c2, user: u1}
users:
- name: u1
  user:
    token: token-a
)";

// Second file: its own current context, and entries of the same names.
const char* kFileB = R"(current-context: b
clusters:
- name: c1
  cluster: {server: "https://b.example:1"}
- name: c2
  cluster: {server: "https://b.example:2"}
contexts:
- name: a
  context: {cluster: c2, user: u2}
- name: c
  context: {cluster: c2, user: u2}
users:
- name: u1
  user: {token: token-b}
- name: u2
  user: {username: admin, password: pw}
)";

// Both files define c1, u1 and context a differently, so each expected value tells which file it
// came from. Other entries exist in just one of them, which shows that a context may refer to a
// cluster or user from another file.
TEST(Kubeconfig, MergeFirstFileToSetAValueWins) {
  TempDir dir;
  const std::string a = dir.Write("a.yaml", kFileA);
  const std::string b = dir.Write("b.yaml", kFileB);
  // A missing file in a list is passed over, as the last row shows. A file that is loaded by
  // itself has to exist.
  const std::string missing = dir.path() + "/missing.yaml";
  struct Case {
    std::vector<std::string> files;
    // Empty means that no context is asked for and the merged current-context decides.
    std::string context;
    std::string host, token, username;
  };
  // In the fourth row context b comes from the first file and names c2 and u1. That file has no
  // c2, so the server comes from the second, while u1 is found in the first and gives token-a. The
  // first row also shows the slash at the end of the server URL being dropped.
  const Case cases[] = {
      {{a, b}, "", "https://a.example:6443", "token-a", ""},
      // b's current-context and b's context "b" is absent: a's context "b".
      {{b, a}, "", "https://b.example:2", "token-b", ""},
      {{b, a}, "a", "https://b.example:2", "", "admin"},
      {{a, b}, "b", "https://b.example:2", "token-a", ""},
      {{a, b}, "c", "https://b.example:2", "", "admin"},
      {{missing, a}, "", "https://a.example:6443", "token-a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files[0] + " first, context " + c.context);
    auto cfg = LoadKubeconfigFiles(c.files, c.context);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->host, c.host);
    EXPECT_EQ(cfg->token, c.token);
    EXPECT_EQ(cfg->username, c.username);
  }
  // Through the environment, as the program looks it up.
  ScopedEnv env("KUBECONFIG", (missing + ":" + b + ":" + a).c_str());
  // The variable holds a colon-separated list, first file first. The order is missing, b, a, so
  // the result equals that of the second row above.
  auto cfg = LoadRestConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->host, "https://b.example:2");
  EXPECT_EQ(cfg->token, "token-b");
}

// The kubeconfig lies in conf/, while the test process runs elsewhere. A name resolved against the
// working directory would not be found.
TEST(Kubeconfig, RelativeFileNamesAreRelativeToTheKubeconfig) {
  TempDir dir;
  dir.Write("conf/ca.pem", "CA-FILE");
  dir.Write("ca-up.pem", "CA-UP");
  dir.Write("conf/certs/client.crt", "CERT");
  dir.Write("conf/certs/client.key", "KEY");
  // The line break at the end of a token file is not part of the token and must not reach the
  // result.
  dir.Write("conf/token", "tok-from-file\n");
  const std::string abs_ca = dir.Write("abs/ca.pem", "CA-ABS");
  struct Case {
    // Both strings are spliced into the file at an indentation of four spaces, so a second line
    // inside them has to bring its own four spaces.
    std::string cluster;  // cluster body
    std::string user;     // user body
    // The certificate, key and token are expected as contents, not as file names: the loader reads
    // the files itself.
    std::string ca, cert, key, token, command;
  };
  // REFUQQ== decodes to DATA, which differs from the text in ca.pem and so shows which source won.
  // nope.key does not exist, so the inline key must also spare the loader from opening it. A
  // command containing a slash is joined to the kubeconfig's directory without tidying, giving
  // "conf/./bin/plugin"; a bare command is left as it is.
  const Case cases[] = {
      {"certificate-authority: ca.pem", "tokenFile: token", "CA-FILE", "", "", "tok-from-file", ""},
      {"certificate-authority: ../ca-up.pem",
       "client-certificate: certs/client.crt\n    client-key: certs/client.key", "CA-UP", "CERT",
       "KEY", "", ""},
      {"certificate-authority: " + abs_ca, "token: t", "CA-ABS", "", "", "t", ""},
      // Inline data wins over the file of the same thing.
      {"certificate-authority: ca.pem\n    certificate-authority-data: REFUQQ==",
       "client-certificate-data: Q0VSVA==\n    client-key-data: S0VZ\n    client-key: nope.key",
       "DATA", "CERT", "KEY", "", ""},
      {"insecure-skip-tls-verify: false",
       "exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: ./bin/plugin}", "", "",
       "", "", dir.path() + "/conf/./bin/plugin"},
      {"insecure-skip-tls-verify: false",
       "exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: plugin}", "", "", "", "",
       "plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster + " / " + c.user);
    const std::string path = dir.Write("conf/config",
                                       "current-context: x\n"
                                       "contexts: [{name: x, context: {cluster: c, user: u}}]\n"
                                       "clusters:\n- name: c\n  cluster:\n    server: https://h:1\n"
                                       "    " +
                                           c.cluster +
                                           "\n"
                                           "users:\n- name: u\n  user:\n    " +
                                           c.user + "\n");
    auto cfg = LoadKubeconfigFile(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->ca_data, c.ca);
    EXPECT_EQ(cfg->client_cert_data, c.cert);
    EXPECT_EQ(cfg->client_key_data, c.key);
    EXPECT_EQ(cfg->token, c.token);
    // The exec section is optional, and a row without one expects an empty command.
    EXPECT_EQ(cfg->exec ? cfg->exec->command : "", c.command);
  }
}

TEST(Kubeconfig, ReadsTheFieldsOfClusterUserAndContext) {
  // JSON is accepted by the same parser, since it is practically a subset of YAML. The path is
  // passed along with the text and need not exist.
  auto cfg = ParseKubeconfig(R"({
    "current-context": "x",
    "contexts": [{"name": "x", "context": {"cluster": "c", "user": "u", "namespace": "team"}}],
    "clusters": [{"name": "c", "cluster": {"server": "https://10.1.2.3:443",
       "insecure-skip-tls-verify": true, "tls-server-name": "api.internal",
       "proxy-url": "http://proxy:3128"}}],
    "users": [{"name": "u", "user": {"exec": {
       "apiVersion": "client.authentication.k8s.io/v1", "command": "aws",
       "args": ["eks", "get-token"], "env": [{"name": "AWS_PROFILE", "value": "p"}],
       "interactiveMode": "Never", "provideClusterInfo": true}}}]})",
                             "/etc/kc.json");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->host, "https://10.1.2.3:443");
  // Skipping verification is accepted here because no certificate authority is given; the two
  // together are an error.
  EXPECT_TRUE(cfg->insecure_skip_tls_verify);
  EXPECT_EQ(cfg->tls_server_name, "api.internal");
  EXPECT_EQ(cfg->proxy_url, "http://proxy:3128");
  EXPECT_EQ(cfg->namespace_, "team");
  // The section has to be present before its members are read below.
  ASSERT_TRUE(cfg->exec.has_value());
  EXPECT_EQ(cfg->exec->args, (std::vector<std::string>{"eks", "get-token"}));
  EXPECT_EQ(cfg->exec->env.at(0), (std::pair<std::string, std::string>{"AWS_PROFILE", "p"}));
  EXPECT_EQ(cfg->exec->interactive_mode, "Never");
  EXPECT_TRUE(cfg->exec->provide_cluster_info);
}

// Each row breaks one thing and lists fragments the message must contain, such as the file, the
// entry or the field, so that a user can find the spot.
TEST(Kubeconfig, BadInputGivesAClearErrorWithoutSecrets) {
  TempDir dir;
  // A valid context for the rows that fail later. Those that leave it out test the choice of the
  // context itself.
  const std::string head =
      "current-context: x\ncontexts: [{name: x, context: {cluster: c, user: u}}]\n";
  // The token is valid and unrelated to the error, so it has no business in the message, even
  // where the message quotes the input.
  const std::string user = std::string("users: [{name: u, user: {token: ") + kSecret + "}}]\n";
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Some rows need care when edited. UEVN is valid base64, so that row fails for combining an
  // authority with skipped verification and not for decoding. The name of the auth-provider is a
  // list, not a string, which is why the message calls it unnamed.
  const Case cases[] = {
      {"clusters: [\n  - {name: c\n", {"error loading kubeconfig", "config.yaml"}},
      {"- just\n- a list\n", {"config.yaml", "not a kubeconfig"}},
      {head + user +
           "clusters: [{name: c, cluster: {server: https://h, certificate-authority-data: 'not "
           "base64!'}}]\n",
       {"config.yaml", "clusters \"c\"", "certificate-authority-data", "illegal base64"}},
      {head + user +
           "clusters: [{name: c, cluster: {server: https://h, insecure-skip-tls-verify: maybe}}]\n",
       {"insecure-skip-tls-verify must be a boolean"}},
      {head + user +
           "clusters: [{name: c, cluster: {server: https://h, certificate-authority: nope.pem}}]\n",
       {"certificate-authority", dir.path() + "/nope.pem", "no such file or directory"}},
      {head + user + "clusters: [{name: c, cluster: {insecure-skip-tls-verify: true}}]\n",
       {"cluster \"c\" has no server defined"}},
      {head + user +
           "clusters: [{name: c, cluster: {server: https://h, insecure-skip-tls-verify: true, "
           "certificate-authority-data: UEVN}}]\n",
       {"config.yaml", "context \"x\"",
        "a certificate authority together with insecure-skip-tls-verify is not allowed"}},
      {"current-context: nope\n" + user + "contexts: [{name: x, context: {cluster: c, user: u}}]\n",
       {"context \"nope\" was not found", "config.yaml"}},
      // YAML 1.1 reads y as a boolean.
      {"current-context: y\n", {"current-context must be a string"}},
      {user, {"no current-context is set", "config.yaml"}},
      {head +
           "clusters: [{name: c, cluster: {server: https://h}}]\n"
           "users: [{name: u, user: {token: " +
           kSecret + ", username: me, password: " + kSecret + "}}]\n",
       {"username/password or bearer token may be set, but not both"}},
      {head + "clusters: [{name: c, cluster: {server: https://h}}]\n"
              "users: [{name: u, user: {exec: {apiVersion: client.authentication.k8s.io/v1alpha1, "
              "command: x}}}]\n",
       {"users \"u\": exec: apiVersion \"client.authentication.k8s.io/v1alpha1\" is not "
        "supported"}},
      {head + "clusters: [{name: c, cluster: {server: https://h}}]\n"
              "users: [{name: u, user: {tokenFile: missing-token}}]\n",
       {"tokenFile", "missing-token", "no such file"}},
      {head + "clusters: [{name: c, cluster: {server: https://h}}]\n"
              "users: [{name: u, user: {auth-provider: {name: [gcp]}}}]\n",
       {"auth-provider \"unnamed\" is not supported"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.Write("config.yaml", c.text);
    auto cfg = LoadKubeconfigFile(path);
    ASSERT_FALSE(cfg.has_value());
    for (const std::string& w : c.want) EXPECT_THAT(cfg.error().Message(), HasSubstr(w));
    EXPECT_THAT(cfg.error().Message(), Not(HasSubstr(kSecret)));
  }
  // Unlike a missing entry in a list of files, a single file that is absent is an error naming its
  // path.
  auto missing = LoadKubeconfigFile(dir.path() + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr(dir.path() + "/absent"));
  EXPECT_THAT(missing.error().Message(), HasSubstr("no such file or directory"));
}

// The home file and the service account directory exist from the start, so each step shows that
// the higher source wins although the lower ones are usable. The test then takes the sources away
// one after the other.
TEST(LoadRestConfig, KubeconfigThenInClusterThenHome) {
  TempDir dir;
  const std::string kc =
      dir.Write("kc",
                "current-context: x\ncontexts: [{name: x, context: {cluster: c}}]\n"
                "clusters: [{name: c, cluster: {server: https://from-kubeconfig:1}}]\n");
  dir.Write("home/.kube/config",
            "current-context: x\ncontexts: [{name: x, context: {cluster: c}}]\n"
            "clusters: [{name: c, cluster: {server: https://from-home:1}}]\n");
  dir.Write("sa/token", "sa-token\n");
  dir.Write("sa/ca.crt", "SA-CA");
  dir.Write("sa/namespace", "pod-ns");
  LoadOptions options;
  // Points the in-cluster loader at the temporary directory, so the test does not depend on
  // running inside a pod.
  options.service_account_dir = dir.path() + "/sa";
  ScopedEnv home("HOME", (dir.path() + "/home").c_str());
  ScopedEnv host("KUBERNETES_SERVICE_HOST", "127.0.0.1");
  ScopedEnv port("KUBERNETES_SERVICE_PORT", "8443");
  {
    // Lives for this block alone; the variable is then unset for the remaining steps.
    ScopedEnv env("KUBECONFIG", kc.c_str());
    auto cfg = LoadRestConfig(options);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->host, "https://from-kubeconfig:1");
  }
  ScopedEnv no_kubeconfig("KUBECONFIG", nullptr);
  auto in_cluster = LoadRestConfig(options);
  ASSERT_TRUE(in_cluster.has_value()) << in_cluster.error().Message();
  EXPECT_EQ(in_cluster->host, "https://127.0.0.1:8443");
  EXPECT_EQ(in_cluster->token, "sa-token");
  // The path is kept next to the token, so that the file can be read again later; Kubernetes
  // replaces these tokens while a pod runs.
  EXPECT_EQ(in_cluster->token_file, dir.path() + "/sa/token");
  EXPECT_EQ(in_cluster->ca_data, "SA-CA");
  EXPECT_EQ(in_cluster->namespace_, "pod-ns");
  {
    // Without the service host the process does not count as running in a cluster, even though the
    // token file is there, and the lookup goes on to the home directory.
    ScopedEnv no_host("KUBERNETES_SERVICE_HOST", nullptr);
    auto cfg = LoadRestConfig(options);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->host, "https://from-home:1");
    ScopedEnv empty_home("HOME", (dir.path() + "/nowhere").c_str());
    auto none = LoadRestConfig(options);
    ASSERT_FALSE(none.has_value());
    // When no source is left, the message has to name both places that were tried: the variable
    // and the file under HOME.
    EXPECT_THAT(none.error().Message(), HasSubstr("KUBERNETES_SERVICE_HOST"));
    EXPECT_THAT(none.error().Message(), HasSubstr(dir.path() + "/nowhere/.kube/config"));
  }
}

TEST(InClusterConfig, JoinsIPv6HostsAndNeedsTheToken) {
  TempDir dir;
  // The token is the one file written. The authority and the namespace may be missing, as the
  // checks below show, but without a token the load fails and names its path.
  dir.Write("sa/token", "t\n");
  ScopedEnv host("KUBERNETES_SERVICE_HOST", "fd00::1");
  ScopedEnv port("KUBERNETES_SERVICE_PORT", "443");
  auto cfg = InClusterConfigFrom(dir.path() + "/sa");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->host, "https://[fd00::1]:443");
  EXPECT_EQ(cfg->ca_data, "");  // system trust store, still verified
  EXPECT_FALSE(cfg->insecure_skip_tls_verify);
  auto missing = InClusterConfigFrom(dir.path() + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr(dir.path() + "/none/token"));
}

TEST(Base64, DecodesStandardPaddedTextOnly) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Line breaks are skipped, but a space is not. Missing padding, text after the padding and the
  // "-" of the URL alphabet are refused. The empty string is valid and decodes to nothing.
  const Case cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJj\nZA==\n", "abcd"},
      {"YQ", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ==YQ==", std::nullopt},
      {"YW-j", std::nullopt},
      {"YW j", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeBase64(c.in);
    // Fatal, so that a row expecting a refusal cannot go on to read its empty expected value.
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.out);
      // Encoding gives one line without breaks. The row with line breaks therefore comes back as
      // YWJjZA==, while the other valid rows return exactly their input.
      EXPECT_EQ(EncodeBase64(*got), c.in.find('\n') == std::string::npos ? c.in : "YWJjZA==");
    }
  }
}

TEST(RestConfig, UserAgentNamesProgramVersionAndPlatform) {
  RestConfig cfg;
  cfg.program_name = "quillon-workload";
  cfg.program_version = "v1.2.3";
  // The platform is the machine's, under the name Kubernetes gives it.
  utsname host{};
  ASSERT_EQ(::uname(&host), 0);
  // Maps what uname reports to the name expected. On a machine not listed here that check is
  // skipped, and the one on the user agent's format still runs.
  const std::map<std::string, std::string> names = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"}, {"ppc64le", "ppc64le"}, {"s390x", "s390x"}};
  if (names.contains(host.machine)) {
    EXPECT_EQ(Architecture(), names.at(host.machine));
  }
  EXPECT_EQ(cfg.UserAgent(),
            "quillon-workload/v1.2.3 (linux/" + std::string(Architecture()) + ") kubeclient");
  // An explicit user agent replaces the whole string; the program name, version and platform are
  // no longer added.
  cfg.user_agent = "custom/1";
  EXPECT_EQ(cfg.UserAgent(), "custom/1");
}

TEST(Kubeconfig, ImpersonationAndTokenPrecedence) {
  TempDir dir;
  // The file exists and is readable, so the empty token_file below comes from the inline token
  // taking precedence and not from a failed read.
  const std::string token_file = dir.Write("token", "from-file\n");
  auto cfg = ParseKubeconfig(
      "current-context: c\n"
      "contexts: [{name: c, context: {cluster: k, user: u}}]\n"
      "clusters: [{name: k, cluster: {server: 'https://k:6443'}}]\n"
      "users:\n- name: u\n  user:\n    token: inline\n    tokenFile: " +
          token_file +
          "\n"
          "    as: jane\n    as-uid: u-1\n    as-groups: [devs, ops]\n"
          "    as-user-extra: {reason: [audit, 'on call']}\n",
      dir.path() + "/config");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // The inline token wins, once: the file is not kept for re-reading.
  EXPECT_EQ(cfg->token, "inline");
  EXPECT_EQ(cfg->token_file, "");
  EXPECT_EQ(cfg->impersonate.user, "jane");
  EXPECT_EQ(cfg->impersonate.uid, "u-1");
  EXPECT_EQ(cfg->impersonate.groups, (std::vector<std::string>{"devs", "ops"}));
  EXPECT_EQ(cfg->impersonate.extra.at("reason"), (std::vector<std::string>{"audit", "on call"}));

  // This text has no current-context either, yet the error is about as-groups: the types of the
  // fields are checked before a context is looked for. A single string is not taken as a list of
  // one.
  auto bad =
      ParseKubeconfig("users: [{name: u, user: {as-groups: devs}}]\n", dir.path() + "/config");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("as-groups must be a list of strings"));
}

TEST(ExecPlugin, RunsWithArgsEnvAndExecInfoWithoutStdin) {
  TempDir dir;
  const std::string info = dir.path() + "/info.json";
  // The script reports on how it was started. It exits with 9 if a line can be read from its
  // input, saves the KUBERNETES_EXEC_INFO it received to a file, and builds the token from its
  // first argument and the EXTRA variable.
  const std::string script =
      dir.Write("plugin.sh",
                "#!/bin/sh\n"
                "if read line; then exit 9; fi\n"
                "printf '%s' \"$KUBERNETES_EXEC_INFO\" > " +
                    info +
                    "\n"
                    "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1\","
                    "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"%s-%s\","
                    "\"expirationTimestamp\":\"2030-01-02T03:04:05Z\"}}' \"$1\" \"$EXTRA\"\n",
                true);
  ExecConfig exec;
  exec.api_version = "client.authentication.k8s.io/v1";
  exec.command = script;
  // The space, the semicolon and the command substitution would be split or run by a shell. They
  // come back unchanged in the token, so the plugin is started directly with its arguments.
  exec.args = {"first arg; $(not run)"};
  exec.env = {{"EXTRA", "x"}};
  // Asks for the cluster's details in the info passed to the plugin; the checks on spec.cluster
  // below depend on it.
  exec.provide_cluster_info = true;
  RestConfig cluster;
  cluster.host = "https://127.0.0.1:6443";
  cluster.ca_data = "CA";
  auto cred = RunExecPlugin(exec, cluster);
  ASSERT_TRUE(cred.has_value()) << cred.error().Message();
  EXPECT_EQ(cred->token, "first arg; $(not run)-x");
  ASSERT_TRUE(cred->expiry.has_value());
  // Midnight on 1 January 2030 UTC is 1893456000. One day adds 86400, and 03:04:05 adds 11045,
  // which gives 1893553445.
  EXPECT_EQ(*cred->expiry, base::Time(std::chrono::seconds(1893553445)));
  std::ifstream in(info);
  auto spec = nlohmann::json::parse(in);
  EXPECT_EQ(spec["kind"], "ExecCredential");
  EXPECT_EQ(spec["apiVersion"], "client.authentication.k8s.io/v1");
  EXPECT_EQ(spec["spec"]["interactive"], false);
  EXPECT_EQ(spec["spec"]["cluster"]["server"], "https://127.0.0.1:6443");
  // ca_data holds the decoded bytes, and the info carries them in base64 again: "CA" becomes
  // "Q0E=".
  EXPECT_EQ(spec["spec"]["cluster"]["certificate-authority-data"], "Q0E=");
}

TEST(ExecPlugin, FailuresAreNamedAndKeepTheOutputPrivate) {
  TempDir dir;
  ExecConfig exec;
  exec.api_version = "client.authentication.k8s.io/v1beta1";
  // The script prints something and then fails, so the error has to come from the exit code and
  // name the command.
  exec.command = dir.Write("fail.sh", "#!/bin/sh\necho s3cr3t-value\nexit 3\n", true);
  auto failed = RunExecPlugin(exec, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), HasSubstr("failed with exit code 3"));
  EXPECT_THAT(failed.error().Message(), HasSubstr("fail.sh"));

  exec.command = dir.path() + "/absent-plugin";
  // The hint is meant for a plugin that cannot be found, and the message has to pass it on to the
  // user.
  exec.install_hint = "install it with apt";
  auto absent = RunExecPlugin(exec, {});
  ASSERT_FALSE(absent.has_value());
  EXPECT_THAT(absent.error().Message(), HasSubstr("absent-plugin not found"));
  EXPECT_THAT(absent.error().Message(), HasSubstr("install it with apt"));

  // This one exits with 0, so the refusal has to come from parsing its output. The message says
  // what is wrong without quoting the text.
  exec.command = dir.Write("garbage.sh", "#!/bin/sh\necho 's3cr3t-value'\n", true);
  auto garbage = RunExecPlugin(exec, {});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_THAT(garbage.error().Message(), HasSubstr("not a JSON object"));
  EXPECT_THAT(garbage.error().Message(), Not(HasSubstr(kSecret)));

  exec.interactive_mode = "Always";
  EXPECT_FALSE(RunExecPlugin(exec, {}).has_value());
}

// A plugin that hangs is killed with what it started, and its request
// fails; the bound is real time, set short here. Each case writes the pid
// to be killed into a directory of its own, so that no case can read the
// pid of the one before.
TEST(ExecPlugin, PluginThatDoesNotFinishInTimeIsKilled) {
  struct Case {
    std::string name;
    std::string script;  // writes the pid to be killed into the file named PID_FILE
  };
  // In the first and third scripts exec replaces the shell, so $$ is the pid of sleep itself. In
  // the second $! is the helper, which killing the plugin alone would leave running. The third
  // closes its output at once, so the end of the output must not be taken for the end of the
  // plugin.
  const Case cases[] = {
      {"never exits", "#!/bin/sh\necho $$ > PID_FILE\nexec sleep 600\n"},
      // A helper keeps the output open after the plugin itself is gone.
      {"leaves a helper holding its output", "#!/bin/sh\nsleep 600 &\necho $! > PID_FILE\nwait\n"},
      {"closes its output and lingers", "#!/bin/sh\necho $$ > PID_FILE\nexec sleep 600 >&-\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pid_file = dir.path() + "/pid";
    std::string script = c.script;
    const size_t at = script.find("PID_FILE");
    // A script without the placeholder would write no pid where the test looks. One occurrence is
    // replaced, which is as many as each script has.
    ASSERT_NE(at, std::string::npos);
    script.replace(at, std::string_view("PID_FILE").size(), pid_file);
    ExecConfig exec;
    exec.api_version = "client.authentication.k8s.io/v1";
    exec.command = dir.Write("hang.sh", script, true);
    // Repeated in the expected message below as "300ms"; change the two together.
    exec.timeout = std::chrono::milliseconds(300);
    auto cred = RunExecPlugin(exec, {});
    ASSERT_FALSE(cred.has_value());
    EXPECT_THAT(cred.error().Message(), HasSubstr("did not finish within 300ms and was killed"));
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    // With a pid of 0 the lookup in /proc would find nothing and report the process as gone, and
    // the test would pass without having checked anything.
    ASSERT_GT(pid, 0) << "the plugin wrote no pid to " << pid_file;
    // Killed: gone, or a zombie waiting for init to reap it. The kernel
    // delivers the signal on its own schedule: look until a deadline.
    auto state = [pid] {
      // The line reads like "123 (sleep) S 1 ...", with the state two characters after the closing
      // parenthesis. The last one is searched for because a process name may itself contain spaces
      // and parentheses.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      // A process that no longer exists has no such file. The line is then empty, no parenthesis
      // is found, and 'X' stands for gone.
      return close == std::string::npos || close + 2 >= line.size() ? 'X' : line[close + 2];
    };
    // The steady clock is used so that a change of the system time can neither cut the wait short
    // nor prolong it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char seen = state();
    while (seen != 'X' && seen != 'Z' && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      seen = state();
    }
    EXPECT_TRUE(seen == 'X' || seen == 'Z') << "pid " << pid << " still in state " << seen;
  }
}

TEST(ExecPlugin, ParsesCredentialAnswers) {
  const std::string v1 = "client.authentication.k8s.io/v1";
  // Wraps a status in an otherwise valid answer, so a row differs from a good one in the status or
  // version alone. The rows that break the envelope itself are written out in full.
  auto doc = [&](const std::string& status,
                 const std::string& version = "client.authentication.k8s.io/v1") {
    return R"({"apiVersion":")" + version + R"(","kind":"ExecCredential","status":)" + status + "}";
  };
  struct Case {
    std::string output;
    std::string error;  // empty: success
  };
  // The answer has to carry the very version that was asked for, so v1beta1 is refused although it
  // is a supported version elsewhere. A certificate and a key count as a credential just as a
  // token does, but one without the other does not.
  const Case cases[] = {
      {doc(R"({"token":"t"})"), ""},
      {doc(R"({"clientCertificateData":"C","clientKeyData":"K"})"), ""},
      {doc(R"({"token":"t"})", "client.authentication.k8s.io/v1beta1"), "plugin returned version"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential"})",
       "didn't return a status field"},
      {doc(R"({"clientCertificateData":"C"})"), "only certificate or key"},
      {doc(R"({})"), "didn't return a token or cert/key pair"},
      {doc(R"({"token":"t","expirationTimestamp":"tomorrow"})"), "invalid expirationTimestamp"},
      // Fields of the wrong type are refused, not thrown about.
      {R"({"apiVersion":1,"kind":"ExecCredential","status":{"token":"t"}})",
       "plugin returned version \"\""},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":[],"status":{"token":"t"}})",
       "not an ExecCredential"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto cred = ParseExecCredential(c.output, v1);
    if (c.error.empty()) {
      EXPECT_TRUE(cred.has_value()) << cred.error().Message();
    } else {
      ASSERT_FALSE(cred.has_value());
      EXPECT_THAT(cred.error().Message(), HasSubstr(c.error));
    }
  }
  // The offset is subtracted: 05:04:05.5 at +02:00 is 03:04:05.5 UTC, which is 1893553445 seconds
  // and 500 milliseconds.
  EXPECT_EQ(ParseRFC3339("2030-01-02T05:04:05.5+02:00"),
            base::Time(std::chrono::seconds(1893553445)) + std::chrono::milliseconds(500));
  // A space in place of the T and a missing zone: RFC 3339 timestamps need a zone, and without one
  // the moment is not determined.
  EXPECT_FALSE(ParseRFC3339("2030-01-02 03:04:05").has_value());
}

TEST(ExecAuthenticator, RunsThePluginAgainAfterExpiryOrRefusal) {
  TempDir dir;
  const std::string count = dir.path() + "/count";
  ExecConfig exec;
  exec.api_version = "client.authentication.k8s.io/v1beta1";
  // The script counts its runs in a file and puts the number into the token, so the token tells
  // how often the plugin was started. The single quotes around $n close the quoted text for a
  // moment to let the shell expand it.
  exec.command = dir.Write("plugin.sh",
                           "#!/bin/sh\n"
                           "n=$(($(cat " +
                               count +
                               " 2>/dev/null || echo 0) + 1))\n"
                               "echo $n > " +
                               count +
                               "\n"
                               "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\","
                               "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"t'$n'\","
                               "\"expirationTimestamp\":\"2030-01-01T00:00:00Z\"}}'\n",
                           true);
  // The same moment as the 2030-01-01T00:00:00Z in the script, so the clock starts one hour before
  // the credential expires.
  const base::Time expiry(std::chrono::seconds(1893456000));
  base::FakeClock clock(expiry - std::chrono::hours(1));
  ExecAuthenticator auth(exec, {}, clock);
  auto first = auth.Get();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->token, "t1");
  EXPECT_EQ(auth.Get()->token, "t1");  // cached
  // Now one hour past the expiry. The answer of the second run has that same fixed expiry, so it
  // is out of date as soon as it arrives.
  clock.Advance(std::chrono::hours(2));
  EXPECT_EQ(auth.Get()->token, "t2");  // expired
  // Turning the clock back makes t2 valid again. Otherwise the next Get would start the plugin for
  // the expiry alone, and the test could not tell what Invalidate did.
  clock.Advance(-std::chrono::hours(2));
  // Invalidate names the credential that was refused. This is t1 while t2 is held, so nothing is
  // dropped: a late refusal of an old token must not throw away its replacement.
  auth.Invalidate(*first);  // an old credential: nothing to drop
  EXPECT_EQ(auth.Get()->token, "t2");
  // The inner Get returns the held t2 without a run, so this time the credential matches and is
  // dropped although it has not expired. The next Get is the third run.
  auth.Invalidate(*auth.Get());
  EXPECT_EQ(auth.Get()->token, "t3");  // refused by the server
}

}  // namespace
}  // namespace kube
