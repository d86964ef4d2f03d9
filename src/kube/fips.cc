/*
 * Finds out whether TLS runs on OpenSSL's FIPS provider, and narrows TLS contexts to a fixed set
 * of algorithms. ProbeTlsModule fills a TlsModule from libcurl and OpenSSL, TlsModule::Fips judges
 * it, and FipsTls remembers that verdict for the process. RequireFips turns the same fields into
 * an error for the operator, while RestrictTlsToFips works on a single SSL_CTX that curl hands it.
 */
#include "kube/fips.h"

#include <curl/curl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <mutex>
#include <string_view>

namespace kube {
namespace {

// OpenSSL's queued errors as one line, and the queue emptied.
std::string DrainErrors() {
  std::string text;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, which ends the
  // loop.
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown error" : text;
}

// Callback for OSSL_PROVIDER_do_all: returning 1 goes on to the next provider, 0 stops the walk.
// `out` must point to a std::string, which stays unchanged if the provider gives no version.
int FindFipsVersion(OSSL_PROVIDER* provider, void* out) {
  if (std::string_view(OSSL_PROVIDER_get0_name(provider)) != "fips") return 1;
  const char* version = nullptr;
  // The provider stores a pointer to its own text in `version`; the assignment below copies it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_ptr(OSSL_PROV_PARAM_VERSION, const_cast<char**>(&version), 0),
      OSSL_PARAM_construct_end()};
  if (OSSL_PROVIDER_get_params(provider, params) == 1 && version != nullptr) {
    *static_cast<std::string*>(out) = version;
  }
  return 0;
}

}  // namespace

bool TlsModule::Fips() const {
  return library.starts_with("OpenSSL/") && config_error.empty() && fips_mode && fips_provider;
}

TlsModule ProbeTlsModule() {
  // The flags start out false, so the early return below yields a module for which Fips() is
  // false.
  TlsModule module;
  if (const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
      info != nullptr && info->ssl_version != nullptr) {
    module.library = info->ssl_version;
  }
  // The configuration is applied once per process; libcurl's own
  // initialisation later finds it done and uses the same default context.
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
    module.config_error = DrainErrors();
    return module;
  }
  module.fips_mode = EVP_default_properties_is_fips_enabled(nullptr) == 1;
  module.fips_provider = OSSL_PROVIDER_available(nullptr, "fips") == 1;
  if (module.fips_provider)
    OSSL_PROVIDER_do_all(nullptr, FindFipsVersion, &module.fips_provider_version);
  // Failed queries may leave entries in this thread's queue, where later OpenSSL calls could
  // mistake them for their own.
  ERR_clear_error();
  return module;
}

bool FipsTls() {
  static std::once_flag once;
  static bool fips = false;
  // The verdict is fixed by the first call; a configuration changed later has no effect on it.
  std::call_once(once, [] { fips = ProbeTlsModule().Fips(); });
  return fips;
}

CURLcode RestrictTlsToFips(CURL* /*curl*/, void* ssl_ctx, void* /*userdata*/) {
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // Stops at the first setting OpenSSL refuses. The cipher list governs TLS 1.2 and the
  // ciphersuites TLS 1.3, so both are needed.
  const bool ok =
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
      SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384") == 1 &&
      SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384") == 1 &&
      SSL_CTX_set1_groups_list(ctx, "P-256:P-384:P-521") == 1 &&
      SSL_CTX_set1_sigalgs_list(ctx,
                                "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:"
                                "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
                                "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
                                "RSA+SHA256:RSA+SHA384:RSA+SHA512") == 1;
  return ok ? CURLE_OK : CURLE_SSL_CIPHER;
}

base::Result<void> RequireFips(const TlsModule& module) {
  if (module.Fips()) return {};
  std::string missing;
  // Tests the conditions of Fips() one by one and reports the first that fails. A configuration
  // error comes before the provider, because the probe then returned without looking for one. The
  // last branch can only mean that fips_mode is false.
  if (!module.library.starts_with("OpenSSL/")) {
    missing = "libcurl's TLS library is " +
              (module.library.empty() ? std::string("unknown") : module.library) + ", not OpenSSL";
  } else if (!module.config_error.empty()) {
    missing = "the OpenSSL configuration could not be applied: " + module.config_error;
  } else if (!module.fips_provider) {
    missing = "the OpenSSL FIPS provider is not available";
  } else {
    missing = "OpenSSL is not in FIPS mode (default_properties lack fips=yes)";
  }
  return base::Fail(
      "TLS must come from a FIPS 140 provider, but " + missing +
      "; point OPENSSL_CONF at a configuration that activates the FIPS provider with "
      "default_properties = fips=yes, and OPENSSL_MODULES at the directory of its fips.so");
}

}  // namespace kube
