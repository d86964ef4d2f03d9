// Three-way apply: brings one live object to a desired configuration with a
// JSON merge patch computed from the configuration applied last time (kept
// on the object in the last-applied annotation), the desired one and the
// live one, so that fields other writers added survive. A patch refused as
// conflicting is recomputed against a fresh read a bounded number of times;
// one still refused (or refused as invalid) may fall back to deleting the
// object and creating it anew, restoring the old object when that fails.
//
// The fallback is for a configuration that changed in a way the server will
// not take as a change (a Deployment's selector, an immutable field). When
// the configuration is the one last applied, the difference the patch
// carries is what the server or another writer added (a member that
// admission put into a configured list, and that the server then refuses
// to change): deleting the object would only start the same story again.
// Such an object is kept as it is, and the refusal is handed back.
#ifndef QUILLON_CLIENT_APPLY_H_
#define QUILLON_CLIENT_APPLY_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "client/apply_annotations.h"
#include "kube/object.h"
#include "kube/resource_client.h"
#include "kube/rest_mapper.h"
#include "kube/transport.h"

namespace client {

// The schemaless resource client of a whole server: hands out the client
// of one REST resource, all over one transport.
class DynamicInterface {
 public:
  explicit DynamicInterface(std::shared_ptr<kube::Transport> transport)
      : transport_(std::move(transport)) {}
  kube::ResourceClient Resource(const kube::GroupVersionResource& gvr) const {
    return kube::ResourceClient(transport_, gvr);
  }
  const std::shared_ptr<kube::Transport>& transport() const { return transport_; }

 private:
  std::shared_ptr<kube::Transport> transport_;
};

// Reads, patches and creates objects of the one kind a Patcher serves.
class helper {
 public:
  virtual ~helper() = default;
  // `ns` and `modify` are part of the contract but implementations may take
  // the namespace from the object itself.
  virtual base::Result<kube::Unstructured> Create(std::string_view ns, bool modify,
                                                  const kube::RuntimeObject& obj,
                                                  const kube::CreateOptions* options) = 0;
  virtual base::Result<kube::Unstructured> Get(std::string_view ns, std::string_view name,
                                               bool export_) = 0;
  virtual base::Result<kube::Unstructured> Patch(std::string_view ns, std::string_view name,
                                                 std::string_view pt, std::string_view data,
                                                 const kube::PatchOptions* options) = 0;
};

inline constexpr int maxPatchRetry = 5;
inline constexpr std::chrono::seconds backOffPeriod{1};
inline constexpr int triesBeforeBackOff = 1;
// Interval of the poll for a deleted object to disappear.
inline constexpr std::chrono::seconds deleteWaitInterval{1};

// What a patch step yields. Unlike a Result, an object and an error can come
// together: a failed re-creation whose restore worked returns the restored
// object with the re-creation's error.
struct PatchOutcome {
  // The patch (or, from the fallback, the desired configuration).
  std::string patch;
  std::optional<kube::Unstructured> object;
  std::optional<base::Error> error;
  // The server refused the patch (conflict or invalid) of an object whose
  // configuration had not changed since it was last applied, and the
  // fallback would have deleted it: the object was kept, `object` is the
  // live copy read last, and this is the server's answer. Not an error.
  std::optional<base::Error> refused;
  // The fields left to other writers (Patcher::IgnoreFields) whose live
  // value the patch kept against the configured one, as JSON pointers.
  std::vector<std::string> kept;
  bool ok() const { return !error.has_value(); }
};

// Payload of the error the fallback returns when its time window ends: the
// deleted object did not disappear in time, or no time was left to create
// it again.
struct WaitTimeoutError : base::ErrorPayload {};
bool IsWaitTimeout(const base::Error& err);

struct Patcher {
  bool Force = false;
  bool Cascade = false;
  bool ServerDryRun = false;
  int64_t GracePeriod = -1;
  int Retries = 0;
  base::Duration Timeout{0};
  std::optional<std::string> ResourceVersion;
  kube::RESTMapping Mapping;
  helper* Helper = nullptr;
  const DynamicInterface* DynamicClient = nullptr;
  // Sleeps between retries and between the polls of the fallback; the
  // fallback's time limit is measured on it as well.
  base::Clock* BackOff = &base::RealClock();
  // JSON pointers of fields left to other writers (client/ignore_fields.h):
  // the patch never touches them.
  std::vector<std::string> IgnoreFields;
  // The field manager the server records for this client's writes. When
  // set, a patch that would store no change (client/write_decision.h) is
  // not sent, as an empty one is not; empty sends every non-empty patch.
  std::string FieldManager;

  // Applies `modified` (JSON text) to the live object `current`. `source`
  // names where the configuration came from, for messages.
  PatchOutcome Patch(const kube::Unstructured& current, std::string_view modified,
                     std::string_view source, std::string_view ns, std::string_view name);

  bool WouldChange(const kube::Unstructured& obj, std::string_view patch,
                   std::string_view original) const;
  PatchOutcome patchSimple(const kube::Unstructured& obj, std::string_view modified,
                           std::string_view source, std::string_view ns, std::string_view name);
  PatchOutcome deleteAndCreate(const kube::Unstructured& original, std::string_view modified,
                               std::string_view ns, std::string_view name);
};

// Whether `modified` (as Patch takes it: the configuration with its own
// last-applied annotation) differs from the configuration that `live`
// records as last applied. An object without a record, or with one that is
// not JSON, counts as changed.
bool configurationChanged(const kube::Unstructured& live, std::string_view modified);

// Deletes `name` with the fallback's options: Foreground propagation when
// `cascade`, else Orphan; a grace period when `gracePeriod` >= 0.
base::Result<void> runDelete(std::string_view ns, std::string_view name,
                             const kube::RESTMapping& mapping, const DynamicInterface& client,
                             bool cascade, int64_t gracePeriod, bool serverDryRun);

// Names the configuration's source in an error: a status error keeps its
// status with the message "error when <verb> "<source>": <message>"; any
// other error is wrapped with "failed for <verb> "<source>"".
base::Error addSourceToErr(std::string_view verb, std::string_view source, const base::Error& err);

// The patch with metadata.resourceVersion set to `rv`.
base::Result<std::string> addResourceVersion(std::string_view patch, std::string_view rv);

// Clears the metadata the server assigns to an object (uid,
// resourceVersion, generation, time stamps, managed fields, selfLink), so
// that a copy read from the cluster can be created anew. Everything else,
// status included, is kept.
void clearServerAssignedFields(kube::Unstructured& obj);

}  // namespace client

#endif  // QUILLON_CLIENT_APPLY_H_
