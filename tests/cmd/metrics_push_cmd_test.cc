// The built quillon-workload program pushing its metrics to a real
// Pushgateway (Debian's prometheus-pushgateway, started on loopback by the
// CTest fixture "pushgateway": tools/pushgateway/pushgateway) while it runs
// against the local control plane; what it pushed is read back from the
// Pushgateway's API. Every test has a namespace, and so groups, of its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "process.h"
#include "testing/cluster_objects.h"
#include "testing/controlplane.h"
#include "testing/http_stub.h"
#include "testing/log_lines.h"
#include "testing/system_keys.h"

namespace {

namespace fs = std::filesystem;
using cmd_testing::Outcome;
using nlohmann::json;
using testing_support::RawRequest;

// The address of the fixture's Pushgateway.
std::string PushgatewayAddress() {
  const char* dir = std::getenv("QUILLON_PUSHGATEWAY_DIR");
  if (dir == nullptr) {
    ADD_FAILURE() << "no Pushgateway: run through ctest, or set QUILLON_PUSHGATEWAY_DIR to the "
                     "directory of tools/pushgateway/pushgateway start";
    return "";
  }
  std::ifstream in(fs::path(dir) / "address");
  std::string address;
  std::getline(in, address);
  EXPECT_FALSE(address.empty()) << "no address in " << dir;
  return address;
}

class MetricsPushTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    testing_support::InstallSystemCRDs();
    address_ = PushgatewayAddress();
    ASSERT_FALSE(address_.empty());
    dir_ = fs::temp_directory_path() / ("quillon-metrics-" + std::to_string(getpid()) + "-" + ns());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ControlPlaneTest::TearDown();
  }

  // One run as the cron job runs it, pushing to `push_url`.
  Outcome Run(const std::string& push_url, const std::string& kubeconfig = "") {
    return cmd_testing::RunProcess(
        {QUILLON_WORKLOAD_BIN, "--metrics-push-url=" + push_url},
        {"HOME=" + dir_.string(), "TZ=UTC0",
         "KUBECONFIG=" + (kubeconfig.empty() ? cp().kubeconfig : kubeconfig),
         "POD_NAMESPACE=" + ns()},
        dir_);
  }

  void CreateExtension(const std::string& name, const std::string& objects) {
    const json e = {
        {"apiVersion", testing_support::kGroupVersion},
        {"kind", "Extension"},
        {"metadata", {{"name", name}}},
        {"spec",
         {{"name", name},
          {"version", "1.0.0"},
          {"objects", objects},
          {"deploymentStrategy", {{"type", "rolling"}, {"extensionLifecycleOwner", "quillon"}}}}}};
    const auto r = RawRequest(
        "POST", "/apis/" + testing_support::kGroupVersion + "/namespaces/" + ns() + "/extensions",
        e.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // The group of this test's namespace (with result=success: the last
  // success's), as the Pushgateway's API shows it; null when there is none.
  json Group(bool last_success) {
    httplib::Client client(address_);
    auto res = client.Get("/api/v1/metrics");
    EXPECT_TRUE(res && res->status == 200) << "the Pushgateway's API did not answer";
    if (!res) return nullptr;
    const json all = json::parse(res->body, nullptr, false);
    for (const json& g : all.value("data", json::array())) {
      const json labels = g.value("labels", json::object());
      if (labels.value("job", "") == "quillon-workload" && labels.value("namespace", "") == ns() &&
          labels.contains("result") == last_success) {
        return g;
      }
    }
    return nullptr;
  }

  // The value of the series of `family` in `group` whose labels include
  // `labels`; none when the family or series is missing.
  static std::optional<double> Value(const json& group, const std::string& family,
                                     const std::map<std::string, std::string>& labels = {}) {
    if (!group.is_object() || !group.contains(family)) return std::nullopt;
    for (const json& m : group[family].value("metrics", json::array())) {
      bool match = true;
      for (const auto& [k, v] : labels) match = match && m["labels"].value(k, "") == v;
      if (match) return std::stod(m.value("value", "nan"));
    }
    return std::nullopt;
  }
  // The sum of a family's series, and the values of one label.
  static std::pair<double, std::set<std::string>> Series(const json& group,
                                                         const std::string& family,
                                                         const std::string& label) {
    double sum = 0;
    std::set<std::string> values;
    if (!group.is_object() || !group.contains(family)) return {sum, values};
    for (const json& m : group[family].value("metrics", json::array())) {
      sum += std::stod(m.value("value", "0"));
      values.insert(m["labels"].value(label, ""));
    }
    return {sum, values};
  }

  // A kubeconfig for the control plane with a token it does not know: a
  // run with it fails in its set-up (discovery is refused).
  std::string BadKubeconfig() {
    const fs::path path = dir_ / "bad-kubeconfig";
    std::ofstream(path) << "apiVersion: v1\nkind: Config\nclusters:\n- name: local\n  cluster:\n"
                        << "    server: " << cp().server << "\n"
                        << "    certificate-authority: " << cp().ca_file << "\n"
                        << "users:\n- name: nobody\n  user:\n    token: not-a-token\n"
                        << "contexts:\n- name: c\n  context: {cluster: local, user: nobody}\n"
                        << "current-context: c\n";
    return path.string();
  }

  std::string address_;
  fs::path dir_;
};

const char kTwoObjects[] =
    "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: one}\ndata: {a: b}\n---\n"
    "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: two}\n";

const char* const kStages[] = {"setup", "jobs", "extensions", "status"};

// A successful run pushes every family into its group and the time it
// ended into the last-success group.
TEST_F(MetricsPushTest, ASuccessfulRunPushesEveryFamily) {
  testing_support::CreateCronJob(ns(), "quillon-workload");
  ASSERT_NO_FATAL_FAILURE(CreateExtension("app", kTwoObjects));
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Outcome o = Run(address_);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out.find("failed to push"), std::string::npos) << o.out;

  const json run = Group(false);
  ASSERT_TRUE(run.is_object()) << "no group for namespace " << ns();
  EXPECT_TRUE(run.value("last_push_successful", false));
  EXPECT_EQ(Value(run, "quillon_workload_run_success"), 1);
  EXPECT_GT(Value(run, "quillon_workload_run_duration_seconds").value_or(0), 0);
  const double finished = Value(run, "quillon_workload_run_finished_timestamp_seconds").value_or(0);
  EXPECT_GE(finished, before - 1);
  for (const char* stage : kStages) {
    EXPECT_TRUE(Value(run, "quillon_workload_stage_duration_seconds", {{"stage", stage}})) << stage;
  }
  EXPECT_EQ(Value(run, "quillon_workload_objects", {{"action", "applied"}}), 2);
  EXPECT_EQ(Value(run, "quillon_workload_objects", {{"action", "pruned"}}), 0);
  EXPECT_EQ(Value(run, "quillon_workload_objects", {{"action", "refused"}}), 0);
  EXPECT_GT(Value(run, "quillon_workload_requests").value_or(0), 0);
  EXPECT_EQ(Value(run, "quillon_workload_request_retries"), 0);
  EXPECT_EQ(Value(run, "quillon_workload_build_info", {{"version", QUILLON_VERSION}}), 1);
  // The one extension counts once in each family, and every state is a
  // series of its own (0 where no extension is).
  const auto [states, state_labels] = Series(run, "quillon_workload_extensions_by_state", "state");
  EXPECT_EQ(states, 1);
  EXPECT_EQ(state_labels,
            (std::set<std::string>{"Unspecified", "RollingBack", "RolledBack", "Processing",
                                   "Processed", "Failed", "Pending", "OutOfSync"}));
  EXPECT_EQ(Series(run, "quillon_workload_extensions_by_health", "health").first, 1);
  EXPECT_EQ(Series(run, "quillon_workload_extensions_by_ready", "status").first, 1);
  EXPECT_TRUE(Value(run, "quillon_workload_extensions_stalled"));
  EXPECT_EQ(Value(run, "quillon_workload_extensions_held"), 0);

  const json last = Group(true);
  ASSERT_TRUE(last.is_object()) << "no last-success group";
  EXPECT_EQ(Value(last, "quillon_workload_last_success_timestamp_seconds"), finished);
  EXPECT_FALSE(Value(run, "quillon_workload_last_success_timestamp_seconds"));
}

