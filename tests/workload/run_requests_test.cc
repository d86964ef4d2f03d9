// The requests of whole runs (workload::Run, in this process, against the
// local control plane), counted as they leave the run's clients: what a
// pass costs per extension and per object once nothing is left to do, and
// what the first pass writes for each extension's bookkeeping. Counts, never
// times.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_fixture.h"
#include "operations/operations_support.h"
#include "operations/ownership.h"
#include "testing/cluster_objects.h"
#include "workload/run.h"

namespace workload {
namespace {

using operations_test::CountingTransport;
using workload_testing::DeploymentYaml;
using workload_testing::MakeExtension;

constexpr int kExtensions = 3;

class RunRequestsTest : public workload_testing::ReconcileClusterTest {
 protected:
  void SetUp() override {
    ReconcileClusterTest::SetUp();
    env_.Set("KUBECONFIG", cp().kubeconfig);
    env_.Set("KUBERNETES_SERVICE_HOST", std::nullopt);
    env_.Set("QUILLON_RUN_DEADLINE", std::nullopt);
    env_.Set("QUILLON_ISOLATE_FAILURES", std::nullopt);
    testing_support::CreateCronJob(ns(), "quillon-workload");
  }

  // One whole run; its requests, in the order sent, as "METHOD path". The
  // run's exit status and log go to `status` and `log` when given; without
  // `status`, the run must end 0.
  std::vector<std::string> Run(int* status = nullptr, std::string* log = nullptr) {
    std::shared_ptr<CountingTransport> counted;
    std::ostringstream out;
    RunOptions options{.out = &out, .err = &out};
    options.transport = [&](std::shared_ptr<kube::Transport> wire) {
      counted = std::make_shared<CountingTransport>(std::move(wire));
      return counted;
    };
    const int ended = workload::Run({}, options);
    if (status != nullptr) {
      *status = ended;
    } else {
      EXPECT_EQ(ended, 0) << out.str();
    }
    if (log != nullptr) *log = out.str();
    return counted != nullptr ? counted->Requests() : std::vector<std::string>{};
  }

  // Each extension: a ConfigMap, a ServiceAccount and two Deployments with
  // no replicas (healthy once their controller has observed them).
  static std::string Objects(const std::string& name) {
    return "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: " + name +
           "}\ndata: {a: b}\n---\napiVersion: v1\nkind: ServiceAccount\nmetadata: {name: " + name +
           "}\n---\n" + DeploymentYaml(name + "-one") + "---\n" + DeploymentYaml(name + "-two");
  }
  static std::string Name(int i) { return "ext" + std::to_string(i); }

