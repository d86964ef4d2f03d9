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

// Waits for the cluster (a controller, the garbage collector) to reach a
// state; gives up after `limit`.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// Installs a CustomResourceDefinition (once per process) and waits until
// discovery serves it.
inline void EnsureCRD(const std::string& plural, const std::string& kind, bool namespaced) {
  const std::string group = "test.quillon.dev";
  const std::string name = plural + "." + group;
  const std::string body =
      R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":")" +
      name + R"("},"spec":{"group":")" + group + R"(","scope":")" +
      (namespaced ? "Namespaced" : "Cluster") + R"(","names":{"plural":")" + plural +
      R"(","kind":")" + kind + R"(","singular":")" + plural.substr(0, plural.size() - 1) + R"("},
    "versions":[{"name":"v1","served":true,"storage":true,"subresources":{"status":{}},
      "schema":{"openAPIV3Schema":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}]}})";
  auto r = testing_support::RawRequest(
      "POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", body);
  ASSERT_TRUE(r.status == 201 || r.status == 409) << r.body;
  ASSERT_TRUE(Eventually([&] {
    auto list = Live("/apis/" + group + "/v1");
    if (!list.is_object()) return false;
    for (const auto& res : list.value("resources", nlohmann::json::array())) {
      if (res.value("name", "") == plural) return true;
    }
    return false;
  })) << "discovery never served "
      << name;
}

}  // namespace access_test

#endif  // QUILLON_TESTS_CLIENT_ACCESS_SUPPORT_H_
