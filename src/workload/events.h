// Events on Extensions: what a run does to an extension, written as core/v1
// Events whose involved object is the Extension, so that `kubectl describe
// extension` shows them beside the status (the core/v1 API is the one
// kubectl describe reads on every Kubernetes version from 1.20 on).
//
// An event is a courtesy to the reader, never part of the work: a failure
// to write one is logged at debug level and changes nothing else. Each event
// is created anew under a name the server generates; repeats are not
// aggregated (that would need a read and a patch per event).
//
// Thread safety: a recorder is used by the run's one thread.
#ifndef QUILLON_WORKLOAD_EVENTS_H_
#define QUILLON_WORKLOAD_EVENTS_H_

#include <memory>
#include <string>
#include <string_view>

#include "api/extension.h"
#include "base/clock.h"
#include "kube/client.h"
#include "kube/object.h"
#include "log/logger.h"

namespace workload {

// The component named as the events' source and reporting controller.
inline constexpr std::string_view kEventComponent = "quillon-workload";
// The longest message an event carries; longer ones are cut there.
inline constexpr size_t kEventMessageLimit = 1024;

enum class EventType { kNormal, kWarning };

// Reasons of the events of the extension stage: a pass created or updated
// objects (one event with the counts), deleted objects the previous version
// had, or failed.
inline constexpr std::string_view kReasonApplied = "Applied";
inline constexpr std::string_view kReasonPruned = "Pruned";
inline constexpr std::string_view kReasonDeployFailed = "DeployFailed";
// The status stage: a step failed, or its status could not be written. A
// step that changes the state records the new state in CamelCase as its
// reason (StateReason); one that changes the health only, the health
// ("Healthy", "Unhealthy", "HealthUnknown").
inline constexpr std::string_view kReasonStatusFailed = "StatusFailed";

class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  // Records one event on `extension` (which must carry its uid). `reason` is
  // CamelCase; `message` must hold no secret.
  virtual void Event(const api::Extension& extension, EventType type, std::string_view reason,
                     std::string_view message) = 0;
};

// The core/v1 Event of one recording at `now`: generated name
// "<extension>.", involved object the extension (uid and resource version),
// source and reporting component kEventComponent, reporting instance
// `instance`, count 1, first and last time stamp `now` (no eventTime, which
// the server would make demand an action).
kube::Unstructured MakeEvent(const api::Extension& extension, EventType type,
                             std::string_view reason, std::string_view message,
                             std::string_view instance, base::Time now);

// A recorder that creates the events through `client` (any object client
// that creates schemaless objects as they are). `client`, `clock` must
// outlive it. `instance` names this run (the pod name, from HOSTNAME).
std::unique_ptr<EventRecorder> NewEventRecorder(kube::ObjectClient& client, base::Clock& clock,
                                                logging::Logger log, std::string instance);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_EVENTS_H_
