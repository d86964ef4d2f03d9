// A fixture for the reconciler tests against the local control plane: the
// system's resource definitions installed, its kinds registered, one client
// facade (whose pauses go to a fake clock) and POD_NAMESPACE pointing at the
// test's own namespace.
#ifndef QUILLON_TESTS_WORKLOAD_CLUSTER_FIXTURE_H_
#define QUILLON_TESTS_WORKLOAD_CLUSTER_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "api/extension_integration.h"
#include "api/register.h"
#include "base/clock.h"
#include "client/client.h"
#include "kube/config.h"
#include "kube/scheme.h"
#include "reconcile_support.h"
#include "testing/cluster_objects.h"
#include "testing/controlplane.h"
#include "testing/scoped_env.h"
#include "workload/apis.h"
#include "workload/extension_handler.h"
#include "workload/namespace.h"

namespace workload_testing {

class ReconcileClusterTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    testing_support::InstallSystemCRDs();
    auto& scheme = kube::DefaultScheme();
    if (!scheme.Recognizes(api::SchemeGroupVersion().WithKind("Extension"))) {
      ASSERT_TRUE(workload::AddToScheme(scheme).has_value());
      ASSERT_TRUE(api::integration::AddToScheme(scheme).has_value());
    }
    auto config = kube::LoadKubeconfigFile(cp().kubeconfig);
    ASSERT_TRUE(config.has_value());
    config_ = *config;
    client::K8SClientOptions options;
    options.clock = &clock_;
    auto made = client::NewK8SClient(&config_, log_.logger(), options);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    k8s_ = std::move(*made);
    env_.Set("POD_NAMESPACE", ns());
  }

  workload::ReconcileProvider Provider() {
    return workload::ReconcileProvider{
        .FieldLogger = log_.logger(),
        .Client = &k8s_->CachingClient(),
        .DynamicClient = &k8s_->DynamicClient(),
        .K8sClient = k8s_.get(),
        .Scheme = &kube::DefaultScheme(),
        .ImagePullCfg = nullptr,
    };
  }

  // Creates the extension and then writes its status (a created object's
  // status is dropped: it is a sub-resource).
  api::Extension Create(api::Extension e) {
    e.SetNamespace(ns());
    const api::ExtensionStatus status = e.Status;
    auto created = k8s_->CachingClient().Create(e);
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    if (status != api::ExtensionStatus{}) {
      e.Status = status;
      auto written = k8s_->CachingClient().Status()->Update(e);
      EXPECT_TRUE(written.has_value()) << written.error().Message();
    }
    return e;
  }
  api::Extension Read(const std::string& name) {
    api::Extension e;
    auto got = k8s_->CachingClient().Get({ns(), name}, e);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return e;
  }

  CapturedLog log_;
  base::FakeClock clock_;
  kube::RestConfig config_;
  std::unique_ptr<client::K8SClient> k8s_;
  testing_support::ScopedEnv env_;
  // The namespace comes from POD_NAMESPACE alone, in a pod too.
  workload::ScopedNamespaceFile no_namespace_file_{"/nonexistent/namespace"};
};

}  // namespace workload_testing

#endif  // QUILLON_TESTS_WORKLOAD_CLUSTER_FIXTURE_H_
