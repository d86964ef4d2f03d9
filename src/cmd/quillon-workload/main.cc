// quillon-workload: one pass of work over the Extension resources of the
// pod's namespace, run by a cron job.
#include <string>
#include <vector>

#include "workload/run.h"

// A build-time choice, as validated cryptography is: 1 in builds configured
// with -DQUILLON_FIPS_ONLY=ON, which run only when TLS is FIPS 140.
#ifndef QUILLON_FIPS_ONLY
#define QUILLON_FIPS_ONLY 0
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  workload::RunOptions options;
  options.fips_only = QUILLON_FIPS_ONLY != 0;
  return workload::Run(args, options);
}
