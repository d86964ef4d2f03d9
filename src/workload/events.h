// Events on Extensions: what a run does to an extension, written as core/v1
// Events whose involved object is the Extension, so that `kubectl describe
// extension` shows them beside the status (and, for what concerns the run
// as a whole, on its CronJob) (the core/v1 API is the one
// kubectl describe reads on every Kubernetes version from 1.20 on).
//
// Events aggregate across runs as client-go's correlator aggregates them
// within one process: an event's name is derived from (extension uid, type,
// reason, message), so the same event of a later run (each run is a new
// pod) finds the object of the first and patches its count and
// lastTimestamp instead of adding one more object. A failure that lasts
// keeps one Event object per distinct message, however many runs see it.
//
// An event is a courtesy to the reader, never part of the work: a failure
// to write one changes nothing else. The first refused write of a recorder
// (of a run) is logged as a warning, later ones at debug level.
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
#include "workload/extension_conditions.h"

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
// kReasonDeployFailed (workload/extension_conditions.h) names a failed pass.
// The status stage: a step failed, or its status could not be written. A
// step that changes the state records the new state in CamelCase as its
// reason (StateReason); one that changes the health only, the health
// ("Healthy", "Unhealthy", "HealthUnknown").
inline constexpr std::string_view kReasonStatusFailed = "StatusFailed";

class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  // Records one event on `object` (an Extension, or the run's CronJob),
  // which must carry its uid. `reason` is CamelCase; `message` must hold no
  // secret.
  virtual void Event(const kube::Object& object, EventType type, std::string_view reason,
                     std::string_view message) = 0;
};

// The name of the Event object that records (type, reason, message) on the
// extension: "<extension name>.<16 hex digits>", the digits a 64-bit FNV-1a
// hash of the extension's uid, the type, the reason and the message (as
// cut), so that every run names the same event alike.
std::string EventName(const kube::Object& object, EventType type, std::string_view reason,
                      std::string_view message);

// The core/v1 Event of one recording at `now`: named by EventName,
// involved object the extension (uid and resource version), source and
// reporting component kEventComponent, reporting instance `instance`, count
// 1, first and last time stamp `now` (no eventTime, which the server would
// make demand an action). An object that names no kind is taken for an
// Extension.
kube::Unstructured MakeEvent(const kube::Object& object, EventType type, std::string_view reason,
                             std::string_view message, std::string_view instance, base::Time now);

// A recorder that writes the events through `client` (any object client
// that creates, reads and merge-patches schemaless objects as they are):
// create; when the name exists, read it and patch count + 1 and
// lastTimestamp, under the read resourceVersion (a conflict is tried once
// more). An object of that name that records something else (a hash
// collision) leaves the event to a name the server generates. `client`,
// `clock` must outlive it. `instance` names this run (the pod name, from
// HOSTNAME).
std::unique_ptr<EventRecorder> NewEventRecorder(kube::ObjectClient& client, base::Clock& clock,
                                                logging::Logger log, std::string instance);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_EVENTS_H_
