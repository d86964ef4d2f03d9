// Exec credential plugins: a program named in the kubeconfig prints an
// ExecCredential (token or client certificate, maybe an expiry) on its
// standard output. Credentials are kept until they expire or the server
// refuses them, then the plugin runs again.
#ifndef QUILLON_KUBE_EXEC_CREDENTIAL_H_
#define QUILLON_KUBE_EXEC_CREDENTIAL_H_

#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "kube/config.h"

namespace kube {

struct ExecCredential {
  std::string token;
  std::string client_cert_data;  // PEM
  std::string client_key_data;   // PEM
  std::optional<base::Time> expiry;
};

// Runs the plugin once (fork and exec, no shell, standard input from
// /dev/null, standard error inherited) and reads its answer. `cluster`
// feeds KUBERNETES_EXEC_INFO when the plugin asks for cluster information.
base::Result<ExecCredential> RunExecPlugin(const ExecConfig& exec, const RestConfig& cluster);

// Parses a plugin's standard output; `api_version` is the version asked for.
base::Result<ExecCredential> ParseExecCredential(std::string_view output,
                                                 std::string_view api_version);

// Parses an RFC 3339 time stamp ("2024-01-02T03:04:05Z", with an optional
// fraction and offset).
std::optional<base::Time> ParseRFC3339(std::string_view text);

// Caches the plugin's credential for a transport.
class ExecAuthenticator {
 public:
  ExecAuthenticator(ExecConfig exec, RestConfig cluster, base::Clock& clock)
      : exec_(std::move(exec)), cluster_(std::move(cluster)), clock_(clock) {}

  // The current credential, running the plugin when there is none or it has
  // expired.
  base::Result<ExecCredential> Get();
  // Forgets the credential `used` (the server answered 401 to it), so the
  // next Get runs the plugin again. A credential already replaced is kept.
  void Invalidate(const ExecCredential& used);

 private:
  std::mutex mu_;
  ExecConfig exec_;
  RestConfig cluster_;
  base::Clock& clock_;
  std::optional<ExecCredential> cached_;
};

}  // namespace kube

#endif  // QUILLON_KUBE_EXEC_CREDENTIAL_H_
