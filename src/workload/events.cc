#include "workload/events.h"

#include "api/register.h"

namespace workload {
namespace {

// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string Cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

class clusterEventRecorder : public EventRecorder {
 public:
  clusterEventRecorder(kube::ObjectClient& client, base::Clock& clock, logging::Logger log,
                       std::string instance)
      : client_(client), clock_(clock), log_(std::move(log)), instance_(std::move(instance)) {}

  void Event(const api::Extension& extension, EventType type, std::string_view reason,
             std::string_view message) override {
    kube::Unstructured event = MakeEvent(extension, type, reason, message, instance_, clock_.Now());
    if (auto created = client_.Create(event); !created) {
      log_.WithFields({{"extension", extension.GetName()}, {"reason", std::string(reason)}})
          .WithError(created.error())
          .Debug("failed to record event");
    }
  }

 private:
  kube::ObjectClient& client_;
  base::Clock& clock_;
  logging::Logger log_;
  std::string instance_;
};

}  // namespace

kube::Unstructured MakeEvent(const api::Extension& extension, EventType type,
                             std::string_view reason, std::string_view message,
                             std::string_view instance, base::Time now) {
  const std::string stamp = kube::FormatTime(now);
  kube::GroupVersionKind gvk = extension.GetGVK();
  if (gvk.kind.empty()) gvk = api::SchemeGroupVersion().WithKind("Extension");
  kube::Json involved = {{"apiVersion", gvk.ApiVersion()},
                         {"kind", gvk.kind},
                         {"namespace", extension.GetNamespace()},
                         {"name", extension.GetName()},
                         {"uid", extension.GetUID()}};
  if (!extension.GetResourceVersion().empty()) {
    involved["resourceVersion"] = extension.GetResourceVersion();
  }
  kube::Json j = {
      {"apiVersion", "v1"},
      {"kind", "Event"},
      {"metadata",
       {{"generateName", extension.GetName() + "."}, {"namespace", extension.GetNamespace()}}},
      {"involvedObject", std::move(involved)},
      {"type", type == EventType::kWarning ? "Warning" : "Normal"},
      {"reason", std::string(reason)},
      {"message", Cut(message, kEventMessageLimit)},
      {"source", {{"component", std::string(kEventComponent)}}},
      {"reportingComponent", std::string(kEventComponent)},
      {"firstTimestamp", stamp},
      {"lastTimestamp", stamp},
      {"count", 1}};
  if (!instance.empty()) j["reportingInstance"] = Cut(instance, 128);
  kube::Unstructured event;
  event.Object() = std::move(j);
  return event;
}

std::unique_ptr<EventRecorder> NewEventRecorder(kube::ObjectClient& client, base::Clock& clock,
                                                logging::Logger log, std::string instance) {
  return std::make_unique<clusterEventRecorder>(client, clock, std::move(log), std::move(instance));
}

}  // namespace workload