  std::string Path(const std::string& group_version, const std::string& resource,
                   const std::string& name = "", bool namespaced = true) const {
    std::string p = (group_version == "v1" ? "/api/" : "/apis/") + group_version;
    if (namespaced) p += "/namespaces/" + ns();
    p += "/" + resource;
    if (!name.empty()) p += "/" + name;
    return p;
  }
  std::string OwnerPath(const std::string& extension) const {
    return Path(api::SchemeGroupVersion().String(), "extensionresourceowners",
                *operations::ExtensionResourceOwnerName(ns(), extension), false);
  }
};

// How often each "METHOD path" (query left out) was sent.
std::map<std::string, int> Tally(const std::vector<std::string>& requests) {
  std::map<std::string, int> n;
  for (const std::string& r : requests) ++n[r.substr(0, r.find('?'))];
  return n;
}

// A pass with nothing to do reads each object once, reads no ownership record
// on its own (one list of each kind for the namespace) and no Deployment a
// second time for its health, and writes nothing: not even the Deployments,
// whose configured container lists differ from the live ones by the
// defaults the server filled in.
TEST_F(RunRequestsTest, AnUnchangedPassReadsEachObjectOnceAndWritesNothing) {
  for (int i = 0; i < kExtensions; ++i) Create(MakeExtension(ns(), Name(i), Objects(Name(i))));
  Run();  // creates everything; the statuses enter processing
  // Until every extension is processed: its Deployments observed healthy.
  for (int run = 0; run < 5; ++run) {
    bool processed = true;
    for (int i = 0; i < kExtensions; ++i) {
      processed = processed && Read(Name(i)).Status.State == api::EXTN_STATE_PROCESSED;
    }
    if (processed) break;
    ASSERT_TRUE(testing_support::Eventually([&] {
      for (int i = 0; i < kExtensions; ++i) {
        for (const char* d : {"-one", "-two"}) {
          const auto got =
              testing_support::RawRequest("GET", Path("apps/v1", "deployments", Name(i) + d));
          const auto j = nlohmann::json::parse(got.body, nullptr, false);
          if (!j.is_object() || j["status"].value("observedGeneration", 0) < 1) return false;
        }
      }
      return true;
    }));
    Run();
  }
  for (int i = 0; i < kExtensions; ++i) {
    ASSERT_EQ(Read(Name(i)).Status.State, api::EXTN_STATE_PROCESSED) << Name(i);
  }

  const std::vector<std::string> requests = Run();
  std::map<std::string, int> tally = Tally(requests);
  int object_reads = 0;
  for (int i = 0; i < kExtensions; ++i) {
    const std::string n = Name(i);
    SCOPED_TRACE(n);
    EXPECT_EQ(tally["GET " + OwnerPath(n)], 0);
    EXPECT_EQ(tally["GET " + Path(api::SchemeGroupVersion().String(), "extensionintegrations", n)],
              0);
    for (const std::string& p :
         {Path("v1", "configmaps", n), Path("v1", "serviceaccounts", n),
          Path("apps/v1", "deployments", n + "-one"), Path("apps/v1", "deployments", n + "-two")}) {
      EXPECT_EQ(tally["GET " + p], 1) << p;
      object_reads += tally["GET " + p];
    }
  }
  EXPECT_EQ(tally["GET " + Path(api::SchemeGroupVersion().String(), "extensions")], 2);
  EXPECT_EQ(tally["GET " +
                  Path(api::SchemeGroupVersion().String(), "extensionresourceowners", "", false)],
            1);
  EXPECT_EQ(tally["GET " + Path(api::SchemeGroupVersion().String(), "extensionintegrations")], 1);

  std::vector<std::string> writes;
  for (const std::string& r : requests) {
    if (!r.starts_with("GET ")) writes.push_back(r);
  }
  EXPECT_EQ(writes, std::vector<std::string>{});

  // Beyond one read per object, and the server's discovery, the pass's
  // requests do not grow with the extensions: the pull secret, the CronJob
  // and its Jobs, the two lists of Extensions and the lists of owner
  // records and integrations.
  std::vector<std::string> rest;
  for (const std::string& r : requests) {
    const std::string path = r.substr(r.find(' ') + 1);
    const bool discovery =
        path == "/api" || path == "/apis" || path == "/api/v1" ||
        (path.starts_with("/apis/") && std::count(path.begin(), path.end(), '/') == 3);
    if (!discovery) rest.push_back(r);
  }
  EXPECT_EQ(static_cast<int>(rest.size()) - object_reads, 7) << ::testing::PrintToString(rest);
}

// Reads are made side by side ahead of the writes. Here the second
// extension, another author's, names the ConfigMap that the first creates
// in the same run: the second must find the ConfigMap the first one's and
// leave it, not take a read made before the create for the truth and
// create it again.
TEST_F(RunRequestsTest, TheNextExtensionSeesWhatTheOneBeforeItWroteInTheSameRun) {
  auto objects = [](const std::string& by) {
    return "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: shared}\ndata: {by: " + by +
           "}\n---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: " + by +
           "-own}\ndata: {a: b}\n";
  };
  Create(MakeExtension(ns(), "first", objects("first")));
  Create(MakeExtension(ns(), "second", objects("second")));
  int status = 0;
  std::string log;
  const std::vector<std::string> requests = Run(&status, &log);
  EXPECT_NE(status, 0);
  EXPECT_NE(log.find("ConfigMap " + ns() +
                     "/shared is controlled by ExtensionResourceOwner " +
                     *operations::ExtensionResourceOwnerName(ns(), "first") +
                     ": not deployed by this extension, so it is not taken over"),
            std::string::npos)
      << log;
  // The first extension's two ConfigMaps; the second stops at "shared".
  EXPECT_EQ(Tally(requests)["POST " + Path("v1", "configmaps")], 2)
      << ::testing::PrintToString(requests);
  const auto shared = testing_support::RawRequest("GET", Path("v1", "configmaps", "shared"));
  EXPECT_EQ(nlohmann::json::parse(shared.body)["data"]["by"], "first");
}

}  // namespace
}  // namespace workload
