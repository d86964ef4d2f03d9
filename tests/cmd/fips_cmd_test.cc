// The built program and its FIPS-only build, run as processes: the debug
// entry that names the TLS module, and the FIPS-only build's refusal to
// start (status 1, before any connection) unless TLS runs on OpenSSL's FIPS
// provider. Runs with FIPS settings are derived from this process's own:
// the FIPS test pass of tools/test.sh sets OPENSSL_CONF and OPENSSL_MODULES,
// and QUILLON_EXPECT_FIPS=1 to say that they are meant to give FIPS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "process.h"
#include "testing/cluster_objects.h"
#include "testing/controlplane.h"
#include "testing/expect_fips.h"
#include "testing/log_lines.h"

namespace {

namespace fs = std::filesystem;
using cmd_testing::Outcome;
using testing_support::ExpectFips;
using testing_support::LogEntries;

// The entries whose message says which module TLS runs on.
std::vector<nlohmann::json> TlsEntries(const std::string& out) {
  std::vector<nlohmann::json> found;
  for (const auto& e : LogEntries(out)) {
    const std::string msg = e.value("msg", "");
    if (msg == "TLS runs on a FIPS provider" || msg == "TLS does not run on a FIPS provider") {
      found.push_back(e);
    }
  }
  return found;
}

class FipsCmdTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    dir_ = fs::temp_directory_path() / ("quillon-fips-" + std::to_string(getpid()) + "-" + ns());
    fs::create_directories(dir_);
    // OpenSSL on its default provider alone: what a machine without a FIPS
    // configuration has.
    std::ofstream(dir_ / "plain.cnf") << "openssl_conf = init\n[init]\nproviders = prov\n"
                                         "[prov]\ndefault = dflt\n[dflt]\nactivate = 1\n";
    // A FIPS configuration whose provider is missing.
    std::ofstream(dir_ / "broken.cnf")
        << "config_diagnostics = 1\nopenssl_conf = init\n[init]\nproviders = prov\n"
           "alg_section = algs\n[prov]\nfips = fips_sect\n[fips_sect]\nactivate = 1\n"
           "module = "
        << (dir_ / "missing" / "fips.so").string() << "\n[algs]\ndefault_properties = fips=yes\n";
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ControlPlaneTest::TearDown();
  }

  std::string Kubeconfig(const std::string& server) {
    const fs::path path = dir_ / "kubeconfig";
    std::ofstream(path) << "apiVersion: v1\nkind: Config\nclusters:\n- name: local\n  cluster:\n"
                        << "    server: " << server << "\n"
                        << "    certificate-authority: " << cp().ca_file << "\n"
                        << "users:\n- name: u\n  user:\n    token: " << cp().token << "\n"
                        << "contexts:\n- name: c\n  context: {cluster: local, user: u}\n"
                        << "current-context: c\n";
    return path.string();
  }

  // `openssl_env`: extra OPENSSL_* entries; none passes this process's on.
  Outcome Run(const char* bin, const std::string& kubeconfig,
              std::vector<std::string> openssl_env = {}) {
    std::vector<std::string> env = {"HOME=" + dir_.string(), "TZ=UTC0", "KUBECONFIG=" + kubeconfig,
                                    "POD_NAMESPACE=" + ns()};
    env.insert(env.end(), openssl_env.begin(), openssl_env.end());
    return cmd_testing::RunProcess({bin, "--log-level=debug"}, env, dir_);
  }

  fs::path dir_;
};

TEST_F(FipsCmdTest, FipsOnlyBuildRefusesToStartWithoutFipsBeforeAnyConnection) {
  // A server that would see any connection attempt: a listener nobody
  // accepts on.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string kubeconfig =
      Kubeconfig("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));

  struct Case {
    std::string what;
    std::vector<std::string> env;
    std::string cause;
  } cases[] = {
      {"no FIPS configuration",
       {"OPENSSL_CONF=" + (dir_ / "plain.cnf").string()},
       "the OpenSSL FIPS provider is not available"},
      {"FIPS configuration whose provider is missing",
       {"OPENSSL_CONF=" + (dir_ / "broken.cnf").string()},
       // OpenSSL 3.0 applies the rest of such a configuration and goes on.
       "the OpenSSL FIPS provider is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = Run(QUILLON_WORKLOAD_FIPS_ONLY_BIN, kubeconfig, c.env);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    const auto entries = LogEntries(o.out);
    ASSERT_FALSE(entries.empty());
    const auto& last = entries.back();
    EXPECT_EQ(last["level"], "error") << last;
    EXPECT_EQ(last["msg"], "refusing to start: this build runs only with FIPS 140 TLS") << last;
    const std::string error = last.value("error", "");
    EXPECT_NE(error.find("TLS must come from a FIPS 140 provider, but " + c.cause),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("OPENSSL_CONF"), std::string::npos) << error;
    EXPECT_EQ(TlsEntries(o.out).size(), 1u) << o.out;
  }
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a connection was made";
  close(listener);
}

TEST_F(FipsCmdTest, EveryBuildNamesItsTlsModuleOnceAndFipsOnlyRunsOnFips) {
  testing_support::InstallSystemCRDs();
  testing_support::CreateCronJob(ns(), "quillon-workload");
  const std::string kubeconfig = Kubeconfig(cp().server);
  const bool fips = ExpectFips();

  // Without FIPS: the plain build runs and says so.
  Outcome o =
      Run(QUILLON_WORKLOAD_BIN, kubeconfig, {"OPENSSL_CONF=" + (dir_ / "plain.cnf").string()});
  EXPECT_EQ(o.status, 0) << o.out;
  auto tls = TlsEntries(o.out);
  ASSERT_EQ(tls.size(), 1u) << o.out;
  EXPECT_EQ(tls[0]["msg"], "TLS does not run on a FIPS provider");
  EXPECT_EQ(tls[0]["level"], "debug");
  EXPECT_TRUE(tls[0].value("tlsLibrary", "").starts_with("OpenSSL/")) << tls[0];

  // With this process's settings, both builds; the FIPS-only one needs FIPS.
  for (const char* bin : {QUILLON_WORKLOAD_BIN, QUILLON_WORKLOAD_FIPS_ONLY_BIN}) {
    SCOPED_TRACE(bin);
    o = Run(bin, kubeconfig);
    const bool fips_only = std::string(bin) == QUILLON_WORKLOAD_FIPS_ONLY_BIN;
    EXPECT_EQ(o.status, fips || !fips_only ? 0 : 1) << o.out;
    tls = TlsEntries(o.out);
    ASSERT_EQ(tls.size(), 1u) << o.out;
    EXPECT_EQ(tls[0]["msg"],
              fips ? "TLS runs on a FIPS provider" : "TLS does not run on a FIPS provider");
    EXPECT_EQ(tls[0].contains("fipsProvider"), fips) << tls[0];
  }
}

}  // namespace
