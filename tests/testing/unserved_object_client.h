// An object client that serves nothing: every operation fails with "not
// served by the fake". Offline tests derive from it and override the one or
// two operations the code under test calls (a reader of Deployments, a
// client that refuses creates), so that any other call shows up as a
// failure.
#ifndef QUILLON_TESTING_UNSERVED_OBJECT_CLIENT_H_
#define QUILLON_TESTING_UNSERVED_OBJECT_CLIENT_H_

#include <memory>

#include "kube/client.h"
#include "kube/discovery.h"
#include "kube/scheme.h"

namespace testing_support {

class UnservedObjectClient : public kube::ObjectClient {
 public:
  kube::Scheme& Scheme() override { return kube::DefaultScheme(); }
  kube::RESTMapper& RESTMapper() override { return *mapper_; }
  base::Result<void> Get(const kube::NamespacedName&, kube::Object&) override { return No(); }
  base::Result<void> Create(kube::Object&, const kube::CreateOptions&) override { return No(); }
  base::Result<void> Delete(kube::Object&, const kube::DeleteOptions&) override { return No(); }
  base::Result<void> DeleteAllOf(kube::Object&, const kube::DeleteAllOfOptions&) override {
    return No();
  }
  base::Result<void> List(kube::ObjectList&, const kube::ListOptions&) override { return No(); }
  base::Result<void> Patch(kube::Object&, const kube::PatchData&,
                           const kube::PatchOptions&) override {
    return No();
  }
  base::Result<void> Update(kube::Object&, const kube::UpdateOptions&) override { return No(); }
  std::unique_ptr<kube::StatusWriter> Status() override { return nullptr; }

 protected:
  static base::Result<void> No() { return base::Fail("not served by the fake"); }

 private:
  std::shared_ptr<kube::RESTMapper> mapper_ =
      kube::NewDiscoveryRESTMapper(kube::DiscoverySnapshot{});
};

}  // namespace testing_support

#endif  // QUILLON_TESTING_UNSERVED_OBJECT_CLIENT_H_
