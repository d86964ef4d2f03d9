/*
 * Writes events about an object to the cluster and folds repeats into one stored object. The
 * recorder builds the event with MakeEvent, whose name is a hash of what it says, and tries to
 * create it. If the name is taken, it reads the stored event and either raises its count or, when
 * that one says something else, creates the new event under a generated name. Errors end in the
 * log and do not reach the caller.
 */
#include "workload/events.h"

#include <cstdio>

#include "api/register.h"
#include "json/json.h"
#include "kube/errors.h"

namespace workload {
namespace {

constexpr std::string_view TypeName(EventType type) {
  return type == EventType::kWarning ? "Warning" : "Normal";
}

// 64-bit FNV-1a over the parts, each followed by a zero byte so that
// ("ab", "c") and ("a", "bc") differ.
uint64_t Fnv1a(std::initializer_list<std::string_view> parts) {
  // The constants and the order of xor and multiply decide the names of events already stored.
  // Changing either would give a recurring event a new name, and its count would start again at 1.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (std::string_view part : parts) {
    // The bytes are read as unsigned so that one above 0x7F is not sign-extended into the upper
    // bits of h, which would make the hash depend on the platform.
    for (unsigned char c : part) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
    // Xor with zero changes nothing, so only the multiplication of that step is left.
    h *= 0x100000001b3ULL;  // the zero byte
  }
  return h;
}

// Whether the stored event `live` records what `want` records.
bool SameEvent(const kube::Json& live, const kube::Json& want) {
  // A stored event whose involvedObject is missing or not an object yields an empty uid instead of
  // an exception.
  const auto uid = [](const kube::Json& e) {
    const auto it = e.find("involvedObject");
    return it != e.end() && it->is_object() ? it->value("uid", "") : std::string();
  };
  return uid(live) == uid(want) && live.value("type", "") == want.value("type", "") &&
         live.value("reason", "") == want.value("reason", "") &&
         live.value("message", "") == want.value("message", "");
}

class clusterEventRecorder : public EventRecorder {
 public:
  clusterEventRecorder(kube::ObjectClient& client, base::Clock& clock, logging::Logger log,
                       std::string instance)
      : client_(client), clock_(clock), log_(std::move(log)), instance_(std::move(instance)) {}

  void Event(const kube::Object& object, EventType type, std::string_view reason,
             std::string_view message) override {
    kube::Unstructured event = MakeEvent(object, type, reason, message, instance_, clock_.Now());
    if (auto written = write(event); !written) refused(object, reason, written.error());
  }

 private:
  base::Result<void> write(kube::Unstructured& event) {
    // Copied before Create gets the object, so that count works from the values built here even if
    // Create changes its argument.
    const kube::Json want = event.Object();
    auto created = client_.Create(event);
    if (created || !kube::IsAlreadyExists(created.error())) return created;
    base::Result<void> counted = base::Ok();
    // Each attempt reads the event again and so patches under a fresh resourceVersion. Errors
    // other than a conflict return at once; a second conflict is handed back as the result.
    for (int attempt = 0; attempt < 2; ++attempt) {
      counted = count(want);
      if (counted || !kube::IsConflict(counted.error())) return counted;
    }
    return counted;
  }

  // The event of `want`'s name exists: one more of it.
  base::Result<void> count(const kube::Json& want) {
    kube::Unstructured live;
    live.SetGVK({"", "v1", "Event"});
    const kube::NamespacedName key{want["metadata"].value("namespace", ""),
                                   want["metadata"].value("name", "")};
    if (auto got = client_.Get(key, live); !got) return got;
    if (!SameEvent(live.Object(), want)) {
      // Another event under this name: this one under a generated name.
      kube::Unstructured fresh;
      fresh.Object() = want;
      fresh.Object()["metadata"].erase("name");
      // Keeps the name up to and including its last dot, which is the separator EventName adds, as
      // the hex digits hold none: "my.ext.0123456789abcdef" becomes "my.ext.".
      fresh.Object()["metadata"]["generateName"] = key.name.substr(0, key.name.rfind('.') + 1);
      return client_.Create(fresh);
    }
    // A stored event without a count stands for one occurrence, so the patch then writes 2.
    const int64_t count = live.Object().value("count", int64_t{1});
    // The resourceVersion makes the server refuse the patch if the event changed since the read,
    // so no increment is lost. firstTimestamp is left out and keeps the time of the first
    // occurrence.
    const kube::Json patch = {{"metadata", {{"resourceVersion", live.GetResourceVersion()}}},
                              {"count", count + 1},
                              {"lastTimestamp", want["lastTimestamp"]}};
    return client_.Patch(live, kube::PatchData::Merge(json::Marshal(patch)));
  }

