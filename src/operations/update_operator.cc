#include "operations/update_operator.h"

namespace operations {

// Placeholder until the deployment steps land: every Process fails.
class knativeOperator : public UpdateOperator {
 public:
  base::Result<void> Process() override { return base::Fail("update operator not built yet"); }
  base::Result<void> Rollback() override { return Process(); }
  std::string namespace_;
  std::string imagePullSecret;
  base::Clock* clock = &base::RealClock();
};

OperatorOpt WithCurrentNamespace(std::string ns) {
  return [ns = std::move(ns)](knativeOperator& op) { op.namespace_ = ns; };
}
OperatorOpt WithImagePullSecret(std::string secretName) {
  return [s = std::move(secretName)](knativeOperator& op) { op.imagePullSecret = s; };
}
OperatorOpt WithClock(base::Clock* clock) {
  return [clock](knativeOperator& op) { op.clock = clock; };
}

std::unique_ptr<UpdateOperator> NewUpdateOperator(api::Extension&, client::K8SClient&,
                                                  kube::Scheme&, const logging::Logger&,
                                                  const std::vector<OperatorOpt>& opts) {
  auto op = std::make_unique<knativeOperator>();
  for (const auto& opt : opts) opt(*op);
  return op;
}

}  // namespace operations
