/*
 * Brings a live object to a desired configuration in up to three stages, driven by Patcher::Patch.
 * patchSimple makes one attempt: it computes a merge patch, skips it when nothing would change,
 * and sends it otherwise. Patch repeats that on conflicts with a fresh read, and with Force set
 * either keeps the object and reports the refusal or calls deleteAndCreate. The stages report
 * through PatchOutcome, and sleeps and the fallback's deadline both run on the BackOff clock.
 */
#include "client/apply.h"

#include <algorithm>
#include <memory>

#include "base/duration.h"
#include "base/quote.h"
#include "client/ignore_fields.h"
#include "client/write_decision.h"
#include "json/json.h"
#include "json/merge_patch.h"
#include "json/redact.h"
#include "kube/errors.h"

namespace client {
namespace {

using Json = nlohmann::json;

PatchOutcome Failed(base::Error err) {
  PatchOutcome out;
  out.error = std::move(err);
  return out;
}

// The object as quoted in messages: a Secret's values stay out.
std::string ObjectText(const kube::Unstructured& obj) {
  return json::MarshalForMessage(obj.Object(), json::IsSecret(obj.Object()));
}

// These are the refusals that deleting and creating anew may get past; after other errors the
// object is left in place.
bool ShouldFallBack(const base::Error& err) {
  return kube::IsConflict(err) || kube::IsInvalid(err);
}

}  // namespace

bool IsWaitTimeout(const base::Error& err) { return err.As<WaitTimeoutError>() != nullptr; }

namespace {

// A configuration as compared: without a last-applied record of its own
// and without an empty annotation map (which the encoding keeps or not,
// depending on who wrote it).
void normalizeConfiguration(Json& config) {
  if (!config.is_object()) return;
  auto meta = config.find("metadata");
  if (meta == config.end() || !meta->is_object()) return;
  auto annotations = meta->find("annotations");
  if (annotations == meta->end() || !annotations->is_object()) return;
  // `modified` carries its own last-applied annotation, so without this step it would differ from
  // a record that has none.
  annotations->erase(std::string(kLastAppliedConfigAnnotation));
  if (annotations->empty()) meta->erase(annotations);
}

}  // namespace

bool configurationChanged(const kube::Unstructured& live, std::string_view modified) {
  auto original = GetOriginalConfiguration(live);
  // No readable record means there is no proof that the configuration is unchanged, so the answer
  // is true, which lets a forced Patch go on to re-create the object.
  if (!original || !*original || (*original)->empty()) return true;
  auto recorded = json::Parse(**original);
  auto desired = json::Parse(modified);
  if (!recorded || !desired) return true;
  normalizeConfiguration(*recorded);
  normalizeConfiguration(*desired);
  // Parsed values are compared, not text, so key order and white space make no difference.
  return *recorded != *desired;
}

base::Error addSourceToErr(std::string_view verb, std::string_view source, const base::Error& err) {
  if (source.empty()) return err;
  // Payload looks at this error alone: a status further down the chain takes the Wrap path below,
  // where it stays reachable through As.
  if (const auto* status = err.Payload<kube::StatusError>()) {
    // The payload is shared and const, so the message is changed on a copy. The error built from
    // it carries this payload but no cause.
    auto copy = std::make_shared<kube::StatusError>(*status);
    copy->message =
        "error when " + std::string(verb) + " " + base::GoQuote(source) + ": " + err.Message();
    // The status body holds the message too; both are kept the same.
    if (copy->status.is_object()) copy->status["message"] = copy->message;
    std::string text = copy->message;
    return base::Error(std::move(text), std::shared_ptr<const base::ErrorPayload>(copy));
  }
  return base::Wrap(err, "failed for " + std::string(verb) + " " + base::GoQuote(source));
}

base::Result<std::string> addResourceVersion(std::string_view patch, std::string_view rv) {
  auto parsed = json::Parse(patch);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail("patch is not a JSON object");
  // operator[] adds a null member when metadata is missing, and the next line makes it an object:
  // {"spec":{}} with version 7 becomes {"metadata":{"resourceVersion":"7"},"spec":{}}. An explicit
  // null is replaced as well.
  Json& meta = (*parsed)["metadata"];
  if (meta.is_null()) meta = Json::object();
  if (!meta.is_object()) return base::Fail("metadata of the patch is not a JSON object");
  meta["resourceVersion"] = std::string(rv);
  return json::Marshal(*parsed);
}

void clearServerAssignedFields(kube::Unstructured& obj) {
  Json& root = obj.Object();
  auto meta = root.find("metadata");
  if (meta == root.end() || !meta->is_object()) return;
  for (const char* key :
       {"resourceVersion", "uid", "creationTimestamp", "deletionTimestamp",
        "deletionGracePeriodSeconds", "generation", "managedFields", "selfLink"}) {
    meta->erase(key);
  }
}

base::Result<void> runDelete(std::string_view ns, std::string_view name,
                             const kube::RESTMapping& mapping, const DynamicInterface& client,
                             bool cascade, int64_t gracePeriod, bool serverDryRun) {
  kube::DeleteOptions options;
  // A negative period leaves the option unset; 0 is a real value and is sent.
  if (gracePeriod >= 0) options.grace_period_seconds = gracePeriod;
  options.dry_run = serverDryRun;
  // With foreground propagation the object stays readable until its blocking dependents are gone,
  // which lengthens the wait in deleteAndCreate; orphaning leaves the dependents in place.
  options.propagation_policy =
      std::string(cascade ? kube::kPropagationForeground : kube::kPropagationOrphan);
  // A cluster-scoped object is deleted cluster-wide even when its manifest
  // names a namespace; the other requests of an apply do the same.
  const std::string scoped_ns = mapping.Namespaced() ? std::string(ns) : std::string();
  return client.Resource(mapping.resource).Namespace(scoped_ns).Delete(name, options);
}

// Decides whether a non-empty patch is worth sending. Whatever prevents a decision (no field
// manager, or a patch or record that does not parse) gives true, so doubt costs a request and not
// a lost change. A missing record is passed on as null.
bool Patcher::WouldChange(const kube::Unstructured& obj, std::string_view patch,
                          std::string_view original) const {
  if (FieldManager.empty()) return true;
  auto parsed = json::Parse(patch);
  if (!parsed) return true;
  Json applied(nullptr);
  if (!original.empty()) {
    auto recorded = json::Parse(original);
    if (!recorded) return true;
    applied = std::move(*recorded);
  }
  return PatchChangesStoredObject(obj.Object(), *parsed, applied, FieldManager);
}

// One attempt, without retry: read the record from `obj`, mask the ignored fields, compute the
// patch, then send it or return `obj` itself when there is nothing to store. Patch may call it
// several times, so each call starts again from the `modified` it is given.
PatchOutcome Patcher::patchSimple(const kube::Unstructured& obj, std::string_view modified,
                                  std::string_view source, std::string_view ns,
                                  std::string_view name) {
  // The schemaless encoder cannot fail on a parsed value; the encoding is
  // the current configuration.
  const std::string current = json::Encode(obj.Object());

  auto original = GetOriginalConfiguration(obj);
  if (!original) {
    return Failed(addSourceToErr("retrieving original configuration from: " + ObjectText(obj),
                                 source, original.error()));
  }
  std::string original_text = original->value_or(std::string());

  PatchOutcome out;
  // Fields left to other writers take their live value on both sides, so
  // that the patch neither sets nor removes them. Configurations that are
  // not JSON are left to the patch computation, which names them.
  std::string masked_modified;
  if (!IgnoreFields.empty()) {
    auto desired = json::Parse(modified);
    auto recorded =
        original_text.empty() ? base::Result<Json>(Json(nullptr)) : json::Parse(original_text);
    if (desired && recorded) {
      out.kept = KeepLiveFields(IgnoreFields, obj.Object(), *desired, *recorded);
      masked_modified = json::Encode(*desired);
      // `modified` is a view, so the string behind it is declared outside this block to live until
      // the patch and the messages are done.
      modified = masked_modified;
      // A null here stands for "no record"; original_text then stays empty rather than becoming
      // the text "null".
      if (!recorded->is_null()) original_text = json::Encode(*recorded);
    }
  }

  // A merge patch must not turn the object into another one, so a change to any of these three
  // keys fails the computation before a request is made.
  const std::vector<json::PreconditionFunc> preconditions = {
      json::RequireKeyUnchanged("apiVersion"), json::RequireKeyUnchanged("kind"),
      json::RequireMetadataKeyUnchanged("name")};
  auto patch = json::CreateThreeWayJSONMergePatch(original_text, modified, current, preconditions);
  if (!patch) {
    if (json::IsPreconditionFailed(patch.error())) {
      return Failed(addSourceToErr("at least one of apiVersion, kind and name was changed", source,
                                   patch.error()));
    }
    // If either side is a Secret, all three texts are treated as secret, since each may hold its
    // values.
    const bool secret = json::IsSecret(obj.Object()) || json::IsSecretText(modified);
    return Failed(addSourceToErr(
        "creating patch with original: " + json::TextForMessage(original_text, secret) +
            ", modified: " + json::TextForMessage(modified, secret) +
            ", current: " + json::TextForMessage(current, secret),
        source, patch.error()));
  }

  out.patch = std::move(*patch);
  // This check has to come before the resourceVersion is added, because a patch with a version in
  // it is no longer "{}". The object as read counts as the result.
  if (out.patch == "{}" || !WouldChange(obj, out.patch, original_text)) {
    out.object = obj;
    return out;
  }
  // With a version in the patch the server answers with a conflict if the object has moved on
  // since that version.
  if (ResourceVersion) {
    auto with_rv = addResourceVersion(out.patch, *ResourceVersion);
    if (!with_rv) {
      return Failed(addSourceToErr("insert resourceVersion in patch", source, with_rv.error()));
    }
    out.patch = std::move(*with_rv);
  }
  kube::PatchOptions options;
  options.dry_run = ServerDryRun;
  auto patched = Helper->Patch(ns, name, kube::kMergePatchType, out.patch, &options);
  if (patched) {
    out.object = std::move(*patched);
  } else {
    out.error = patched.error();
  }
  return out;
}

PatchOutcome Patcher::Patch(const kube::Unstructured& current, std::string_view modified,
                            std::string_view source, std::string_view ns, std::string_view name) {
  PatchOutcome out = patchSimple(current, modified, source, ns, name);
  // The default is stored in the member, so it also holds for later calls on this Patcher.
  if (Retries == 0) Retries = maxPatchRetry;

  // The live object read last: the fallback restores it when re-creation
  // fails.
  std::optional<kube::Unstructured> reread;
  // Only conflicts are retried; an invalid patch would be refused again. With the default of 5
  // there are at most six attempts, and sleeps come before retries 2 to 5, four seconds in all.
  for (int i = 1; i <= Retries && !out.ok() && kube::IsConflict(*out.error); ++i) {
    if (i > triesBeforeBackOff) BackOff->Sleep(backOffPeriod);
    auto live = Helper->Get(ns, name, false);
    // A failed read ends the call at once, even with Force: without a current copy there is
    // nothing to restore from.
    if (!live) return Failed(live.error());
    reread = std::move(*live);
    out = patchSimple(*reread, modified, source, ns, name);
  }

  if (!out.ok() && ShouldFallBack(*out.error) && Force) {
    const kube::Unstructured& last = reread ? *reread : current;
    // Moving the error into `refused` makes ok() true, so callers must look at `refused` to learn
    // that the patch was not applied.
    if (!configurationChanged(last, modified)) {
      out.refused = std::move(out.error);
      out.error.reset();
      out.object = last;
      return out;
    }
    return deleteAndCreate(last, modified, ns, name);
  }
  return out;
}

// Deletes the object, polls until it is gone, then creates `modified`, or puts `original` back if
// that create fails. Helper, DynamicClient and BackOff must be set. On every path `patch` holds
// the desired configuration, not a merge patch.
PatchOutcome Patcher::deleteAndCreate(const kube::Unstructured& original, std::string_view modified,
                                      std::string_view ns, std::string_view name) {
  PatchOutcome out;
  out.patch = std::string(modified);
  if (auto deleted =
          runDelete(ns, name, Mapping, *DynamicClient, Cascade, GracePeriod, ServerDryRun);
      !deleted) {
    out.error = deleted.error();
    return out;
  }

  // One window for the wait and both creates, independent of the caller.
  const base::Time deadline =
      BackOff->Now() + std::chrono::duration_cast<base::Time::duration>(Timeout);
  bool gone = false;
  while (true) {
    auto live = Helper->Get(ns, name, false);
    if (!live) {
      // Not-found is the answer waited for; any other read error ends the fallback.
      if (!kube::IsNotFound(live.error())) {
        out.error = live.error();
        return out;
      }
      gone = true;
      break;
    }
    const base::Time now = BackOff->Now();
    // The deadline is tested after the read, so even a zero Timeout gets one look. The sleep is
    // cut to the time left: with 2.5 seconds and instant reads, polls fall at 0, 1, 2 and 2.5.
    if (now >= deadline) break;
    BackOff->Sleep(std::min<base::Duration>(deleteWaitInterval, deadline - now));
  }
  if (!gone) {
    out.error =
        base::Error("timed out waiting for the condition", std::make_shared<WaitTimeoutError>());
    return out;
  }
  auto parsed = json::Parse(modified);
  if (!parsed) {
    out.error = parsed.error();
    return out;
  }
  kube::Unstructured desired;
  if (auto ok = desired.FromJson(*parsed); !ok) {
    out.error = ok.error();
    return out;
  }

  // Both creates run in what is left of the window: each request is bounded
  // by it, and none starts once it is used up.
  kube::CreateOptions options;
  options.dry_run = ServerDryRun;
  auto create = [&](const kube::Unstructured& obj) -> base::Result<kube::Unstructured> {
    // Worked out anew for each create, so the restore gets just what the first one left over. The
    // cast drops fractions, so less than a millisecond counts as none.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - BackOff->Now());
    if (left.count() <= 0) {
      return base::Fail(base::Error("timed out: the time window of " +
                                        base::FormatDuration(Timeout) +
                                        " ended before the object was created",
                                    std::make_shared<WaitTimeoutError>()));
    }
    options.timeout = left;
    return Helper->Create(ns, true, obj, &options);
  };
  auto created = create(desired);
  if (created) {
    out.object = std::move(*created);
    return out;
  }
  // No time left for the create: none for a restore either.
  if (IsWaitTimeout(created.error())) {
    out.error = created.error();
    return out;
  }

  // The server refuses a create that carries what it assigned to the old
  // object (resourceVersion above all), so the restore sends the old
  // content without it.
  kube::Unstructured restore = original;
  clearServerAssignedFields(restore);
  auto restored = create(restore);
  if (restored) {
    out.object = std::move(*restored);
    // Object and error are both set here: the old content is back, but the apply itself failed.
    out.error = created.error();
    return out;
  }
  // The restore's error becomes the cause and so decides classification; the create's error
  // survives only as text in the message.
  out.error = base::Wrap(restored.error(),
                         "restore object when " + created.error().Message() + " occurred");
  return out;
}

}  // namespace client
