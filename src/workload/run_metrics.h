// What one run measured about itself, for the operator's monitoring: how
// long it and each of its stages took, whether it succeeded, what it did to
// objects, how many requests it sent, and where the extensions stand after
// it. The record is filled as the run goes and pushed at its end
// (workload/metrics_push.h); the run's own work never reads it.
//
// Thread safety: filled by the run's thread only (the object observer is
// called on the operator's thread, which is the run's).
#ifndef QUILLON_WORKLOAD_RUN_METRICS_H_
#define QUILLON_WORKLOAD_RUN_METRICS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/extension.h"
#include "base/clock.h"
#include "kube/transport.h"
#include "operations/object_report.h"

namespace workload {

// The stages of a run, in the order they run, as the label values of the
// per-stage duration.
inline constexpr char kStageSetUp[] = "setup";  // configuration, client, pull secret
inline constexpr char kStageJobs[] = "jobs";    // collecting the Jobs of earlier runs
inline constexpr char kStageExtensions[] = "extensions";
inline constexpr char kStageStatus[] = "status";

// Where the owned extensions stand, counted over one listing.
struct ExtensionCounts {
  // By status.state (StateReason: "Processed", "RolledBack", ...), by
  // health ("Healthy", "Unhealthy", "Unknown") and by the status of the
  // Ready condition ("True", "False", "Unknown"; an extension without the
  // condition counts as "Unknown"). Every value the program writes is
  // present, at 0 when no extension has it, so that a series never
  // disappears when the last extension leaves it.
  std::map<std::string, int64_t> by_state;
  std::map<std::string, int64_t> by_health;
  std::map<std::string, int64_t> by_ready;
  // With the Stalled condition True: they will not get on by themselves.
  int64_t stalled = 0;
  // Extensions whose rejected configuration is held back from being
  // deployed again (Ready False for RejectedVersionHeld).
  int64_t held = 0;
};

// The counts over the extensions that the program owns among `list`
// (workload::IsLifeCycleOwnerQuillon); the others are not counted.
ExtensionCounts CountExtensions(const api::ExtensionList& list);

// "Healthy", "Unhealthy", "Unknown"; a code outside the enumeration gives
// "Health<code>".
std::string HealthName(api::ExtensionHealth health);

// What the extension stage did to objects, from the operators' reports.
struct ObjectCounts {
  int64_t applied = 0;  // created, or three-way applied over the live object
  int64_t pruned = 0;   // deleted because the version no longer has them
  // Kept as they are because the server refused the patch of their
  // unchanged configuration.
  int64_t refused = 0;
  void Count(const operations::ObjectReport& report);
};

struct RunMetrics {
  bool succeeded = false;
  base::Duration duration{};
  // When the run ended (the time of the last success, when it succeeded).
  base::Time finished{};
  // Each stage the run reached, in run order, with its duration.
  std::vector<std::pair<std::string, base::Duration>> stages;
  ObjectCounts objects;
  // The requests the run sent to the API server (retries included, the
  // listing for the extension counts not).
  kube::TransportStats requests;
  // Absent when the run did not get as far as listing the extensions.
  std::optional<ExtensionCounts> extensions;
};

}  // namespace workload

#endif  // QUILLON_WORKLOAD_RUN_METRICS_H_
