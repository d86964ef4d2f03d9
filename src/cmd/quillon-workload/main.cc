// quillon-workload: one pass of work over the Extension resources of the
// pod's namespace, run by a cron job.
#include <string>
#include <vector>

#include "workload/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return workload::Run(args);
}
