// Access to the local control plane of a test run, for tests that talk to a
// real API server. CTest's controlplane fixture starts one control plane per
// run (tools/controlplane/controlplane start) and points
// QUILLON_CONTROLPLANE_DIR at its state directory.
#ifndef QUILLON_TESTING_CONTROLPLANE_H_
#define QUILLON_TESTING_CONTROLPLANE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace testing_support {

struct ControlPlane {
  std::string dir;          // state directory
  std::string server;       // https://127.0.0.1:PORT
  std::string kubeconfig;   // admin kubeconfig (token in system:masters)
  std::string ca_file;      // CA of the serving certificate
  std::string token;        // admin bearer token
  std::string client_cert;  // a client certificate in system:masters
  std::string client_key;
};

// The running control plane; fails the test (fatally) when there is none.
const ControlPlane& GetControlPlane();

// A raw HTTP answer, for tests that check what the server holds without the
// library under test.
struct RawResponse {
  long status = 0;
  std::string body;
};
// One request with the admin token; `body` is sent as JSON when not empty.
RawResponse RawRequest(const std::string& method, const std::string& path,
                       const std::string& body = {},
                       const std::string& content_type = "application/json");
// The same request as `user`: the admin token impersonates it, as
// `kubectl --as` does.
RawResponse RawRequestAs(const std::string& user, const std::string& method,
                         const std::string& path, const std::string& body = {},
                         const std::string& content_type = "application/json");

// Polls the cluster until `pred` holds (a controller or the garbage
// collector reaching a state, discovery serving a new resource); gives up
// after `limit`. This waits for the server, never for our own timers.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// A resource definition (version v1) that keeps any content, with a status
// sub-resource.
nlohmann::json SimpleCRD(const std::string& group, const std::string& kind,
                         const std::string& plural, bool namespaced);

// Creates a resource definition (an existing one is fine) and waits until
// discovery serves its resource.
void InstallCRD(const nlohmann::json& crd);

// A fixture that gives each test a fresh namespace (deleted afterwards).
class ControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const ControlPlane& cp() const { return GetControlPlane(); }
  // The namespace of this test, "t-<test name>-<random>" cut to 63 chars.
  const std::string& ns() const { return namespace_; }

 private:
  std::string namespace_;
};

}  // namespace testing_support

#endif  // QUILLON_TESTING_CONTROLPLANE_H_
