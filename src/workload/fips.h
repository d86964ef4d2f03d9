// The run's check of the module TLS runs on (see kube/fips.h).
#ifndef QUILLON_WORKLOAD_FIPS_H_
#define QUILLON_WORKLOAD_FIPS_H_

#include "log/logger.h"

namespace workload {

// Writes once, at debug level on `log`, whether TLS runs on a FIPS provider.
// With `fips_only` (builds with QUILLON_FIPS_ONLY), a module that is not
// FIPS is written as an error entry and the result is false: the run must
// then end with status 1, before any connection is made.
bool CheckTlsModule(const logging::Logger& log, bool fips_only);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_FIPS_H_
