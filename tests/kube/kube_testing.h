// Helpers of the client library's tests against the local control plane.
#ifndef QUILLON_TESTS_KUBE_KUBE_TESTING_H_
#define QUILLON_TESTS_KUBE_KUBE_TESTING_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "kube/config.h"
#include "kube/http_transport.h"
#include "kube/transport.h"
#include "testing/controlplane.h"

namespace kube_testing {

inline std::shared_ptr<kube::Transport> AdminTransport() {
  auto config = kube::LoadKubeconfigFile(testing_support::GetControlPlane().kubeconfig);
  EXPECT_TRUE(config.has_value()) << config.error().Message();
  auto transport = kube::NewHttpTransport(*config);
  EXPECT_TRUE(transport.has_value()) << transport.error().Message();
  return std::shared_ptr<kube::Transport>(std::move(*transport));
}

// The minor version of the control plane's Kubernetes (20 for v1.20.2), from
// its /version: facts that change between versions (aggregated discovery,
// the served CronJob versions) are expected from it, so the suite stays
// right on a newer server.
inline int ServerMinorVersion() {
  const auto r = testing_support::RawRequest("GET", "/version");
  EXPECT_EQ(r.status, 200) << r.body;
  const auto v = nlohmann::json::parse(r.body, nullptr, false);
  auto minor = v.is_object() ? v.find("minor") : v.end();
  if (!v.is_object() || minor == v.end() || !minor->is_string()) {
    ADD_FAILURE() << "no minor version in /version: " << r.body;
    return 0;
  }
  return std::atoi(minor->get<std::string>().c_str());  // "28+" reads as 28
}

using testing_support::InstallCRD;
using testing_support::SimpleCRD;

}  // namespace kube_testing

#endif  // QUILLON_TESTS_KUBE_KUBE_TESTING_H_
