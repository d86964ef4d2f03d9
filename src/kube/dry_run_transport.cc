#include "kube/dry_run_transport.h"

namespace kube {

bool IsWriteMethod(std::string_view method) { return method != "GET" && method != "HEAD"; }

std::string WithDryRun(std::string_view path) {
  std::string out(path);
  const size_t query = out.find('?');
  if (query != std::string::npos) {
    const std::string_view q = std::string_view(out).substr(query + 1);
    if (q.starts_with("dryRun=All") || q.find("&dryRun=All") != std::string_view::npos) {
      return out;
    }
  }
  out += query == std::string::npos ? '?' : '&';
  out += "dryRun=All";
  return out;
}

Request DryRunTransport::Prepare(const Request& request) {
  Request sent = request;
  if (IsWriteMethod(sent.method)) sent.path = WithDryRun(sent.path);
  std::lock_guard<std::mutex> lock(mu_);
  sent_.push_back(sent);
  return sent;
}

base::Result<Response> DryRunTransport::Do(const Request& request) {
  return inner_->Do(Prepare(request));
}

std::vector<base::Result<Response>> DryRunTransport::DoAll(std::span<const Request> requests) {
  std::vector<Request> prepared;
  prepared.reserve(requests.size());
  for (const Request& r : requests) prepared.push_back(Prepare(r));
  return inner_->DoAll(prepared);
}

std::vector<Request> DryRunTransport::Sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

}  // namespace kube
