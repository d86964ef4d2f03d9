// The extensions' ownership records (ExtensionResourceOwner,
// ExtensionIntegration) of one namespace, as one pass lists them, so that
// the pass reads no record one by one.
//
// A steady pass would otherwise read two records per extension beside its
// objects. The owner records of the namespace come from one list (cluster-
// scoped, selected by the extension-namespace label they are created with)
// and the integrations from one list of the namespace, both paged. What the
// lists say is used as read: each record carries its resource version, so
// an update made from it still fails on a change made meanwhile. What they
// do not show is created without a read first; a create that meets an
// existing record (made after the list, or an owner record of another
// extension under the same name, which carries other labels) falls back to
// reading it, and the checks of that path hold.
//
// Each record is handed out once: the pass that takes it may change it, so
// a second ask is answered "not listed" and reads as before.
//
// Thread safety: none; used by the extension stage's one thread.
#ifndef QUILLON_OPERATIONS_LISTED_RECORDS_H_
#define QUILLON_OPERATIONS_LISTED_RECORDS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "api/agent.h"
#include "api/extension_integration.h"
#include "base/error.h"
#include "kube/client.h"

namespace operations {

// What the pass's lists say of one record.
template <typename T>
struct Listed {
  // False: the lists do not know (not made, failed, or the record was
  // handed out already): read it as before.
  bool known = false;
  // Known: the record as listed; none when the lists did not show it.
  std::optional<T> record;
};

// A record of each kind per list request.
inline constexpr int64_t kRecordListPage = 500;

class ListedRecords {
 public:
  // Lists the owner records labelled with `namespace_` and the
  // integrations in it, `pageSize` a request. Fails when either list
  // fails (a cluster that does not serve a kind, a role without the list
  // right): the caller then reads the records one by one.
  [[nodiscard]] static base::Result<ListedRecords> List(kube::ObjectClient& client,
                                                        const std::string& namespace_,
                                                        int64_t pageSize = kRecordListPage);

  // The one owner record, or integration of `namespace_`, named `name`, by
  // a list that selects the name (the right the lists need is enough):
  // what a create that met an existing record reads. None when there is
  // none.
  [[nodiscard]] static base::Result<std::optional<api::ExtensionResourceOwner>> ListOwner(
      kube::ObjectClient& client, const std::string& name);
  [[nodiscard]] static base::Result<std::optional<api::integration::ExtensionIntegration>>
  ListIntegration(kube::ObjectClient& client, const std::string& namespace_,
                  const std::string& name);

  // The owner record `name` and the integration `name`, each handed out
  // once (see above).
  Listed<api::ExtensionResourceOwner> TakeOwner(const std::string& name);
  Listed<api::integration::ExtensionIntegration> TakeIntegration(const std::string& name);

 private:
  std::map<std::string, api::ExtensionResourceOwner> owners_;
  std::map<std::string, api::integration::ExtensionIntegration> integrations_;
  std::set<std::string> owners_taken_;
  std::set<std::string> integrations_taken_;
};

}  // namespace operations

#endif  // QUILLON_OPERATIONS_LISTED_RECORDS_H_
