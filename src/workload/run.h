// The program's run: one pass of work, ending in the process exit status
// (0 success, 1 any failure of a set-up step or stage, 2 a command line that
// cannot be parsed).
#ifndef QUILLON_WORKLOAD_RUN_H_
#define QUILLON_WORKLOAD_RUN_H_

#include <cstddef>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kube/transport.h"
#include "log/logger.h"
#include "workload/extension_handler.h"

namespace workload {

// The client library's log component name, as it appears in our log lines.
inline constexpr char kKubeClientComponent[] = "kubeclient";

// Points the client library's log output at a line writer on `run_log`
// with the field "component" = "kubeclient" (one info entry per line) for as
// long as it lives, and back to the library's default afterwards, so no line
// is ever written through a writer that is gone.
class KubeLogRedirect {
 public:
  explicit KubeLogRedirect(const logging::Logger& run_log);
  ~KubeLogRedirect();
  KubeLogRedirect(const KubeLogRedirect&) = delete;
  KubeLogRedirect& operator=(const KubeLogRedirect&) = delete;

 private:
  std::shared_ptr<logging::LineWriter> writer_;
};

// The environment variable that bounds how many reads a run sends side by
// side (the live objects of one extension, the Deployments the status stage
// judges): a whole number from 1 (one request at a time) to
// kMaxConcurrentRequestsLimit. Unset: kube::kDefaultMaxConcurrentRequests.
inline constexpr char kMaxConcurrentRequestsEnv[] = "QUILLON_MAX_CONCURRENT_REQUESTS";
inline constexpr size_t kMaxConcurrentRequestsLimit = 256;
// The bound the variable's value (null when unset) sets; none for a value
// that is not a whole number in range (the run then warns and keeps the
// default).
std::optional<size_t> MaxConcurrentRequestsSetting(const char* value);

struct RunOptions {
  // Log lines, and the flag parser's repeat of its error message.
  std::ostream* out = &std::cout;
  // The flag parser's messages and usage listing.
  std::ostream* err = &std::cerr;
  // Builds the update operator of each extension; empty: the real one.
  UpdateOperatorFactory newOperator = nullptr;
  // Stands between the run's clients and its connection; empty: nothing
  // does. Tests count the requests of a whole run through it.
  std::function<std::shared_ptr<kube::Transport>(std::shared_ptr<kube::Transport>)> transport =
      nullptr;
  // Refuse to run unless TLS runs on a FIPS provider (kube/fips.h): set by
  // builds with QUILLON_FIPS_ONLY.
  bool fips_only = false;
};

// `args` are the command-line arguments after the program name. Returns the
// exit status instead of exiting, so that it can be tested in-process.
int Run(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace workload

#endif  // QUILLON_WORKLOAD_RUN_H_
