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

// Creates a resource definition (an existing one is fine) and waits until
// the server serves its resource: a poll of server state, bounded.
inline void InstallCRD(const nlohmann::json& crd) {
  const auto r = testing_support::RawRequest(
      "POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd.dump());
  ASSERT_TRUE(r.status == 201 || r.status == 409) << r.status << " " << r.body;
  const std::string group = crd["spec"]["group"];
  const std::string version = crd["spec"]["versions"][0]["name"];
  const std::string plural = crd["spec"]["names"]["plural"];
  for (int i = 0; i < 300; ++i) {
    const auto d = testing_support::RawRequest("GET", "/apis/" + group + "/" + version);
    if (d.status == 200 && d.body.find("\"" + plural + "\"") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  FAIL() << "resource " << plural << "." << group << " never served";
}

// A namespaced (or cluster-wide) resource definition that keeps any spec
// and status, with a status sub-resource.
inline nlohmann::json SimpleCRD(const std::string& group, const std::string& kind,
                                const std::string& plural, bool namespaced) {
  std::string singular;
  for (char c : kind) singular += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const nlohmann::json open = {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", plural + "." + group}}},
          {"spec",
           {{"group", group},
            {"scope", namespaced ? "Namespaced" : "Cluster"},
            {"names", {{"plural", plural}, {"singular", singular}, {"kind", kind}}},
            {"versions",
             {{{"name", "v1"},
               {"served", true},
               {"storage", true},
               {"subresources", {{"status", nlohmann::json::object()}}},
               {"schema",
                {{"openAPIV3Schema",
                  {{"type", "object"},
                   {"properties", {{"spec", open}, {"status", open}}}}}}}}}}}}};
}

}  // namespace kube_testing

#endif  // QUILLON_TESTS_KUBE_KUBE_TESTING_H_
