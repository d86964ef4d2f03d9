// A transport that makes every write a server-side dry run: each request
// whose method is not GET or HEAD goes out with the query parameter
// dryRun=All, so the API server validates, admits, defaults and answers it
// as it would the real write, and stores nothing. Reads pass unchanged. The
// requests are kept, as sent, for the caller to inspect.
//
// A dry run answers as if the write had happened, but a later read still
// sees the old state: code that waits for its own write to show (for example
// for a deleted object to disappear) waits in vain.
//
// Thread safety: as the wrapped transport; the record is guarded.
#ifndef QUILLON_KUBE_DRY_RUN_TRANSPORT_H_
#define QUILLON_KUBE_DRY_RUN_TRANSPORT_H_

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kube/transport.h"

namespace kube {

// Whether the method writes (anything but GET and HEAD).
bool IsWriteMethod(std::string_view method);
// `path` with dryRun=All added to its query (once).
std::string WithDryRun(std::string_view path);

class DryRunTransport : public Transport {
 public:
  explicit DryRunTransport(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}

  base::Result<Response> Do(const Request& request) override;
  std::vector<base::Result<Response>> DoAll(std::span<const Request> requests) override;
  TransportStats Stats() const override { return inner_->Stats(); }

  // Every request sent so far, as sent (writes with dryRun=All), in order.
  std::vector<Request> Sent() const;

 private:
  Request Prepare(const Request& request);

  std::shared_ptr<Transport> inner_;
  mutable std::mutex mu_;
  std::vector<Request> sent_;
};

}  // namespace kube

#endif  // QUILLON_KUBE_DRY_RUN_TRANSPORT_H_
