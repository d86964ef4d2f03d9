// The update operator: makes the cluster match one Extension. Process
// renders the extension's objects text, creates or three-way-applies every
// object with the extension's owner reference, labels, annotations and
// namespace fixed up, strips the extension's ownership from objects the
// outside tool stowd manages and from the program's own namespace, deletes
// what the previous version had and the current one no longer has, marks the
// extension as migrated when stowd manages all of its objects, and keeps the
// extension's ownership records. It stops at the first error; what was
// written before it stays written.
//
// When nobody wrote the extension's configuration annotations for a new
// version, Process first writes them from its record of the version it
// deployed before, and after the cleanup keeps the record of this one
// (operations/deployed_record.h).
//
// Thread safety: an operator is used by one thread, for one Process call.
// The Extension it was built with is refreshed in place while Process runs,
// so nothing else may use that record meanwhile.
#ifndef QUILLON_OPERATIONS_UPDATE_OPERATOR_H_
#define QUILLON_OPERATIONS_UPDATE_OPERATOR_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/extension.h"
#include "base/clock.h"
#include "base/error.h"
#include "client/client.h"
#include "kube/scheme.h"
#include "log/logger.h"
#include "operations/object_report.h"

namespace operations {

class UpdateOperator {
 public:
  virtual ~UpdateOperator() = default;
  // Deploys the extension once.
  [[nodiscard]] virtual base::Result<void> Process() = 0;
  // The same steps as Process, on the extension as it then stands.
  [[nodiscard]] virtual base::Result<void> Rollback() = 0;
};

class knativeOperator;
class ListedRecords;
// Changes the operator under construction.
using OperatorOpt = std::function<void(knativeOperator&)>;

// The program's own namespace: never created, updated or deleted for an
// extension; only stripped of the extension's ownership.
OperatorOpt WithCurrentNamespace(std::string ns);
// The image pull secret bound to every ServiceAccount the extension deploys.
OperatorOpt WithImagePullSecret(std::string secretName);
// The clock of the conflict retry's waits (default: the real clock). Must
// outlive the operator.
OperatorOpt WithClock(base::Clock* clock);

// Tells `observer` about every object the operator creates, applies,
// strips, deletes or keeps (operations/object_report.h).
OperatorOpt WithObjectObserver(ObjectObserver observer);

// Tells `observer` when the pass cannot keep the record of what it deployed
// or cannot stand in for a missing installer (operations/deployed_record.h).
OperatorOpt WithWarningObserver(WarningObserver observer);

// The ownership records the pass listed (operations/listed_records.h): the
// operator takes its extension's owner record and integration from them
// instead of reading each. Null: each is read. Must outlive the operator.
OperatorOpt WithListedRecords(ListedRecords* records);

// Builds the operator; makes no call to the cluster. `extension`, `k8s` and
// `scheme` must outlive it. Options apply in order, a later one overriding an
// earlier one that sets the same field.
std::unique_ptr<UpdateOperator> NewUpdateOperator(api::Extension& extension, client::K8SClient& k8s,
                                                  kube::Scheme& scheme,
                                                  const logging::Logger& logger,
                                                  const std::vector<OperatorOpt>& opts = {});

}  // namespace operations

#endif  // QUILLON_OPERATIONS_UPDATE_OPERATOR_H_
