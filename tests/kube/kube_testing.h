// Helpers of the client library's tests against the local control plane.
#ifndef QUILLON_TESTS_KUBE_KUBE_TESTING_H_
#define QUILLON_TESTS_KUBE_KUBE_TESTING_H_

#include <gtest/gtest.h>

#include <chrono>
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

using testing_support::InstallCRD;
using testing_support::SimpleCRD;

}  // namespace kube_testing

#endif  // QUILLON_TESTS_KUBE_KUBE_TESTING_H_
