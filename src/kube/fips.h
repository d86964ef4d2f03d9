// Which cryptographic module the client's TLS runs on: libcurl's TLS library
// and, for OpenSSL 3, whether its default library context runs in FIPS mode
// on the FIPS provider.
//
// OpenSSL decides this from its configuration (OPENSSL_CONF, or the system's
// openssl.cnf): a configuration that activates the "fips" provider and sets
// `default_properties = fips=yes` makes every algorithm fetch, in TLS too,
// come from that provider; algorithms outside the FIPS set (ChaCha20,
// X25519, Ed25519, MD5, ...) then cannot be fetched at all, so a server that
// offers only those is refused at the handshake.
//
// Thread safety: call before starting threads that use OpenSSL; the probe
// initialises OpenSSL (loading its configuration) the way libcurl would.
#ifndef QUILLON_KUBE_FIPS_H_
#define QUILLON_KUBE_FIPS_H_

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace kube {

struct TlsModule {
  // libcurl's TLS library and version, for example "OpenSSL/3.0.19".
  std::string library;
  // OpenSSL's default library context asks for fips=yes by default.
  bool fips_mode = false;
  // A provider named "fips" is available in the default library context.
  bool fips_provider = false;
  // The FIPS provider's own version, when it is available.
  std::string fips_provider_version;
  // OpenSSL's configuration could not be applied (a provider that fails to
  // load or its self tests, a malformed file); empty when it could.
  std::string config_error;

  // TLS runs on a FIPS provider: libcurl uses OpenSSL, and OpenSSL is in
  // FIPS mode with the FIPS provider available.
  bool Fips() const;
};

// Loads OpenSSL's configuration (once per process, as libcurl would) and
// reports the module TLS will use.
TlsModule ProbeTlsModule();

// Whether TLS runs on a FIPS provider: ProbeTlsModule().Fips(), probed once
// per process.
bool FipsTls();

// A CURLOPT_SSL_CTX_FUNCTION that keeps a TLS context to what FIPS 140
// approves, as BoringSSL's FIPS policy does: TLS 1.2 and 1.3, AES-GCM
// suites with ECDHE, the NIST curves P-256, P-384 and P-521, and RSA or
// ECDSA signatures with SHA-2. The FIPS provider alone would still offer
// X25519 and Ed25519, which it implements but which are not approved for
// this use. Returns CURLE_OK, or CURLE_SSL_CIPHER when OpenSSL refuses a
// list. `curl` and `userdata` are unused.
CURLcode RestrictTlsToFips(CURL* curl, void* ssl_ctx, void* userdata);

// Nothing, when `module` is a FIPS module; else an error that says what is
// missing and what an operator must provide.
base::Result<void> RequireFips(const TlsModule& module);

}  // namespace kube

#endif  // QUILLON_KUBE_FIPS_H_
