// Whole-process cost of a run that ends at flag parsing (an unknown flag),
// against `kubectl version --client` measured the same way: wall time from
// spawn to exit and the child's peak resident memory, as medians over the
// iterations.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Spawns `argv` with stdin, stdout and stderr on /dev/null; returns false
// when it cannot be started.
bool RunOnce(std::vector<std::string> args, double& wall_ms, double& rss_kb) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  rss_kb = static_cast<double>(usage.ru_maxrss);
  return true;
}

void MeasureProcess(benchmark::State& state, std::vector<std::string> args) {
  std::vector<double> walls, rss;
  for (auto _ : state) {
    double wall = 0, kb = 0;
    if (!RunOnce(args, wall, kb)) {
      state.SkipWithError(("cannot start " + args[0]).c_str());
      return;
    }
    walls.push_back(wall);
    rss.push_back(kb);
  }
  state.counters["median_wall_ms"] = Median(walls);
  state.counters["median_peak_rss_kb"] = Median(rss);
}

void BM_WorkloadUnknownFlag(benchmark::State& state) {
  MeasureProcess(state, {QUILLON_WORKLOAD_BIN, "--no-such-flag"});
}
BENCHMARK(BM_WorkloadUnknownFlag)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_KubectlVersionClient(benchmark::State& state) {
  MeasureProcess(state, {"kubectl", "version", "--client"});
}
BENCHMARK(BM_KubectlVersionClient)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