// Failed runs push too: a stage failing (no CronJob to collect Jobs of)
// pushes every family with success 0; a run failing in its set-up pushes
// what it got to, and the extension counts of the earlier run are gone from
// the group (each push replaces it). The last success stays standing.
TEST_F(MetricsPushTest, FailedRunsPushAndLeaveTheLastSuccess) {
  const json cronjob = testing_support::CreateCronJob(ns(), "quillon-workload");
  ASSERT_NO_FATAL_FAILURE(CreateExtension("app", kTwoObjects));
  ASSERT_EQ(Run(address_).status, 0);
  const auto last_success = Value(Group(true), "quillon_workload_last_success_timestamp_seconds");
  ASSERT_TRUE(last_success);

  const std::string cronjobs = "/apis/" + cronjob["apiVersion"].get<std::string>() +
                               "/namespaces/" + ns() + "/cronjobs/quillon-workload";
  ASSERT_EQ(RawRequest("DELETE", cronjobs).status, 200);
  const Outcome stage_failed = Run(address_);
  ASSERT_EQ(stage_failed.status, 1) << stage_failed.out;
  json run = Group(false);
  EXPECT_EQ(Value(run, "quillon_workload_run_success"), 0);
  for (const char* stage : kStages) {
    EXPECT_TRUE(Value(run, "quillon_workload_stage_duration_seconds", {{"stage", stage}})) << stage;
  }
  EXPECT_EQ(Series(run, "quillon_workload_extensions_by_state", "state").first, 1);
  EXPECT_EQ(Value(Group(true), "quillon_workload_last_success_timestamp_seconds"), last_success);

  const Outcome setup_failed = Run(address_, BadKubeconfig());
  ASSERT_EQ(setup_failed.status, 1) << setup_failed.out;
  run = Group(false);
  EXPECT_EQ(Value(run, "quillon_workload_run_success"), 0);
  EXPECT_GT(Value(run, "quillon_workload_run_duration_seconds").value_or(0), 0);
  EXPECT_GT(Value(run, "quillon_workload_requests").value_or(0), 0);
  EXPECT_FALSE(run.contains("quillon_workload_stage_duration_seconds")) << run.dump();
  EXPECT_FALSE(run.contains("quillon_workload_extensions_by_state")) << run.dump();
  EXPECT_FALSE(run.contains("quillon_workload_extensions_held")) << run.dump();
  EXPECT_EQ(Value(Group(true), "quillon_workload_last_success_timestamp_seconds"), last_success);
}

