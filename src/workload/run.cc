#include "workload/run.h"

#include <memory>

#include "kube/log.h"
#include "workload/config.h"

namespace workload {

KubeLogRedirect::KubeLogRedirect(const logging::Logger& run_log)
    : writer_(std::make_shared<logging::LineWriter>(
          run_log.WithField("component", kKubeClientComponent))) {
  kube::SetLogOutput([writer = writer_](std::string_view line) {
    std::string text(line);
    text += '\n';
    writer->Write(text);
  });
}

KubeLogRedirect::~KubeLogRedirect() {
  kube::SetLogOutput(nullptr);
  writer_->Close();
}

int Run(const std::vector<std::string>& args, const RunOptions& options) {
  std::ostream& out = options.out ? *options.out : std::cout;

  // 1. The configuration record and its one flag set. The parser reports
  // its own failures; it hands us its exit status instead of exiting.
  Config config;
  flags::FlagSet flag_set = config.Flags();
  flag_set.SetOutput(options.err);
  flag_set.SetStdout(&out);
  int parse_status = 0;
  flag_set.SetExitFunc([&parse_status](int status) { parse_status = status; });

  // 2. The run logger, from the settings before parsing: always the
  // default level and format, whatever the command line says.
  const logging::Logger run_log = config.Log.Logger(out);

  // 3. The client library's own log output becomes info entries.
  KubeLogRedirect kube_log(run_log);

  // 4. The command line. A parse failure or help request has been reported.
  if (!flag_set.Parse(args)) return parse_status != 0 ? parse_status : 2;

  // 5-9. Type registration, cluster connection, client facade and image
  // pull configuration are not wired in yet: without them no stage can run.

  // 10. The handlers' logger, from the settings as parsed.
  const logging::Logger handlers_log = config.Log.Logger(out);
  (void)handlers_log;

  run_log.Error("no cluster access: the cluster stages are not available in this build");
  return 1;
}

}  // namespace workload
