// Shared pieces of the access-layer tests against the local control plane.
#ifndef QUILLON_TESTS_CLIENT_ACCESS_SUPPORT_H_
#define QUILLON_TESTS_CLIENT_ACCESS_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "client/dynamic_client.h"
#include "json/json.h"
#include "kube/config.h"
#include "kube/object.h"
#include "log/logger.h"
#include "testing/controlplane.h"

namespace access_test {

inline kube::RestConfig ControlPlaneConfig() {
  auto config = kube::LoadKubeconfigFile(testing_support::GetControlPlane().kubeconfig);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().Message());
  return config ? *config : kube::RestConfig{};
}

inline logging::Logger DiscardLogger() {
  static std::ostringstream sink;
  return logging::Logger(std::make_shared<logging::Output>(sink), logging::Level::kInfo,
                         std::make_shared<logging::JSONFormatter>());
}

inline kube::Unstructured Obj(std::string_view text) {
  auto parsed = json::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return kube::Unstructured(parsed ? *parsed : nlohmann::json::object());
}

// The server's copy, read past the library under test.
inline nlohmann::json Live(const std::string& path) {
  auto r = testing_support::RawRequest("GET", path);
  if (r.status != 200) return nullptr;
  auto parsed = json::Parse(r.body);
  return parsed ? *parsed : nlohmann::json();
}

using testing_support::Eventually;

// Installs a resource definition of the group test.quillon.dev (once per
// process) and waits until discovery serves it.
inline void EnsureCRD(const std::string& plural, const std::string& kind, bool namespaced) {
  testing_support::InstallCRD(
      testing_support::SimpleCRD("test.quillon.dev", kind, plural, namespaced));
}

}  // namespace access_test

#endif  // QUILLON_TESTS_CLIENT_ACCESS_SUPPORT_H_
