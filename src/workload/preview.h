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
// they act on the extensions and Jobs, not on the deployed objects.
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
#include "workload/extension_handler.h"

namespace workload {

// What the pass would do to one object.
struct PreviewEntry {
  std::string extension;
  // "create", "patch", "unchanged" (the three-way patch is empty), "delete"
  // (the previous version had it), "keep" (dropped, but annotated
  // do-not-delete), "gone" (dropped, and already deleted), "stowd" (stowd
  // manages it: at most the extension's owner reference is removed).
  std::string action;
  kube::GroupVersionKind gvk;
  std::string namespace_;
  std::string name;
  // create: the object as the pass would send it; patch (and stowd, when
  // it removes the reference): the merge patch. Secret values redacted.
  kube::Json object;
  kube::Json patch;
  // patch: whether the server's answer to the dry run differs from the live
  // object (beyond resource version, generation and managed fields). A
  // configured list that the server fills with defaults is sent on every
  // pass and changes nothing.
  bool changes = false;

  // One JSON object: extension, action, apiVersion, kind, namespace (when
  // set), name, object or patch when set, and for a patch "changes".
  kube::Json ToJson() const;
};

struct Preview {
  std::vector<PreviewEntry> entries;
  // What would end the pass's extension stage (the objects before it are
  // listed); absent when the stage would succeed.
  std::optional<base::Error> error;
  // Every request sent, in order; each write carries dryRun=All.
  std::vector<kube::Request> requests;
};

// The preview against the cluster of `config`, for the own namespace (as a
// pass finds it: POD_NAMESPACE, else the service account's namespace file)
// and the default image pull secret. `only` names one extension; empty: all.
// Fails when no connection can be set up, or when `only` is not an owned
// extension of the namespace.
base::Result<Preview> PreviewPass(const kube::RestConfig& config, const logging::Logger& log,
                                  std::string_view only = {});

}  // namespace workload

#endif  // QUILLON_WORKLOAD_PREVIEW_H_
