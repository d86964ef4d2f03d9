// Connection configuration for one API server: where it is, how to trust it,
// and who we are. Built from kubeconfig files, from the service account of the
// pod we run in, or by hand.
//
// Secrets (token, password, private key, exec output) live only in this
// record and in request headers; no error text or log line ever shows them.
#ifndef QUILLON_KUBE_CONFIG_H_
#define QUILLON_KUBE_CONFIG_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/error.h"

namespace kube {

// A credential plugin run as a separate program (kubeconfig users[].user.exec),
// answering with an ExecCredential on its standard output.
struct ExecConfig {
  // "client.authentication.k8s.io/v1" or ".../v1beta1".
  std::string api_version;
  // Program to run; a relative path holding a "/" was resolved against the
  // kubeconfig's directory, a bare name is looked up on PATH.
  std::string command;
  std::vector<std::string> args;
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // "Never", "IfAvailable" or "Always". We never hand the plugin a terminal,
  // so "Always" is refused.
  std::string interactive_mode = "IfAvailable";
  // Whether KUBERNETES_EXEC_INFO carries the cluster (server, CA, ...).
  bool provide_cluster_info = false;
  // Shown with a failure to start the plugin.
  std::string install_hint;
  // A plugin still running after this long is killed (with whatever it
  // started) and its request fails.
  std::chrono::milliseconds timeout{60000};
};

// Acting as another identity (kubeconfig users[].user "as", "as-uid",
// "as-groups", "as-user-extra"): the server checks that we may impersonate
// it and then authorizes every request as that identity, so a kubeconfig
// written for a narrower identity is held to its rights.
struct Impersonation {
  std::string user;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;
  bool empty() const { return user.empty() && uid.empty() && groups.empty() && extra.empty(); }
};

struct RestConfig {
  // "https://host:port", no trailing slash; may carry a path prefix.
  std::string host;

  // TLS. ca_data is PEM; empty means the system's trust store.
  std::string ca_data;
  bool insecure_skip_tls_verify = false;
  // Name to verify the server certificate against (and send as SNI) instead
  // of the host of `host`.
  std::string tls_server_name;
  std::string client_cert_data;  // PEM
  std::string client_key_data;   // PEM

  // Authentication: a bearer token (token / token_file), else username and
  // password; a client certificate is sent whenever set. The exec plugin is
  // used only when none of these is given, as client-go does.
  std::string token;
  // Re-read now and then, so a rotated service-account token is picked up.
  // A kubeconfig that names both a token and a token file uses the token
  // alone (decided at load).
  std::string token_file;
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  Impersonation impersonate;

  // "http://proxy:3128" and the like. Empty: the usual environment variables
  // (https_proxy, no_proxy ...) decide.
  std::string proxy_url;

  // The whole User-Agent header; empty builds one from program name and
  // version: "<program_name>/<program_version> (linux/amd64) kubeclient".
  std::string user_agent;
  // Empty: the base name of the running executable.
  std::string program_name;
  std::string program_version = "v0.0.0";

  // Default namespace of the kubeconfig context (or the service account);
  // informational, requests name their namespace themselves.
  std::string namespace_;

  // Time bounds of every request, so that no peer can hang a run. Opening
  // the connection (TCP and TLS handshake) may take connect_timeout. Once
  // connected, a request fails when no byte moves for stall_timeout (a proxy
  // or load balancer that holds the connection open and never answers), and
  // in any case when the whole exchange takes longer than `timeout`. A
  // Request may ask for a shorter ceiling. Zero turns a bound off.
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds stall_timeout{45000};
  std::chrono::milliseconds timeout{120000};
  // Retries of 429 / 5xx answers that carry Retry-After, and of reset GETs.
  // A Retry-After longer than max_retry_after ends the retries with the
  // server's answer instead of sleeping that long.
  int max_retries = 10;
  std::chrono::seconds max_retry_after{60};
  // Largest answer body (after decompression) read into memory; a larger
  // answer fails its request instead of exhausting the process's memory.
  size_t max_response_bytes = size_t{512} << 20;

  // Where the configuration came from ("kubeconfig /x/y", "in-cluster"), for
  // messages.
  std::string source;

  // The User-Agent to send.
  std::string UserAgent() const;
};

// The machine's architecture under the name Kubernetes uses (amd64, arm64,
// ppc64le, ...), as the User-Agent names it.
std::string_view Architecture();

// The directory of the mounted service-account credentials.
inline constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

struct LoadOptions {
  // Where in-cluster credentials are read from. Tests point it elsewhere;
  // programs leave it alone.
  std::string service_account_dir = kServiceAccountDir;
  // Kubeconfig context to use instead of current-context; empty: current.
  std::string context;
};

// The standard lookup: the files of KUBECONFIG (":"-separated, merged), else
// the in-cluster service account (KUBERNETES_SERVICE_HOST/PORT), else
// $HOME/.kube/config.
base::Result<RestConfig> LoadRestConfig();
base::Result<RestConfig> LoadRestConfig(const LoadOptions& options);

// One kubeconfig file, its current context (or `context`).
base::Result<RestConfig> LoadKubeconfigFile(const std::string& path,
                                            const std::string& context = {});
// Several kubeconfig files merged (first file to set a value wins, named
// entries merged by name, first wins), missing files skipped.
base::Result<RestConfig> LoadKubeconfigFiles(const std::vector<std::string>& paths,
                                             const std::string& context = {});
// A kubeconfig given as text; `path` names it in messages and anchors
// relative file names.
base::Result<RestConfig> ParseKubeconfig(std::string_view text, const std::string& path,
                                         const std::string& context = {});

// The pod's service account: KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT, token and ca.crt under `dir`.
base::Result<RestConfig> InClusterConfig();
base::Result<RestConfig> InClusterConfigFrom(const std::string& dir);

// Standard (padded) base64 as kubeconfig "-data" fields use it; line ends are
// ignored, anything else that is not base64 is an error.
using base::DecodeBase64;
using base::EncodeBase64;

}  // namespace kube

#endif  // QUILLON_KUBE_CONFIG_H_
