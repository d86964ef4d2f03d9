// The preview of the next pass: what the extension stage would do to each
// object of the owned extensions of the own namespace (or of one of them),
// without changing anything.
//
// It runs the extension stage itself (the extension handler and the update
// operator, with the options a pass gives them) over a transport that turns
// every write into a server-side dry run (kube/dry_run_transport.h). So the
// objects are rendered, fixed up and owned, the three-way patches computed
// and the previous version's objects chosen exactly as a pass would, and the
// API server validates and admits each write as it would the real one;
// nothing is stored. The status stage and job cleaning are not previewed:
// they act on the extensions and Jobs, not on the deployed objects; so a
// rollback that the status stage would start is not foreseen either.
//
// Limits of a dry run: a write the server answers as done is not seen by
// later reads, so an apply that would fall back to deleting and re-creating
// an object waits for the deletion in vain and reports a time-out.
#ifndef QUILLON_WORKLOAD_PREVIEW_H_
#define QUILLON_WORKLOAD_PREVIEW_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kube/config.h"
#include "kube/dry_run_transport.h"
#include "kube/object.h"
#include "log/logger.h"
#include "operations/object_report.h"
#include "workload/config.h"
#include "workload/extension_handler.h"

namespace workload {

// What the pass would do to one object.
struct PreviewEntry {
  std::string extension;
  // What the pass would send: "create", "patch", "unchanged" (the three-way
  // patch is empty: no write), "delete" (the previous version had it),
  // "keep" (dropped, but annotated do-not-delete), "gone" (dropped, and
  // already deleted), "foreign" (dropped, but not deployed by this
  // extension: left alone, and shown by name only), "stowd" (stowd manages
  // it: at most the extension's owner reference is removed).
  std::string action;
  kube::GroupVersionKind gvk;
  std::string namespace_;
  std::string name;
  // patch, and stowd when it removes the reference: the merge patch sent,
  // Secret values redacted.
  kube::Json patch;
  // Whether the stored object would change: the server's answer to the dry
  // run differs from the live object (beyond resource version, generation
  // and managed fields), or the object would be created or deleted. A patch
  // of a configured list that the server fills with defaults is sent on
  // every pass and changes nothing.
  bool changes = false;
  // When it changes: the unified diff of the live object (nothing, for a
  // create) and the server's answer to the dry run (nothing, for a delete),
  // in YAML (yaml/emit.h), with the managed fields, the last-applied
  // annotations and what the server assigns on its own (uid, creation
  // time, resource version, self link) left out and a Secret's values
  // masked as "***" ("*** (before)" and "*** (after)" where one changes).
  // Empty when only a last-applied annotation changes.
  std::string diff;
  // JSON pointers of fields the object's ignore-fields annotation leaves to
  // other writers: the pass keeps their live values.
  std::vector<std::string> kept_fields;
  // The server's answer when it refused the patch of a configuration that
  // had not changed: the pass keeps the object as it is.
  std::string refused;

  // One line: what the pass would do, for a reader ("patch", "unchanged
  // (the patch sent changes nothing)", "skipped: managed by stowd", ...).
  std::string Verdict() const;
  // "<apiVersion with / as .>.<kind>.<namespace>.<name>" (the namespace
  // left out for a cluster-scoped object), as kubectl diff names objects.
  std::string DiffName() const;
  // One JSON object: extension, action, apiVersion, kind, namespace (when
  // set), name, changes, and patch, diff, keptFields and refused when set.
  kube::Json ToJson() const;

 private:
  // The verdict of the action alone.
  std::string actionVerdict() const;
};

struct Preview {
  std::vector<PreviewEntry> entries;
  // What would end the pass (the objects before it are listed): a failure
  // of its set-up (the pull secret refused) or of its extension stage;
  // absent when the stage would succeed.
  std::optional<base::Error> error;
  // Every request sent, in order; each write carries dryRun=All.
  std::vector<kube::Request> requests;

  // Whether anything would change: an entry with changes.
  bool Changes() const;
};

struct PreviewOptions {
  // One extension; empty: all.
  std::string only;
  // The pull secret the pass reads (see workload/preview_identity.h).
  ImagePullSecretConfig pull_secret = DefaultImagePullSecretConfig();
};

// The preview against the cluster of `config` (with the identity it
// impersonates, if any: the server then authorizes every read and dry-run
// write as it would the pass's own), for the own namespace (as a pass finds
// it: POD_NAMESPACE, else the service account's namespace file). Fails
// when no connection can be set up, or when `options.only` is not an owned
// extension of the namespace.
base::Result<Preview> PreviewPass(const kube::RestConfig& config, const logging::Logger& log,
                                  const PreviewOptions& options);
// With the default pull secret.
base::Result<Preview> PreviewPass(const kube::RestConfig& config, const logging::Logger& log,
                                  std::string_view only = {});

}  // namespace workload

#endif  // QUILLON_WORKLOAD_PREVIEW_H_
