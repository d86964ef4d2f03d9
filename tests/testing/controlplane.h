// Access to the local control plane of a test run, for tests that talk to a
// real API server. CTest's controlplane fixture starts one control plane per
// run (tools/controlplane/controlplane start) and points
// QUILLON_CONTROLPLANE_DIR at its state directory.
#ifndef QUILLON_TESTING_CONTROLPLANE_H_
#define QUILLON_TESTING_CONTROLPLANE_H_

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace testing_support {

struct ControlPlane {
  std::string dir;         // state directory
  std::string server;      // https://127.0.0.1:PORT
  std::string kubeconfig;  // admin kubeconfig (token in system:masters)
  std::string ca_file;     // CA of the serving certificate
  std::string token;       // admin bearer token
  std::string client_cert; // a client certificate in system:masters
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