// A push that fails is a warning of the run; its exit status stays the
// pass's, and a password in the address is never logged.
TEST_F(MetricsPushTest, APushThatFailsLeavesTheExitStatusAlone) {
  testing_support::HttpStub refusing;
  refusing.server().Put(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("disk full", "text/plain");
  });
  struct Case {
    std::string url;
    std::string error;  // a part of the warning's error
  };
  const Case cases[] = {
      {refusing.url(), "the Pushgateway answered 500: disk full"},
      {"ftp://" + address_.substr(7), "not an http:// or https:// address"},
      {"http://admin:s3cr3t@" + address_.substr(7), "user information is not accepted"},
  };
  testing_support::CreateCronJob(ns(), "quillon-workload");
  for (const Case& c : cases) {
    const Outcome o = Run(c.url);
    EXPECT_EQ(o.status, 0) << c.url << "\n" << o.out;
    bool warned = false;
    for (const json& e : testing_support::LogEntries(o.out)) {
      if (e.value("msg", "") != "failed to push the run's metrics") continue;
      warned = e.value("level", "") == "warning" &&
               e.value("error", "").find(c.error) != std::string::npos;
    }
    EXPECT_TRUE(warned) << c.url << "\n" << o.out;
    EXPECT_EQ(o.out.find("s3cr3t"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("s3cr3t"), std::string::npos) << o.err;
  }
  EXPECT_FALSE(Group(false).is_object()) << "a refused address was pushed to";
}

}  // namespace
