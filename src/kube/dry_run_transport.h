// A transport that makes every write a server-side dry run: each request
// whose method is not GET or HEAD goes out with the query parameter
// dryRun=All, so the API server validates, admits, defaults and answers it
// as it would the real write, and stores nothing. Reads pass unchanged. The
// requests are kept, as sent, for the caller to inspect.
//
// A dry run answers as if the write had happened, but the server keeps
// nothing. So that a sequence that creates an object and then reads or
// updates it runs as it would for real, the objects created in this dry run
// are kept here: a GET of one answers the created object, and a PUT of one
// goes out as a dry-run create of the updated content (whose answer is kept
// in turn). Other effects stay unseen: code that waits for its own write to
// show (for example for a deleted object to disappear) waits in vain.
//
// Thread safety: as the wrapped transport; the record is guarded.
#ifndef QUILLON_KUBE_DRY_RUN_TRANSPORT_H_
#define QUILLON_KUBE_DRY_RUN_TRANSPORT_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  // Every request made so far, in order: as sent (writes with dryRun=All,
  // the update of a created object as its create), or answered here (a read
  // of a created object).
  std::vector<Request> Sent() const;
  // The answer to each of those requests, in the same order (absent where
  // no HTTP answer was had).
  std::vector<std::optional<Response>> Answers() const;

 private:
  // What to do with one request: answer it here, or send `request`.
  struct Plan {
    Request request;
    std::optional<Response> answer;
    // The object path under which a successful answer is kept, if any.
    std::string keep_as;
  };
  // Plans the request and records it under the index returned.
  Plan Prepare(const Request& request, size_t& index);
  // Records the answer, and keeps a created object.
  void Keep(const Plan& plan, size_t index, const base::Result<Response>& result);

  std::shared_ptr<Transport> inner_;
  mutable std::mutex mu_;
  std::vector<Request> sent_;
  std::vector<std::optional<Response>> answers_;
  std::map<std::string, std::string> created_;  // object path -> created object
};

}  // namespace kube

#endif  // QUILLON_KUBE_DRY_RUN_TRANSPORT_H_
