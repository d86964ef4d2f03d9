// The TLS module and its FIPS restrictions, against `openssl s_server` stubs
// on loopback that offer one key type, protocol version, suite or group
// each. The stubs run on OpenSSL's default provider (the FIPS settings of
// this process are not passed on), so they can offer what FIPS forbids.
//
// What is expected follows from how the run is configured, not from the
// module under test: in the FIPS test pass of tools/test.sh (OPENSSL_CONF
// naming a FIPS configuration, and QUILLON_EXPECT_FIPS=1) the non-FIPS
// offers are refused and the module must say it is in FIPS mode; without it
// every stub is reachable, which shows the refusals come from FIPS mode.
#include "kube/fips.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kube/http_transport.h"
#include "testing/expect_fips.h"

extern char** environ;

namespace kube {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// This process's environment without the OpenSSL settings, for tools that
// must run on the default provider.
std::vector<std::string> PlainEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("OPENSSL_CONF=") || v.starts_with("OPENSSL_MODULES=")) continue;
    env.emplace_back(v);
  }
  return env;
}

// Spawns argv with PlainEnv(); stdout to a pipe (returned in *out_fd when
// given, else /dev/null), stderr to /dev/null.
pid_t Spawn(std::vector<std::string> argv_s, int* out_fd) {
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = PlainEnv();
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (out_fd != nullptr && pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (out_fd != nullptr) {
    close(fds[1]);
    *out_fd = fds[0];
  }
  return rc == 0 ? pid : -1;
}

int RunTool(std::vector<std::string> argv) {
  const pid_t pid = Spawn(std::move(argv), nullptr);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `openssl s_server -www` on 127.0.0.1, port chosen by the kernel and read
// from its "ACCEPT" line; ended (and reaped) on destruction.
class TlsStub {
 public:
  TlsStub(const fs::path& cert, const fs::path& key, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                     "-www",    "-cert",    cert,      "-key",
                                     key,       "-naccept", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int fd = -1;
    pid_ = Spawn(argv, &fd);
    if (pid_ < 0) return;
    std::string seen;
    const std::regex accept_line("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::smatch m;
    while (!std::regex_search(seen, m, accept_line) &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (std::regex_search(seen, m, accept_line)) port_ = std::stoi(m[1]);
  }
  ~TlsStub() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FipsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "kubefips-XXXXXX").string();
    dir_ = new fs::path(::mkdtemp(tmpl.data()));
    // The control plane's key type (RSA 2048), a NIST curve, and Ed25519.
    for (const auto& [name, newkey] :
         {std::pair{"rsa", "rsa:2048"}, std::pair{"ec", "ec"}, std::pair{"ed25519", "ed25519"}}) {
      std::vector<std::string> argv = {"openssl", "req", "-x509", "-newkey", newkey};
      if (std::string(name) == "ec") {
        argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
      }
      const fs::path base = *dir_ / name;
      argv.insert(argv.end(), {"-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext",
                               "subjectAltName=IP:127.0.0.1", "-keyout", base.string() + ".key",
                               "-out", base.string() + ".crt"});
      ASSERT_EQ(RunTool(argv), 0) << name;
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  // GET / from a stub with key `key` and s_server options `extra`.
  base::Result<Response> Fetch(const std::string& key, const std::vector<std::string>& extra) {
    TlsStub stub(*dir_ / (key + ".crt"), *dir_ / (key + ".key"), extra);
    EXPECT_NE(stub.port(), 0) << "stub did not start";
    RestConfig cfg;
    cfg.host = "https://127.0.0.1:" + std::to_string(stub.port());
    cfg.ca_data = ReadAll(*dir_ / (key + ".crt"));
    auto t = NewHttpTransport(cfg);
    if (!t) return base::Fail(t.error());
    Request r;
    r.path = "/";
    r.accept = "*/*";
    return (*t)->Do(r);
  }

  static fs::path* dir_;
};
fs::path* FipsTest::dir_ = nullptr;

TEST_F(FipsTest, ServersOfferingOnlyNonFipsAlgorithmsAreRefusedInFipsMode) {
  const bool fips = testing_support::ExpectFips();
  ASSERT_EQ(ProbeTlsModule().Fips(), fips)
      << "the TLS module is not what this run is configured for";
  struct Case {
    std::string what;
    std::string key;
    std::vector<std::string> options;
    bool fips_allowed;
  } cases[] = {
      {"TLS 1.3, RSA", "rsa", {"-tls1_3"}, true},
      {"TLS 1.2, RSA", "rsa", {"-tls1_2"}, true},
      {"TLS 1.3, ECDSA P-256", "ec", {"-tls1_3"}, true},
      {"TLS 1.2, ECDSA P-256", "ec", {"-tls1_2"}, true},
      {"TLS 1.3, P-384 only", "rsa", {"-tls1_3", "-groups", "P-384"}, true},
      {"Ed25519 key", "ed25519", {}, false},
      {"TLS 1.3, ChaCha20-Poly1305 only",
       "rsa",
       {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
       false},
      {"TLS 1.2, ChaCha20-Poly1305 only",
       "rsa",
       {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
       false},
      {"TLS 1.3, X25519 only", "rsa", {"-tls1_3", "-groups", "X25519"}, false},
      {"TLS 1.2, X25519 only", "rsa", {"-tls1_2", "-groups", "X25519"}, false},
      {"TLS 1.1", "rsa", {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Fetch(c.key, c.options);
    if (!fips) {
      // TLS 1.1 stays refused by OpenSSL's own defaults, FIPS or not.
      if (c.what == "TLS 1.1") continue;
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->status, 200);
    } else if (c.fips_allowed) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->status, 200);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Message(), HasSubstr("Get \"https://127.0.0.1:"));
      EXPECT_THAT(r.error().Message(), HasSubstr("SSL"));
    }
  }
}

TEST(FipsModuleTest, RequireFipsNamesWhatIsMissing) {
  const std::string advice = "point OPENSSL_CONF at a configuration that activates the FIPS";
  auto module = [](std::string library, bool fips_mode, bool fips_provider,
                   std::string config_error = {}) {
    TlsModule m;
    m.library = std::move(library);
    m.fips_mode = fips_mode;
    m.fips_provider = fips_provider;
    m.config_error = std::move(config_error);
    return m;
  };
  struct Case {
    TlsModule module;
    std::string missing;  // empty: FIPS
  } cases[] = {
      {module("OpenSSL/3.0.19", true, true), ""},
      {module("GnuTLS/3.7.9", true, true), "libcurl's TLS library is GnuTLS/3.7.9, not OpenSSL"},
      {module("OpenSSL/3.0.19", false, false, "error:1234"),
       "the OpenSSL configuration could not be applied: error:1234"},
      {module("OpenSSL/3.0.19", true, false), "the OpenSSL FIPS provider is not available"},
      {module("OpenSSL/3.0.19", false, true),
       "OpenSSL is not in FIPS mode (default_properties lack fips=yes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    auto r = RequireFips(c.module);
    EXPECT_EQ(c.module.Fips(), c.missing.empty());
    if (c.missing.empty()) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(),
                HasSubstr("TLS must come from a FIPS 140 provider, but " + c.missing + "; "));
    EXPECT_THAT(r.error().Message(), HasSubstr(advice));
  }
}

// The probe agrees with what OpenSSL hands out: in FIPS mode nothing
// outside the FIPS set can be fetched, whoever asks, and random numbers
// come from the FIPS provider's DRBG.
TEST(FipsModuleTest, ProbeAgreesWithWhatOpenSslFetches) {
  const TlsModule module = ProbeTlsModule();
  EXPECT_THAT(module.library, ::testing::StartsWith("OpenSSL/"));
  EXPECT_EQ(FipsTls(), module.Fips());
  EXPECT_TRUE(module.config_error.empty()) << module.config_error;
  const bool fips = testing_support::ExpectFips();
  EXPECT_EQ(module.Fips(), fips) << "the TLS module is not what this run is configured for";
  EXPECT_EQ(module.fips_provider_version.empty(), !module.fips_provider);

  struct Fetch {
    const char* name;
    bool is_cipher;
    bool in_fips;
  } fetches[] = {
      {"SHA256", false, true},     {"SHA384", false, true},     {"MD5", false, false},
      {"SHA1", false, true},  // HMAC and signatures only
      {"AES-128-GCM", true, true}, {"AES-256-GCM", true, true}, {"ChaCha20-Poly1305", true, false},
  };
  for (const Fetch& f : fetches) {
    SCOPED_TRACE(f.name);
    bool found;
    if (f.is_cipher) {
      EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, f.name, nullptr);
      found = c != nullptr;
      if (c != nullptr) {
        EXPECT_EQ(std::string(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(c))),
                  fips ? "fips" : "default");
      }
      EVP_CIPHER_free(c);
    } else {
      EVP_MD* md = EVP_MD_fetch(nullptr, f.name, nullptr);
      found = md != nullptr;
      if (md != nullptr) {
        EXPECT_EQ(std::string(OSSL_PROVIDER_get0_name(EVP_MD_get0_provider(md))),
                  fips ? "fips" : "default");
      }
      EVP_MD_free(md);
    }
    EXPECT_EQ(found, !fips || f.in_fips);
  }
  ERR_clear_error();

  unsigned char bytes[16];
  ASSERT_EQ(RAND_bytes(bytes, sizeof bytes), 1);
  EVP_RAND_CTX* primary = RAND_get0_primary(nullptr);
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(
      std::string(OSSL_PROVIDER_get0_name(EVP_RAND_get0_provider(EVP_RAND_CTX_get0_rand(primary)))),
      fips ? "fips" : "default");
}

}  // namespace
}  // namespace kube