  void refused(const kube::Object& object, std::string_view reason, const base::Error& err) {
    const logging::Logger entry =
        log_.WithFields({{"extension", object.GetName()}, {"reason", std::string(reason)}})
            .WithError(err);
    if (warned_) {
      entry.Debug("failed to record event");
      return;
    }
    // Not reset, so a recorder warns at most once in its lifetime.
    warned_ = true;
    entry.Warn("failed to record event");
  }

  kube::ObjectClient& client_;
  base::Clock& clock_;
  logging::Logger log_;
  std::string instance_;
  bool warned_ = false;
};

}  // namespace

std::string EventName(const kube::Object& extension, EventType type, std::string_view reason,
                      std::string_view message) {
  // Cut exactly as MakeEvent cuts the stored message. Messages that differ only beyond the limit
  // therefore share one name and also compare equal in SameEvent.
  const std::string cut = CutMessage(message, kEventMessageLimit);
  // Sixteen hex digits and the terminating null.
  char digits[17];
  std::snprintf(
      digits, sizeof digits, "%016llx",
      static_cast<unsigned long long>(Fnv1a({extension.GetUID(), TypeName(type), reason, cut})));
  // A name is a DNS subdomain of at most 253 characters.
  constexpr size_t kMaxName = 253 - 17;
  // The 17 characters kept free are the dot and the digits: a 240-character name is cut to 236,
  // and the result is 253 long. A dot or hyphen left at the cut is dropped, since a DNS label may
  // not end in one. Extensions whose cut names coincide still differ by the uid in the hash.
  std::string name = extension.GetName().substr(0, kMaxName);
  while (!name.empty() && (name.back() == '.' || name.back() == '-')) name.pop_back();
  return name + "." + digits;
}

kube::Unstructured MakeEvent(const kube::Object& extension, EventType type, std::string_view reason,
                             std::string_view message, std::string_view instance, base::Time now) {
  const std::string stamp = kube::FormatTime(now);
  kube::GroupVersionKind gvk = extension.GetGVK();
  if (gvk.kind.empty()) gvk = api::SchemeGroupVersion().WithKind("Extension");
  kube::Json involved = {{"apiVersion", gvk.ApiVersion()},
                         {"kind", gvk.kind},
                         {"namespace", extension.GetNamespace()},
                         {"name", extension.GetName()},
                         {"uid", extension.GetUID()}};
  // Left out when the object carries none, instead of being sent as an empty string.
  if (!extension.GetResourceVersion().empty()) {
    involved["resourceVersion"] = extension.GetResourceVersion();
  }
  kube::Json j = {{"apiVersion", "v1"},
                  {"kind", "Event"},
                  {"metadata",
                   {{"name", EventName(extension, type, reason, message)},
                    {"namespace", extension.GetNamespace()}}},
                  {"involvedObject", std::move(involved)},
                  {"type", std::string(TypeName(type))},
                  {"reason", std::string(reason)},
                  {"message", CutMessage(message, kEventMessageLimit)},
                  {"source", {{"component", std::string(kEventComponent)}}},
                  {"reportingComponent", std::string(kEventComponent)},
                  {"firstTimestamp", stamp},
                  {"lastTimestamp", stamp},
                  {"count", 1}};
  if (!instance.empty()) j["reportingInstance"] = CutMessage(instance, 128);
  kube::Unstructured event;
  event.Object() = std::move(j);
  return event;
}

std::unique_ptr<EventRecorder> NewEventRecorder(kube::ObjectClient& client, base::Clock& clock,
                                                logging::Logger log, std::string instance) {
  return std::make_unique<clusterEventRecorder>(client, clock, std::move(log), std::move(instance));
}

}  // namespace workload
