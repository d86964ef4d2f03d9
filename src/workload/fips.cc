/*
 * Probes the TLS library once, logs what was found, and answers whether the run may go on.
 */
#include "workload/fips.h"

#include "kube/fips.h"

namespace workload {

bool CheckTlsModule(const logging::Logger& log, bool fips_only) {
  const kube::TlsModule module = kube::ProbeTlsModule();
  logging::Logger entry = log.WithField("tlsLibrary", module.library);
  if (!module.fips_provider_version.empty()) {
    entry = entry.WithField("fipsProvider", module.fips_provider_version);
  }
  if (!module.config_error.empty())
    entry = entry.WithField("opensslConfigError", module.config_error);
  entry.Debug(module.Fips() ? "TLS runs on a FIPS provider"
                            : "TLS does not run on a FIPS provider");
  // Without fips_only the probe is informational: a module that is not FIPS leaves only the debug
  // entry, and the result is still true.
  if (!fips_only) return true;
  if (auto required = kube::RequireFips(module); !required) {
    log.WithError(required.error())
        .Error("refusing to start: this build runs only with FIPS 140 TLS");
    return false;
  }
  return true;
}

}  // namespace workload
